// Looking into a server's trouble without changing anything: the console's recent lines, the
// server's own log files, its crash reports and the rule-based diagnosis since the last start.
// Every read is bounded, so a log of many gigabytes costs no more than a small one.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "app/machine.h"
#include "atomicfile/serverfolder.h"
#include "base/ascii.h"
#include "base/syswords.h"
#include "inst/decode.h"
#include "inst/manager.h"
#include "mcsrc/registry.h"
#include "modinfo/modinfo.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/troubleshoot.h"

namespace qv::catalog {

namespace fs = std::filesystem;

namespace {

// TailFile walks back from the end of a file in steps of this size.
constexpr std::size_t kTailBlock = 64 * 1024;
// Once this much is gathered TailFile reads no further back, so very long lines may yield fewer
// lines than asked for.
constexpr std::size_t kTailMax = 8 * 1024 * 1024;
// SearchFile reads from the start of a file up to this point and reports in scanned_all whether
// that covered the file.
constexpr std::int64_t kSearchMax = 64 * 1024 * 1024;
// Bounds the memory a line without an end can take during a search; a longer line makes the search
// fail.
constexpr std::size_t kLineMax = 1024 * 1024;
constexpr std::size_t kCrashReadMax = 4 * 1024 * 1024;
// Counted in bytes of decoded UTF-8, so Chinese text reaches it after fewer characters than
// English.
constexpr std::size_t kFullMax = 16000;

// Closes a descriptor when it goes out of scope.
struct Fd {
  // -1 means nothing to close. Each one is made where it is used and never copied, since two
  // holders of one descriptor would close it twice.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the error number as an argument, so it is read at the failing call before anything can
// change it. The message names the file but not its folder.
Error IoError(const fs::path& path, int err) {
  return Errorf(500, "读不了 {}：{}", path.filename().string(), SystemWords(err));
}

// Opens a log or crash file of the server folder. The game writes these, but anything in the
// folder may have put a link in their place (a mod, a pack, a LAN user's upload), and what they
// say goes to the page, the assistant and the AI provider: the file is opened through the
// folder's door, so a link that leads out (to another user's file, the data folder's secrets, a
// pipe that would hold the read) is refused before anything behind it is opened, and what is not
// a plain file is never read.
Result<int> OpenInServer(const fs::path& server_dir, const fs::path& path) {
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Fail(sf.error());
  // The folder is opened by its path, the file by its path below it: for /srv/a and
  // /srv/a/logs/latest.log this is "logs/latest.log".
  const std::string rel = path.lexically_relative(server_dir).generic_string();
  auto fd = sf->OpenRead(rel);
  // The descriptor passes to the caller, who must close it; the callers here put it into an Fd at
  // once.
  if (fd) return fd->Release();
  if (fd.error().Is(atomicfile::kCodeOutside)) {
    return Fail(Errorf(403, "{} 实际在服务器文件夹外面（是指到外面的链接），没有读", rel)
                    .WithCode(atomicfile::kCodeOutside));
  }
  // Looked at only after the open failed, to find clearer words for a folder or a pipe. Any other
  // failure keeps its own error and code, which instance.logs.read needs to recognise a missing
  // file.
  if (auto st = sf->Stat(rel); st && *st && (*st)->kind != atomicfile::EntryKind::kFile) {
    return Fail(Errorf(500, "读不了 {}：不是普通文件", path.filename().string()));
  }
  return Fail(fd.error());
}

// The start of the UTF-8 character that holds byte `n`, so a cut there splits no character.
std::size_t CharBoundary(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // In "a中" the bytes are 61 E4 B8 AD. With n = 2 the loop finds B8, a continuation byte, steps
  // back to E4 and returns 1, so the cut keeps "a" alone.
  return n;
}

struct TailArgs {
  std::string inst, level, q, since;
  // 0 stands for "not given" and becomes 100 in the run function.
  int64_t lines = 0;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("lines", lines);
    f.Get("level", level);
    f.Get("q", q);
    f.Get("since", since);
  }
};

struct LogArgs {
  std::string inst, file, q;
  // 0 stands for "not given" and becomes 200; it has no effect when q turns the read into a
  // search.
  int64_t lines = 0;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("file", file);
    f.Get("lines", lines);
    f.Get("q", q);
  }
};

struct CrashArgs {
  std::string inst, file;
  bool full = false;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("file", file);
    f.Get("full", full);
  }
};

struct DiagArgs {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

// The diagnosis input of a server, gathered from its console and settings.
diag::Report DiagnoseWith(const inst::Instance& in, std::string last_start_error) {
  diag::Input d;
  // Lines from before the last start are left out, so an old and perhaps solved problem is not
  // reported again.
  d.lines = diag::SinceStart(in.Console().Lines());
  auto s = in.SettingsSnapshot();
  d.core = s.core;
  d.mc = s.mc;
  d.java_major = in.JavaSnapshot().first;
  d.xmx_mb = in.MemSnapshot().xmx_mb;
  d.ram_mb = app::TotalRAMMB();
  d.avail_mb = app::AvailRAMMB();
  d.port = in.Port();
  // Just servers with a mods folder get a mod list and a class lookup; for the others both stay as
  // the input's defaults.
  if (ModsDir(in) == "mods") {
    if (auto sf = atomicfile::ServerFolder::Open(in.Dir())) {
      // The open folder is moved into shared ownership because find_class keeps using it after
      // this block has ended, when Analyze calls it.
      auto held = std::make_shared<atomicfile::ServerFolder>(std::move(*sf));
      // A list that cannot be read leaves d.mods as it is, and the diagnosis goes on with the
      // console lines.
      if (auto list = modinfo::ReadDir(*held, "mods")) d.mods = std::move(*list);
      d.find_class = [held](std::string_view cls) {
        return modinfo::FindClass(*held, "mods", cls);
      };
    }
  }
  d.last_start_error = std::move(last_start_error);
  return diag::Analyze(d);
}

}  // namespace

// Tells for a core what its add-ons are, which loader names fit and which folder holds them. Names
// are compared exactly. The hybrid cores mohist and banner count as mod servers, with the loaders
// forge and fabric. A core not listed gets the default spec, and ModsDir looks at its known flag.
ResourceSpec ResourceSpecOf(std::string_view core) {
  if (core == "forge" || core == "mohist") return {"mod", {"forge"}, "mods", true};
  if (core == "fabric" || core == "banner") return {"mod", {"fabric"}, "mods", true};
  if (core == "neoforge") return {"mod", {"neoforge"}, "mods", true};
  if (core == "paper" || core == "folia" || core == "purpur" || core == "leaves") {
    return {"plugin", {"paper", "spigot", "bukkit"}, "plugins", true};
  }
  if (core == "velocity") return {"plugin", {"velocity"}, "plugins", true};
  if (core == "waterfall") return {"plugin", {"waterfall", "bungeecord"}, "plugins", true};
  return {};
}

// Gives "mods", "plugins" or, when the core takes neither, an empty string. The table above
// decides first. For a core outside it the registry's kind counts: a proxy gets "plugins", a game
// server nothing. KindOf is asked for valid cores only; an invalid one is treated as a game
// server.
std::string ModsDir(const inst::Instance& in) {
  std::string core = in.SettingsSnapshot().core;
  if (auto spec = ResourceSpecOf(core); spec.known) return spec.folder;
  std::string kind = mcsrc::ValidCore(core) ? mcsrc::KindOf(core) : "game";
  return kind == "proxy" ? "plugins" : "";
}

std::string DecodeText(std::string_view bytes) { return inst::DecodeText(bytes); }

std::string FmtSize(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  if (n < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(n) / (1024 * 1024));
}

// "crash-" has 6 characters and ".txt" has 4, so a name of 10 has nothing between them and is
// refused. The middle part allows letters, digits, "_", "." and "-" but no separator, so an
// accepted name cannot lead into another folder. CrashPath relies on that.
bool CrashReportName(std::string_view name) {
  if (!name.starts_with("crash-") || !name.ends_with(".txt") || name.size() <= 10) return false;
  for (char c : name.substr(6, name.size() - 10)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
      return false;
  }
  return true;
}

// The prefix has 10 characters and the ending 4. For hs_err_pid1234.log the part between is
// "1234", which must be digits and must not be empty.
bool HsErrName(std::string_view name) {
  if (!name.starts_with("hs_err_pid") || !name.ends_with(".log") || name.size() <= 14) return false;
  for (char c : name.substr(10, name.size() - 14)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Gives the time in the machine's own time zone. The file clock may count from another epoch than
// the system clock, hence the conversion first. tm counts years from 1900 and months from 0, which
// the additions undo.
std::string LocalTimeText(fs::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Found by the JSON library when a report is pushed into an array. The raw time stays out; the
// page gets the formatted text.
void to_json(nlohmann::ordered_json& j, const CrashReport& r) {
  j = nlohmann::ordered_json{{"name", r.name},
                             {"kind", r.kind},
                             {"size", r.size},
                             {"modified", r.modified},
                             {"thisStart", r.this_start}};
}

// The context keys are left out when empty, as for a match in the first line or in the last.
void to_json(nlohmann::ordered_json& j, const LogMatch& m) {
  j = nlohmann::ordered_json{{"line", m.line}, {"text", m.text}};
  if (!m.before.empty()) j["before"] = m.before;
  if (!m.after.empty()) j["after"] = m.after;
}

// Lists crash reports and JVM error logs together, newest first. A folder that cannot be opened
// gives an empty list, not an error. A zero since means no start is known.
std::vector<CrashReport> CrashFiles(const fs::path& dir,
                                    std::chrono::system_clock::time_point since) {
  std::vector<CrashReport> rows;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return rows;
  auto scan = [&](const std::string& folder, bool (*match)(std::string_view), const char* kind) {
    // A missing crash-reports folder is the usual case for a server that never crashed, so a
    // failed listing just adds no rows.
    auto list = sf->List(folder);
    if (!list) return;
    for (const auto& e : *list) {
      // A link out of the folder is not listed: even its size and time are not this server's.
      if (e.leads_out) continue;
      // A link is accepted when what it points to is a plain file; those leading out were skipped
      // above.
      bool file = e.kind == atomicfile::EntryKind::kFile ||
                  (e.kind == atomicfile::EntryKind::kLink && e.target == atomicfile::EntryKind::kFile);
      if (!file || !match(e.name)) continue;
      const std::string& name = e.name;
      auto size = e.info.size;
      auto mod = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(e.info.mtime_ns))));
      CrashReport r;
      r.name = name;
      r.kind = kind;
      r.size = static_cast<std::int64_t>(size);
      r.modified = LocalTimeText(mod);
      r.mod = mod;
      // Without the test for zero, a server with no known start would have its old reports marked
      // as belonging to this one.
      r.this_start =
          since.time_since_epoch().count() != 0 && std::chrono::file_clock::to_sys(mod) >= since;
      rows.push_back(std::move(r));
    }
  };
  scan("crash-reports", CrashReportName, "crash");
  scan("", HsErrName, "jvm");
  std::sort(rows.begin(), rows.end(),
            [](const CrashReport& a, const CrashReport& b) { return a.mod > b.mod; });
  return rows;
}

// Turns a name from the list into a path. Folders in the input are dropped, with either kind of
// slash, so "x/crash-1.txt" and "crash-1.txt" mean the same file; the shape of the name then picks
// the folder. Whether the file exists shows when it is read.
Result<CrashPathResult> CrashPath(const fs::path& dir, std::string_view file) {
  std::string name = Trim(file);
  if (auto k = name.find_last_of("/\\"); k != std::string::npos) name = name.substr(k + 1);
  if (CrashReportName(name)) return CrashPathResult{dir / "crash-reports" / name, "crash"};
  if (HsErrName(name)) return CrashPathResult{dir / name, "jvm"};
  return Fail(BadRequest("只能读 crash-reports 里的 crash-*.txt 和 hs_err_pid*.log"));
}

// Returns at most limit bytes from the start of the file. A longer file is cut without an error,
// and the cut may fall inside a character.
Result<std::string> ReadLimited(const fs::path& server_dir, const fs::path& path,
                                std::size_t limit) {
  auto opened = OpenInServer(server_dir, path);
  if (!opened) return Fail(opened.error());
  Fd f{*opened};
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Asks for no more than is still missing, so the result cannot grow past limit. One read may
    // return less than asked, hence the loop up to the limit or the end.
    ssize_t n = ::read(f.fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(IoError(path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Returns the last n lines, oldest first, by reading blocks backwards until enough line ends are
// found. A file of 150 KB is read from 86 KB, then from 22 KB, then from 0, if the lines are that
// long.
Result<std::vector<std::string>> TailFile(const fs::path& server_dir, const fs::path& path, int n) {
  auto opened = OpenInServer(server_dir, path);
  if (!opened) return Fail(opened.error());
  Fd f{*opened};
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(IoError(path, errno));
  // The size is taken once, so lines the server adds during the read are not included.
  std::int64_t pos = st.st_size;
  std::string got;
  std::size_t feeds = 0;
  // Goes on until n + 1 line ends are found. For n = 2 and a file ending in "b\nc\n", the third
  // one is the end of the line before b, and it proves that b is whole.
  while (pos > 0 && feeds <= static_cast<std::size_t>(n) && got.size() < kTailMax) {
    std::int64_t start = pos > static_cast<std::int64_t>(kTailBlock) ? pos - kTailBlock : 0;
    std::string block(static_cast<std::size_t>(pos - start), '\0');
    std::size_t have = 0;
    while (have < block.size()) {
      ssize_t r = ::pread(f.fd, block.data() + have, block.size() - have, start + have);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(IoError(path, errno));
      }
      // Reached when the file became shorter after its size was taken; the block is then cut to
      // what was read.
      if (r == 0) break;
      have += static_cast<std::size_t>(r);
    }
    block.resize(have);
    feeds += static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    // Put in front, since each block lies before the ones already read.
    got.insert(0, block);
    pos = start;
  }
  // The first line is cut when the start of the file was not reached. Drop it while it is still
  // bytes: a block edge may fall inside a character, and decoding that would turn every line
  // into mojibake.
  std::string_view bytes = got;
  if (pos > 0) {
    auto nl = bytes.find('\n');
    bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
  }
  std::string text = DecodeText(bytes);
  std::vector<std::string> lines;
  std::string_view rest = text;
  // A line end at the very end of the text leaves nothing to split, so it adds no empty last line.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // Whole blocks usually hold more lines than asked for; the oldest are dropped.
  if (static_cast<int>(lines.size()) > n) lines.erase(lines.begin(), lines.end() - n);
  return lines;
}

// Searches from the start of the file, ignoring case, and returns at most `most` matches with up
// to `context` lines on either side. An empty query would match every line, so the caller has to
// rule it out.
Result<SearchResult> SearchFile(const fs::path& server_dir, const fs::path& path,
                                std::string_view query, int most, int context) {
  auto opened = OpenInServer(server_dir, path);
  if (!opened) return Fail(opened.error());
  Fd f{*opened};
  std::string q = Lower(query);
  SearchResult res;
  std::vector<std::string> prev;     // the last `context` lines, oldest first
  std::vector<std::size_t> waiting;  // matches still gathering lines after them
  std::int64_t number = 0;
  bool stopped = false;

  auto on_line = [&](std::string_view raw) {
    ++number;
    while (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string line = DecodeText(raw);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Done before this line is tested, so a match never gets its own line as following context.
    // One line can serve several matches and be a match itself.
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto& m = res.matches[*it];
      m.after.push_back(line);
      it = static_cast<int>(m.after.size()) >= context ? waiting.erase(it) : it + 1;
    }
    if (Lower(line).find(q) != std::string::npos) {
      // A match beyond the limit is not stored; it just shows that there are more. Exactly 50
      // matches in a file therefore do not stop the search, the 51st does. Matches still waiting
      // for lines then keep what they have.
      if (static_cast<int>(res.matches.size()) >= most) {
        stopped = true;
        return;
      }
      // prev does not hold this line yet, as it is added further down.
      res.matches.push_back({number, line, prev, {}});
      // An index and not a pointer, because adding matches may move the vector's contents.
      if (context > 0) waiting.push_back(res.matches.size() - 1);
    }
    if (context > 0) {
      if (static_cast<int>(prev.size()) == context) prev.erase(prev.begin());
      prev.push_back(std::move(line));
    }
  };

  std::string buf(1024 * 1024, '\0');
  // Holds the start of a line whose end has not been read yet. Reads of "ab" and "cd\nef" give the
  // line "abcd" and leave "ef" here.
  std::string carry;
  std::int64_t read_total = 0;
  bool eof = false;
  while (!stopped && read_total < kSearchMax) {
    // The last read is shortened so that the total stops exactly at the search limit.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), kSearchMax - read_total));
    ssize_t n = ::read(f.fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(IoError(path, errno));
    }
    if (n == 0) {
      eof = true;
      break;
    }
    read_total += n;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!stopped) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(chunk);
        if (carry.size() > kLineMax) {
          return Fail(Errorf(500, "{} 里有一行超过 1 MB，没法搜索", path.filename().string()));
        }
        break;
      }
      if (!carry.empty()) {
        carry.append(chunk.substr(0, nl));
        if (carry.size() > kLineMax) {
          return Fail(Errorf(500, "{} 里有一行超过 1 MB，没法搜索", path.filename().string()));
        }
        on_line(carry);
        carry.clear();
      } else {
        // The line lies wholly in the buffer and is passed on without a copy. The limit is the
        // same as for a line joined in carry.
        if (nl > kLineMax) {
          return Fail(Errorf(500, "{} 里有一行超过 1 MB，没法搜索", path.filename().string()));
        }
        on_line(chunk.substr(0, nl));
      }
      chunk.remove_prefix(nl + 1);
    }
  }
  // The last line may have no line end; at the search limit this is the part of the line read so
  // far.
  if (!stopped && !carry.empty()) on_line(carry);
  if (!stopped && (eof || read_total >= kSearchMax)) {
    struct stat st {};
    // Reached only when the search was not cut short by too many matches. The size is taken again
    // here, so a file over 64 MB is reported as not fully searched. If the size cannot be read, it
    // counts as searched.
    res.scanned_all = ::fstat(f.fd, &st) != 0 || st.st_size <= kSearchMax;
  }
  return res;
}

// Registers four operations that only read. Their run functions hold self, so the Cat lives as
// long as they may be called, and each looks the instance up anew.
void Cat::TroubleshootOps() {
  auto self = shared_from_this();

  ops::Op tail;
  tail.name = "instance.console.tail";
  tail.title = "查看控制台输出";
  tail.desc =
      "实例控制台最近的输出（Quarvane 内存里最多保留 3000 行）。可以只看 WARN / "
      "ERROR，按关键字过滤，或只看最近一次启动以来的。";
  tail.level = ops::Level::R;
  tail.params = WithInst({
      {"lines", ops::Integer("最多返回几行，默认 100（结果超过 16 KB 会被截断）").Range(1, 3000)},
      {"level",
       ops::String(
           "只看这一级及更严重的：warn（WARN 和 ERROR）、error（ERROR、异常和堆栈）；空串不过滤")
           .OneOf({"", "warn", "error"})},
      {"q", ops::String("关键字（不分大小写）").Len(0, 100)},
      {"since", ops::String("start：只看最近一次启动以来的；空串看全部").OneOf({"", "start"})},
  });
  tail.run = [self](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<TailArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    std::vector<std::string> all = (*in)->Console().Lines();
    // The full list is kept beside the filtered one, because total counts the whole console even
    // when since narrows the view.
    std::vector<std::string> lines = a->since == "start" ? diag::SinceStart(all) : all;
    std::string q = Lower(Trim(a->q));
    std::vector<std::string> kept;
    for (auto& l : lines) {
      if (a->level == "warn" || a->level == "error") {
        // A line without a level is dropped by either filter. "warn" keeps whatever has a level,
        // "error" keeps errors alone.
        std::string lv = diag::LineLevel(l);
        if (lv.empty() || (a->level == "error" && lv != "error")) continue;
      }
      if (!q.empty() && Lower(l).find(q) == std::string::npos) continue;
      kept.push_back(std::move(l));
    }
    std::size_t want = a->lines > 0 ? static_cast<std::size_t>(a->lines) : 100;
    // Counted before the cut. With 250 matching lines and the default of 100, the reply has
    // matched 250, the newest 100 lines and truncated set.
    std::size_t matched = kept.size();
    if (kept.size() > want)
      kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(want));
    ops::Json out;
    out["status"] = (*in)->Status();
    out["total"] = all.size();
    out["matched"] = matched;
    out["lines"] = kept;
    out["truncated"] = kept.size() < matched;
    return out;
  };
  reg->Register(std::move(tail));

  ops::Op logs;
  logs.name = "instance.logs.read";
  logs.title = "查看日志文件";
  logs.desc =
      "读实例的 logs/latest.log（本次运行的日志）或 logs/debug.log（Forge / NeoForge "
      "的详细日志）的末尾，或者在里面按关键字搜索。";
  logs.level = ops::Level::R;
  logs.params = WithInst({
      {"file", ops::String("latest 或 debug，默认 latest").OneOf({"", "latest", "debug"})},
      {"lines", ops::Integer("读末尾几行，默认 200").Range(1, 1000)},
      {"q", ops::String("关键字（不分大小写）：给了就改成搜索，返回最多 50 处，每处带前后 2 行")
                .Len(0, 100)},
  });
  logs.run = [self](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<LogArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    // The argument only chooses between two fixed names, so no path from the caller is used.
    std::string name = a->file == "debug" ? "debug.log" : "latest.log";
    fs::path path = (*in)->Dir() / "logs" / name;
    struct stat st {};
    {
      // Opened here for size and time, and to give a missing log its own 404 before the general
      // error. The descriptor closes with this block; the search or tail below opens the file
      // again through the same check.
      auto opened = OpenInServer((*in)->Dir(), path);
      if (!opened && opened.error().Is(code::kNotFound)) {
        return Fail(Errorf(404, "还没有 logs/{}（服务器可能还没启动过）", name));
      }
      if (!opened) return Fail(opened.error());
      Fd f{*opened};
      if (::fstat(f.fd, &st) != 0) return Fail(IoError(path, errno));
    }
    ops::Json out;
    out["file"] = "logs/" + name;
    out["size"] = static_cast<std::int64_t>(st.st_size);
    auto mod = std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec))));
    out["modified"] = LocalTimeText(mod);
    // Trimmed first, so a query of spaces counts as none and the end of the file is returned. This
    // also keeps an empty query away from SearchFile.
    std::string q = Trim(a->q);
    if (!q.empty()) {
      auto found = SearchFile((*in)->Dir(), path, q, 50, 2);
      if (!found) return Fail(found.error());
      out["q"] = q;
      ops::Json matches = ops::Json::array();
      for (const auto& m : found->matches) matches.push_back(m);
      out["matches"] = std::move(matches);
      out["scannedAll"] = found->scanned_all;
      return out;
    }
    auto lines = TailFile((*in)->Dir(), path, a->lines > 0 ? static_cast<int>(a->lines) : 200);
    if (!lines) return Fail(lines.error());
    out["lines"] = *lines;
    return out;
  };
  reg->Register(std::move(logs));

  ops::Op crashes;
  crashes.name = "instance.crashes";
  crashes.title = "查看崩溃报告";
  crashes.desc =
      "不给 file 时列出 crash-reports/ 下的崩溃报告和实例目录里的 hs_err_pid*.log（Java "
      "虚拟机自己崩溃时写的），新的在前；"
      "给了 file 就读这一份：默认只给节选（开头、第一个异常、可疑模组、版本和内存），full 为 true "
      "时给原文的前一部分。";
  crashes.level = ops::Level::R;
  crashes.params = WithInst({
      {"file",
       ops::String(
           "文件名（列表里的 name），如 crash-2026-10-28_13.10.44-server.txt 或 hs_err_pid1234.log")
           .Len(0, 200)},
      {"full", ops::Boolean("读原文（只给前 16 KB 左右）")},
  });
  crashes.run = [self](const Context&, const ops::Caller&,
                       const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<CrashArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    ops::Json out;
    if (Trim(a->file).empty()) {
      auto rows = CrashFiles((*in)->Dir(), (*in)->LastStart());
      // The rows come newest first, so cutting to 20 drops the oldest.
      if (rows.size() > 20) rows.resize(20);
      ops::Json list = ops::Json::array();
      for (const auto& r : rows) list.push_back(r);
      out["reports"] = std::move(list);
      return out;
    }
    auto cp = CrashPath((*in)->Dir(), a->file);
    if (!cp) return Fail(cp.error());
    auto data = ReadLimited((*in)->Dir(), cp->path, kCrashReadMax);
    // Passed on unchanged, before the general case turns the other failures into a 404: a link out
    // of the folder must keep its own status and code.
    if (!data && data.error().Is(atomicfile::kCodeOutside)) return Fail(data.error());
    if (!data) {
      std::string why = data.error().message;
      if (data.error().Is(code::kNotFound)) why = "文件不存在";
      return Fail(Errorf(404, "读不到 {}：{}", a->file, why));
    }
    std::string text = DecodeText(*data);
    out["name"] = cp->path.filename().string();
    out["kind"] = cp->kind;
    // The number of bytes read, so it is at most the 4 MB read limit.
    out["size"] = data->size();
    if (a->full) {
      // Cut on a character boundary: half a character would make the reply invalid UTF-8.
      if (text.size() > kFullMax)
        text = text.substr(0, CharBoundary(text, kFullMax)) + "\n……（后面还有，没有给出）";
      out["content"] = text;
    } else {
      // The two kinds of report are laid out differently, so the kind from CrashPath chooses the
      // reader.
      out["summary"] = cp->kind == "jvm" ? diag::HsErrSummary(text) : diag::CrashSummary(text);
    }
    return out;
  };
  reg->Register(std::move(crashes));

  // Shares its name with the namespace diag. A name before :: is not looked up among variables, so
  // diag::Report below still means the namespace.
  ops::Op diag;
  diag.name = "instance.diag";
  diag.title = "本地规则排错";
  diag.desc =
      "用 Quarvane "
      "内置的规则检查最近一次启动以来的控制台输出（不联网，也不花钱）：缺少前置、客户端模组、装错加"
      "载器、重复模组、"
      "Mixin 冲突、Java "
      "版本、端口被占、内存不够、看门狗、EULA、好友进不来、配置文件坏了等。返回认出的问题和修复办法"
      "。";
  diag.level = ops::Level::R;
  diag.params = WithInst({});
  diag.run = [self](const Context&, const ops::Caller& caller,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<DiagArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    // A person sees why a start failed where it failed; an AI has no other way to learn it.
    std::string last = ops::AI(caller.src) ? (*in)->LastStartError() : std::string();
    // The report is built fresh at each run from the console as it is now; nothing is kept between
    // runs.
    diag::Report r = DiagnoseWith(**in, std::move(last));
    ops::Json out;
    out["status"] = (*in)->Status();
    ops::Json findings = ops::Json::array();
    for (const auto& f : r.findings) findings.push_back(f);
    out["findings"] = std::move(findings);
    out["crashed"] = r.crashed;
    out["exit"] = r.exit;
    out["lines"] = r.lines;
    return out;
  };
  reg->Register(std::move(diag));
}

}  // namespace qv::catalog
