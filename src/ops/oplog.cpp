#include "ops/oplog.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include "atomicfile/aside.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/log.h"
#include "ops/proposal.h"
#include "platform/fs.h"

namespace qv::ops {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLine = 4 * 1024 * 1024;
// Far above what a month of operations writes; a larger file is not read whole into memory.
constexpr size_t kMaxFile = 1024 * 1024 * 1024;

void Key(std::string& out, const char* k) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += k;
  out += "\":";
}

void StringMember(std::string& out, const char* k, const std::string& v, bool always = false) {
  if (v.empty() && !always) return;
  Key(out, k);
  EncodeString(out, v);
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "YYYY-MM" of an RFC 3339 time, in the offset written in it; nothing when it does not read.
std::optional<std::string> MonthOf(std::string_view t) {
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  for (auto [pos, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}}) {
    if (!IsDigits(t.substr(pos, len))) return std::nullopt;
  }
  int year = Num(t.substr(0, 4)), month = Num(t.substr(5, 2)), day = Num(t.substr(8, 2));
  if (month < 1 || month > 12 || Num(t.substr(11, 2)) > 23 || Num(t.substr(14, 2)) > 59 ||
      Num(t.substr(17, 2)) > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return std::nullopt;
  std::string_view rest = t.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t k = 1;
    while (k < rest.size() && rest[k] >= '0' && rest[k] <= '9') ++k;
    if (k == 1) return std::nullopt;
    rest = rest.substr(k);
  }
  if (rest == "Z" || rest == "z") return std::string(t.substr(0, 7));
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || rest[3] != ':' ||
      !IsDigits(rest.substr(1, 2)) || !IsDigits(rest.substr(4, 2)) ||
      Num(rest.substr(1, 2)) > 23 || Num(rest.substr(4, 2)) > 59) {
    return std::nullopt;
  }
  return std::string(t.substr(0, 7));
}

bool IsMonthFileName(std::string_view n) {
  return n.size() == 13 && IsDigits(n.substr(0, 4)) && n[4] == '-' && IsDigits(n.substr(5, 2)) &&
         n.substr(7) == ".jsonl";
}

template <class J>
J MaskJ(const J& v) {
  if (v.is_null() || v.is_boolean() || (v.is_string() && v.template get_ref<const std::string&>().empty())) {
    return v;
  }
  return J("***");
}

template <class J>
J RedactJ(const J& v) {
  if (v.is_object()) {
    J out = J::object();
    auto key = v.find("key");
    bool pair = key != v.end() && key->is_string() && v.contains("value");
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (pair && it.key() == "key") {
        out[it.key()] = it.value();
      } else if (pair && it.key() == "value") {
        out[it.key()] = SecretName(key->template get_ref<const std::string&>())
                            ? MaskJ(it.value())
                            : RedactJ(it.value());
      } else {
        out[it.key()] = SecretName(it.key()) ? MaskJ(it.value()) : RedactJ(it.value());
      }
    }
    return out;
  }
  if (v.is_array()) {
    J out = J::array();
    for (const auto& e : v) out.push_back(RedactJ(e));
    return out;
  }
  return v;
}

Value Mask(const Value& v) {
  if (v.is_null() || v.is_bool() || (v.is_string() && v.text().empty())) return v;
  return Value::String("***");
}

// Appends `line` (ended by a line feed) to the log file open at `fd` whole or not at all: a write
// cut short (a full disk) is cut back off, so the next record does not run on from a torn one.
// A file that already ends inside a line (the program was killed in a write, or the cut failed)
// gets a line feed first. Empty, or the failure in words.
std::string AppendWhole(int fd, std::string line) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return atomicfile::WhyUnreadable(errno);
  const off_t before = st.st_size;
  char last = '\n';
  if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') line.insert(0, 1, '\n');
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string why = atomicfile::WhyUnreadable(errno);
      if (done > 0 && ::ftruncate(fd, before) != 0) {
        why += "；写了一半的那一行也没能去掉（" + atomicfile::WhyUnreadable(errno) +
               "），下一条另起一行";
      }
      return why;
    }
    done += static_cast<size_t>(n);
  }
  return "";
}

// The record a torn line still holds whole: one that begins after the fragment of a record whose
// write was cut short (each record begins with its time). Nothing when there is none.
std::optional<Record> AfterTorn(std::string_view line) {
  constexpr std::string_view kStart = "{\"t\":\"";
  for (size_t at = line.find(kStart, 1); at != std::string_view::npos;
       at = line.find(kStart, at + 1)) {
    if (auto r = Record::Parse(line.substr(at))) return r;
  }
  return std::nullopt;
}

}  // namespace

bool SecretName(std::string_view name) {
  std::string l(name);
  for (char& c : l) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view w : {"password", "passwd", "secret", "token", "credential",
                             "authorization", "webhook"}) {
    if (l.find(w) != std::string::npos) return true;
  }
  return l.ends_with("key");
}

Value Redact(const Value& v) {
  if (v.is_object()) {
    Value::Object out;
    const Value* key = v.Find("key");
    bool pair = key && key->is_string() && v.Find("value");
    for (const auto& [name, m] : v.object()) {
      if (pair && name == "key") {
        out[name] = m;
      } else if (pair && name == "value") {
        out[name] = SecretName(key->text()) ? Mask(m) : Redact(m);
      } else {
        out[name] = SecretName(name) ? Mask(m) : Redact(m);
      }
    }
    return Value::MakeObject(std::move(out));
  }
  if (v.is_array()) {
    Value::Array out;
    out.reserve(v.array().size());
    for (const auto& e : v.array()) out.push_back(Redact(e));
    return Value::MakeArray(std::move(out));
  }
  return v;
}

nlohmann::json Redact(const nlohmann::json& v) { return RedactJ(v); }
nlohmann::ordered_json Redact(const nlohmann::ordered_json& v) { return RedactJ(v); }

Value RedactArgs(const Value& obj) {
  Value out = Redact(obj);
  if (const Value* k = obj.Find("key")) out.object()["key"] = Mask(*k);
  return out;
}

void SplitArgs(std::string_view args, std::string* inst, std::optional<Value>* rest) {
  inst->clear();
  rest->reset();
  auto v = ParseJson(args);
  if (!v || !v->is_object()) return;
  auto& members = v->object();
  if (auto it = members.find("inst"); it != members.end() && it->second.is_string()) {
    *inst = it->second.text();
    members.erase(it);
  }
  if (members.empty()) return;
  *rest = RedactArgs(*v);
}

std::string Record::ToJsonText() const {
  std::string out = "{";
  StringMember(out, "t", t, true);
  StringMember(out, "op", op, true);
  StringMember(out, "src", src, true);
  StringMember(out, "actor", actor);
  StringMember(out, "session", session);
  StringMember(out, "event", event);
  StringMember(out, "inst", inst);
  if (args) {
    Key(out, "args");
    EncodeTo(out, *args);
  }
  StringMember(out, "proposal", proposal);
  StringMember(out, "approvedBy", approved_by);
  StringMember(out, "reason", reason);
  Key(out, "ok");
  out += ok ? "true" : "false";
  StringMember(out, "err", err);
  Key(out, "ms");
  out += std::to_string(ms);
  out += '}';
  return out;
}

nlohmann::ordered_json Record::ToJson() const {
  // Numbers among the arguments become nlohmann numbers here; ToJsonText keeps them as written.
  return ParseJsonOrDiscarded<nlohmann::ordered_json>(ToJsonText(), std::size_t{1} << 40,
                                                      kJsonOwnMaxDepth);
}

std::optional<Record> Record::Parse(std::string_view line) {
  auto v = ParseJson(line);
  if (!v || !v->is_object()) return std::nullopt;
  Record r;
  bool bad = false;
  auto str = [&](const char* k, std::string& into) {
    const Value* m = v->Find(k);
    if (!m || m->is_null()) return;
    if (!m->is_string()) {
      bad = true;
      return;
    }
    into = m->text();
  };
  str("t", r.t);
  str("op", r.op);
  str("src", r.src);
  str("actor", r.actor);
  str("session", r.session);
  str("event", r.event);
  str("inst", r.inst);
  str("proposal", r.proposal);
  str("approvedBy", r.approved_by);
  str("reason", r.reason);
  str("err", r.err);
  if (const Value* a = v->Find("args"); a && !a->is_null()) r.args = *a;
  if (const Value* ok = v->Find("ok"); ok && !ok->is_null()) {
    if (!ok->is_bool()) return std::nullopt;
    r.ok = ok->boolean();
  }
  if (const Value* ms = v->Find("ms"); ms && !ms->is_null()) {
    if (!ms->is_number()) return std::nullopt;
    const std::string& s = ms->text();
    auto res = std::from_chars(s.data(), s.data() + s.size(), r.ms);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  }
  if (bad) return std::nullopt;
  return r;
}

Log::Log(fs::path dir) : dir_(std::move(dir)) {}

void Log::Write(const Record& r) {
  std::string line = r.ToJsonText();
  line += '\n';
  std::string month;
  if (auto m = MonthOf(r.t)) {
    month = *m;
  } else {
    month = FormatTime(std::chrono::system_clock::now(), false).substr(0, 7);
  }
  std::string name = month + ".jsonl";

  std::lock_guard lock(mu_);
  if (auto made = atomicfile::MakeFolders(dir_, 0700); !made) {
    int err = platform::ErrnoOf(made.error());
    log::Line("写操作记录失败: " +
              (err ? "建不了文件夹 " + dir_.string() + "：" + atomicfile::WhyUnreadable(err)
                   : made.error().message));
    return;
  }
  // A link at the month's name could point the appends at any file of the system; it (or a
  // folder, a pipe) is kept aside under another name and the month starts a file of its own.
  // Opened for reading too: the last byte says whether the file ends with a whole line.
  constexpr int kFlags = O_RDWR | O_APPEND | O_CREAT;
  auto opened = atomicfile::OpenRegular(dir_ / name, kFlags, 0600);
  if (!opened) {
    int err = platform::ErrnoOf(opened.error());
    if (err == ELOOP || err == EISDIR || err == EINVAL) {
      if (auto aside = atomicfile::MoveAside(dir_ / name)) {
        log::Printf("操作记录 {} 不是普通文件{}，已改名为 {} 留着，这个月的记录另起一个文件", name,
                    Bracketed(atomicfile::WhyUnreadable(err)), aside->filename().string());
        opened = atomicfile::OpenRegular(dir_ / name, kFlags, 0600);
      }
    }
  }
  if (!opened) {
    log::Line("写操作记录失败: " + opened.error().message);
    return;
  }
  int fd = *opened;
  std::string write_err = AppendWhole(fd, line);
  if (::close(fd) != 0 && write_err.empty()) write_err = atomicfile::WhyUnreadable(errno);
  if (!write_err.empty()) log::Printf("写操作记录 {} 失败，这一条没有记下: {}", name, write_err);

  ++writes_;
  if (name != last_ || writes_ % 100 == 0) {
    last_ = name;
    PruneLocked(name);
  }
}

Result<std::vector<Log::MonthFile>> Log::FilesLocked() const {
  std::vector<MonthFile> files;
  // Each entry judged as it is listed (inside the data folder): a month file another user may
  // change refuses the reading of the log, never the operations written to it.
  auto list = atomicfile::ListFolder(dir_);
  if (!list) {
    if (platform::ErrnoOf(list.error()) == ENOENT) return files;
    return Fail(list.error());
  }
  for (const auto& e : *list) {
    if (!IsMonthFileName(e.name) || e.kind == atomicfile::EntryKind::kDir) continue;
    files.push_back({dir_ / e.name, e.name, e.info.size});
  }
  return files;
}

void Log::PruneLocked(const std::string& current) {
  auto files = FilesLocked();
  if (!files) return;
  int64_t total = 0;
  for (const auto& f : *files) total += f.size;
  size_t first = 0;
  while (first < files->size() && (*files)[first].name != current &&
         (static_cast<int64_t>(files->size() - first) > max_months || total > max_bytes)) {
    if (auto gone = atomicfile::RemoveFile((*files)[first].path); !gone) {
      log::Line("清理旧操作记录失败: " + gone.error().message);
      return;
    }
    total -= (*files)[first].size;
    ++first;
  }
}

Result<std::vector<Record>> Log::Query(std::string_view inst, std::string_view source,
                                       std::string_view op_prefix, int limit) const {
  if (limit < 1) limit = 100;
  if (limit > 1000) limit = 1000;
  std::vector<MonthFile> files;
  {
    std::lock_guard lock(mu_);
    auto listed = FilesLocked();
    if (!listed) return Fail(Wrap("读不了操作记录：", listed.error()));
    files = std::move(*listed);
  }
  std::vector<Record> out;
  for (auto f = files.rbegin(); f != files.rend() && static_cast<int>(out.size()) < limit; ++f) {
    // Read without following a link: one put here must not show an outside file's lines.
    auto read = atomicfile::ReadRegular(f->path, kMaxFile);
    if (!read && read.error().Is(atomicfile::kCodeNotOwn)) {
      return Fail(Wrap("读不了操作记录：", read.error()));
    }
    if (!read) continue;
    const std::string& data = *read;
    std::vector<Record> kept;
    int torn = 0;
    size_t pos = 0;
    while (pos < data.size()) {
      size_t nl = data.find('\n', pos);
      size_t end = nl == std::string::npos ? data.size() : nl;
      if (end - pos > kMaxLine) break;
      const std::string_view text = std::string_view(data).substr(pos, end - pos);
      auto r = Record::Parse(text);
      pos = end + 1;
      // A last line not yet ended may be one being written right now: not counted as torn.
      if (!r && nl != std::string::npos &&
          text.find_first_not_of(" \t\r") != std::string_view::npos) {
        ++torn;
        r = AfterTorn(text);
      }
      if (!r) continue;
      if (!inst.empty() && r->inst != inst) continue;
      if (!source.empty() && r->src != source) continue;
      if (!op_prefix.empty() && !r->op.starts_with(op_prefix)) continue;
      kept.push_back(std::move(*r));
    }
    for (auto r = kept.rbegin(); r != kept.rend() && static_cast<int>(out.size()) < limit; ++r) {
      out.push_back(std::move(*r));
    }
    if (torn > 0) {
      std::lock_guard lock(mu_);
      int& told = torn_told_[f->name];
      if (told != torn) {
        told = torn;
        log::Printf("操作记录 {} 里有 {} 行不完整（写到一半断了），读的时候跳过了", f->name, torn);
      }
    }
  }
  return out;
}

}  // namespace qv::ops
