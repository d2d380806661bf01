/*
 * Loads and saves the list of known servers as a JSON object whose "servers" array holds string
 * triples. Loading is all or nothing: a document that fails any check yields no servers and is
 * moved aside, with the notice kept in a sibling record. Reading, setting aside and closing
 * notices all build that record from the same path, so they agree on where it lies. A caller
 * should look at `held` before writing, since it marks a file still in place.
 */
#include "inst/seen.h"

#include <fmt/format.h>

#include "atomicfile/asiderecord.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/nlohmann.h"

namespace qv::inst {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::size_t kSeenMax = std::size_t{16} << 20;

constexpr std::string_view kSaid = "记着各个服务器文件夹里有哪些服务器的";

// The set-asides of the record the person has not closed yet, beside it.
atomicfile::AsideRecord Record(const fs::path& file) {
  return atomicfile::AsideRecord(file.parent_path() / "servers-seen-aside.json", file, "message",
                                 [file](const std::string& kept) {
                                   return fmt::format("{} {} 读不出来，已原样改名为 {} 保留", kSaid,
                                                      file.string(), kept);
                                 });
}

// Kept under another name with the move recorded first, so the sentence is told start after
// start until the person closes it.
void SetAside(const fs::path& file, const std::string& why, SeenRecord& out) {
  auto told = Record(file).SetAsideTold(
      std::string(kSaid) + " " + file.string(), why,
      "；这次没接上的文件夹里的服务器列不出来了，接上后重启 Quarvane 就会回来");
  out.aside = std::move(told.lines);
  out.held = !told.moved;
}

}  // namespace

SeenRecord ReadSeen(const fs::path& file) {
  SeenRecord out;
  // Notices from earlier starts are loaded first, so they are returned even when this file reads
  // well; SetAside replaces them with its own lines.
  out.aside = atomicfile::Lines(Record(file).Read());
  auto text = atomicfile::ReadRegular(file, kSeenMax);
  if (!text) {
    if (atomicfile::NotADocument(text.error())) {
      SetAside(file, "用不了" + Bracketed(text.error().message), out);
    }
    return out;
  }
  std::string why;
  auto j = ParseJsonNamed<ojson>(*text, kSeenMax, file.filename().string());
  if (!j) {
    why = j.error().message;
  } else if (!j->is_object() || !j->contains("servers") || !(*j)["servers"].is_array()) {
    why = "不是它该有的样子";
  } else {
    for (const auto& e : (*j)["servers"]) {
      // Returns a pointer into `j`, or null if the entry is no object or the key is missing or not
      // a string. Checking `contains` first matters because `[]` on a const object needs an
      // existing key.
      auto text_of = [&](const char* key) -> const ojson* {
        if (!e.is_object() || !e.contains(key) || !e[key].is_string()) return nullptr;
        return &e[key];
      };
      const ojson *name = text_of("name"), *dir = text_of("dir"), *root = text_of("root");
      if (!name || !dir || !root) {
        why = "里面有一项不是服务器的记录";
        break;
      }
      out.servers.push_back({name->get<std::string>(), dir->get<std::string>(), root->get<std::string>()});
    }
  }
  if (!why.empty()) {
    // Entries before the bad one were already added: if the third of three lacks "root", the first
    // two are dropped here too.
    out.servers.clear();
    SetAside(file, "读不出来" + Bracketed(why), out);
  }
  return out;
}

Status WriteSeen(const fs::path& file, const std::vector<SeenServer>& servers) {
  ojson list = ojson::array();
  // An empty list still writes a "servers" array, which ReadSeen accepts as a valid record.
  for (const auto& s : servers) list.push_back({{"name", s.name}, {"dir", s.dir}, {"root", s.root}});
  return atomicfile::Write(file, ojson{{"servers", std::move(list)}}.dump(2), 0644);
}

Status CloseSeenAside(const fs::path& file) { return Record(file).Clear(); }

}  // namespace qv::inst
