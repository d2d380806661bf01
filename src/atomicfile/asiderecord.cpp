/*
 * Keeps a small JSON record of the damaged documents that were renamed, so that each is told again
 * at every start until cleared or its copy is gone. SetAside writes the record before it moves the
 * document, and Read later checks the entries against what really lies in the folder. The caller's
 * `kept` list is the full content of the record: Write replaces the whole file with it, so it
 * should come from Read first, as SetAsideTold does.
 */
#include "atomicfile/asiderecord.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "atomicfile/aside.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/log.h"
#include "base/nlohmann.h"
#include "platform/fs.h"

namespace qv::atomicfile {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// 1,048,576 bytes, given as the limit to both the read and the parse.
constexpr std::size_t kRecordMax = std::size_t{1} << 20;

// False also when the name cannot be looked at, not just when nothing is there.
bool Exists(const fs::path& p) {
  auto there = EntryAt(p);
  return there && there->has_value();
}

}  // namespace

AsideRecord::AsideRecord(fs::path record, fs::path document, std::string field,
                         std::function<std::string(const std::string& file)> unrecorded)
    : record_(std::move(record)),
      document_(std::move(document)),
      field_(std::move(field)),
      unrecorded_(std::move(unrecorded)) {}

// Only a name of ours beside the document: the record never points anywhere else.
bool AsideRecord::Ours(const std::string& file) const {
  // The prefix alone is not enough: "doc.json.broken-1/../../x" starts rightly for doc.json but
  // leads out of the folder, and the slash rules it out.
  return file.starts_with(document_.filename().string() + ".broken-") &&
         file.find('/') == std::string::npos;
}

Status AsideRecord::Write(const std::vector<KeptAside>& kept) const {
  if (kept.empty()) {
    auto gone = RemoveFile(record_);
    if (!gone) {
      if (int err = platform::ErrnoOf(gone.error())) return Fail(WriteFault(err, record_));
      return Fail(gone.error());
    }
    (void)platform::SyncDir(record_.parent_path());
    return Ok();
  }
  ojson list = ojson::array();
  // Each inner pair starts with a string, so nlohmann builds an object from them; the ordered kind
  // keeps "file" first.
  for (const auto& k : kept) list.push_back(ojson{{"file", k.file}, {field_, k.text}});
  // It names files of the person's own; it sits in the program's private folders.
  return atomicfile::Write(record_, ojson{{"kept", std::move(list)}}.dump(2), 0600);
}

// The kept copies lying beside the document, oldest first (the time stamp sorts as text).
std::vector<KeptAside> AsideRecord::KeptBeside() const {
  std::vector<KeptAside> out;
  auto listed = ListFolder(document_.parent_path());
  if (!listed) return out;
  for (const auto& e : *listed) {
    const std::string& name = e.name;
    if (Ours(name)) out.push_back({name, unrecorded_(name)});
  }
  std::sort(out.begin(), out.end(),
            [](const KeptAside& a, const KeptAside& b) { return a.file < b.file; });
  return out;
}

std::vector<KeptAside> AsideRecord::Read() const {
  auto text = ReadRegular(record_, kRecordMax);
  // Only a missing record means nothing to tell; any other read failure is handled as damage
  // below.
  if (!text && text.error().Is(code::kNotFound)) return {};
  std::vector<KeptAside> kept;
  std::string why;
  const std::string name = record_.filename().string();
  if (!text) {
    why = text.error().message;
  } else if (auto j = ParseJsonNamed<ojson>(*text, kRecordMax, name); !j) {
    why = j.error().message;
  } else if (!j->is_object() || !j->contains("kept") || !(*j)["kept"].is_array()) {
    why = "不是它该有的样子";
  } else {
    for (const auto& e : (*j)["kept"]) {
      // A null to bind to when a key is missing: operator[] on a const object must not be asked
      // for an absent key.
      const ojson none;
      const ojson& file = e.is_object() && e.contains("file") ? e["file"] : none;
      const ojson& said = e.is_object() && e.contains(field_) ? e[field_] : none;
      // One bad entry condemns the whole record, and the entries gathered so far are replaced by
      // KeptBeside's below. A missing sentence is milder and just gets the `unrecorded_` words.
      if (!file.is_string() || !Ours(file.get<std::string>())) {
        why = "不是它该有的样子";
        break;
      }
      const std::string f = file.get<std::string>();
      kept.push_back({f, said.is_string() ? said.get<std::string>() : unrecorded_(f)});
    }
  }
  if (!why.empty()) {
    // What it stood for still lies beside the document; the notice is told from that.
    MoveAsideLogged(record_, "用不了" + Bracketed(why));
    kept = KeptBeside();
  }
  const std::size_t before = kept.size();
  const fs::path folder = document_.parent_path();
  std::erase_if(kept, [&](const KeptAside& k) { return !Exists(folder / k.file); });
  // With two entries and one copy gone, `before` is 2 and the size 1, so the record is rewritten;
  // with none left it is removed. After damage it is written even if nothing was dropped, since
  // the old record was moved away.
  if (kept.size() != before || !why.empty()) (void)Write(kept);
  return kept;
}

Result<fs::path> AsideRecord::SetAside(
    std::vector<KeptAside>& kept, const std::function<std::string(const fs::path& to)>& text) const {
  // Chosen once, so the recorded name and the one moved to are the same.
  fs::path to = AsideName(document_);
  kept.push_back({to.filename().string(), text(to)});
  if (auto st = Write(kept); !st) {
    kept.pop_back();
    return Fail(st.error());
  }
  if (auto moved = MoveTo(document_, to); !moved) {
    // The record already names a move that did not happen, so the entry is taken out of both the
    // list and the file.
    kept.pop_back();
    (void)Write(kept);
    return Fail(moved.error());
  }
  return to;
}

AsideRecord::Told AsideRecord::SetAsideTold(const std::string& subject, const std::string& why,
                                            const std::string& more) const {
  std::vector<KeptAside> kept = Read();
  std::string said;
  // The callback fills `said` while SetAside runs, before the move; a failure overwrites it below.
  auto moved = SetAside(kept, [&](const fs::path& to) {
    said = fmt::format("{} {}，已原样改名为 {} 保留{}", subject, why, to.filename().string(), more);
    return said;
  });
  if (!moved) said = fmt::format("{} {}，也没能挪开：{}", subject, why, moved.error().message);
  log::Line(said);
  // After a move `said` is already the last entry of `kept`, so passing it again would tell it
  // twice.
  return {Lines(kept, moved ? "" : said), moved.has_value()};
}

std::string Lines(const std::vector<KeptAside>& kept, const std::string& more) {
  std::string out;
  // The line break goes before each sentence but the first: "a" and "b" with `more` "c" give three
  // lines and no trailing break.
  for (const auto& k : kept) out += (out.empty() ? "" : "\n") + k.text;
  if (!more.empty()) out += (out.empty() ? "" : "\n") + more;
  return out;
}

}  // namespace qv::atomicfile
