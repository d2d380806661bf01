// A stored document that cannot be read is set aside (aside.h) and the person is told so, start
// after start, until they close the notice. What was set aside is kept in a small record beside
// it, {"kept":[{"file":"<name>.broken-…","<field>":"<what to tell>"}]}, written before the file
// moves: a start cut short right after the move still finds it, and a file whose move cannot be
// recorded stays where it is (its notice would not outlive the start). A kept copy the person
// has since taken away (removed, or renamed back) has been dealt with and is no longer told.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::atomicfile {

struct KeptAside {
  std::string file;  // the kept copy's name, beside the document
  std::string text;  // what the person is told of it
};

class AsideRecord {
 public:
  // `record` is the record's path; `document` the file that is set aside; `field` the key the
  // sentence is stored under (each record keeps the one it was first written with). `unrecorded`
  // words a kept copy found beside the document that the record does not tell (the record
  // itself could not be read, or an entry lost its sentence).
  AsideRecord(std::filesystem::path record, std::filesystem::path document, std::string field,
              std::function<std::string(const std::string& file)> unrecorded);

  // The set-asides still to tell, oldest first. A record that cannot be read is set aside itself
  // and the kept copies lying beside the document are told in its place.
  std::vector<KeptAside> Read() const;
  // Records where the document goes (with the sentence `text` gives for that path) and then
  // moves it there; on success `kept` names it too. On failure nothing moved and `kept` is as
  // it was.
  Result<std::filesystem::path> SetAside(
      std::vector<KeptAside>& kept,
      const std::function<std::string(const std::filesystem::path& to)>& text) const;
  // SetAside with the sentence "<subject> <why>，已原样改名为 <kept name> 保留<more>", or when
  // the document stays where it is "<subject> <why>，也没能挪开：<cause>"; the sentence goes to
  // the log. Every set-aside still to tell, one a line, this one last; and whether it moved.
  struct Told {
    std::string lines;
    bool moved = false;
  };
  Told SetAsideTold(const std::string& subject, const std::string& why,
                    const std::string& more) const;
  // The person has read the notice: the record goes, the kept copies stay.
  Status Clear() const { return Write({}); }

 private:
  // An empty list removes the record.
  Status Write(const std::vector<KeptAside>& kept) const;
  std::vector<KeptAside> KeptBeside() const;
  bool Ours(const std::string& file) const;

  std::filesystem::path record_;
  std::filesystem::path document_;
  std::string field_;
  std::function<std::string(const std::string& file)> unrecorded_;
};

// The sentences of `kept`, one a line, then `more` when it is not empty: a notice as the page
// shows it.
std::string Lines(const std::vector<KeptAside>& kept, const std::string& more = "");

}  // namespace qv::atomicfile
