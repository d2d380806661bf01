/*
 * Exercises the operation log on real files in temporary folders. Records go in through Log::Write
 * or are laid down by hand as month files, and come back through Log::Query, the raw lines or the
 * folder's listing. The month in a record's time picks its file, so the fixed times, not the
 * clock, decide which file a test touches. A second group of checks covers the masking of secrets,
 * which happens in SplitArgs and Redact before a record is built.
 */
#include "ops/oplog.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "ops/test_util.h"

namespace qv::ops {
namespace {

using testing::ReadLines;
using testing::TempDir;
namespace fs = std::filesystem;

// Joins both results of SplitArgs into one string; " args=" is missing when no arguments were
// left.
std::string Redacted(const std::string& args) {
  std::string inst;
  std::optional<Value> rest;
  SplitArgs(args, &inst, &rest);
  std::string out = "inst=" + inst;
  if (rest) out += " args=" + Encode(*rest);
  return out;
}

// An "inst" that is not a string stays among the arguments. In a key/value pair the text of the
// key decides whether the value is masked, but a top-level "key" is masked in any case: with "k"
// and "v" only the key turns into stars. Null, booleans and empty strings stay as they are even
// under a secret name, while numbers, arrays and objects there are masked whole. Text that does
// not parse to an object gives neither instance nor arguments.
TEST(OpLog, SplitsInstanceAndRedactsSecrets) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {R"({"inst":"s1","password":"x"})", R"(inst=s1 args={"password":"***"})"},
      {R"({"inst":"s1"})", "inst=s1"},
      {R"({"inst":5})", "inst= args={\"inst\":5}"},
      {R"({"pairs":[{"key":"rcon.password","value":"x"},{"key":"motd","value":"hi"}]})",
       R"(inst= args={"pairs":[{"key":"rcon.password","value":"***"},{"key":"motd","value":"hi"}]})"},
      {R"({"key":"k","value":"v"})", R"(inst= args={"key":"***","value":"v"})"},
      {R"({"token":"","apiKey":true,"secret":null,"webhookUrl":1.50,"Authorization":{"a":1}})",
       R"(inst= args={"Authorization":"***","apiKey":true,"secret":null,"token":"","webhookUrl":"***"})"},
      {R"({"list":[{"passwd":[1]}],"price":1.50})",
       R"(inst= args={"list":[{"passwd":"***"}],"price":1.50})"},
      {"", "inst="},
      {"null", "inst="},
      {"{oops", "inst="},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.args), c.want) << c.args;

  // The same rules for values that callers decoded themselves.
  auto j = qv::ParseJsonOrDiscarded(R"({"cfg":{"key":"ai.key","value":"sk-1"},"name":"n"})");
  // "ai.key" ends in "key", so its value is masked. The key itself stays readable, since only
  // RedactArgs masks it, and only at the top level.
  EXPECT_EQ(Redact(j).dump(), R"({"cfg":{"key":"ai.key","value":"***"},"name":"n"})");
}

TEST(OpLog, WritesMonthFilesWithOwnerOnlyAccess) {
  TempDir tmp;
  // Neither folder exists yet; the first Write makes them.
  Log log(tmp.path() / "logs" / "ops");
  Record r;
  r.t = "2026-01-31T23:59:59+08:00";  // already February in UTC: stays in its own month
  r.op = "instance.start";
  r.src = "ui";
  r.inst = "s1";
  r.ok = true;
  log.Write(r);
  auto file = tmp.path() / "logs" / "ops" / "2026-01.jsonl";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(ReadLines(file),
            std::vector<std::string>{
                R"({"t":"2026-01-31T23:59:59+08:00","op":"instance.start","src":"ui","inst":"s1","ok":true,"ms":0})"});
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

// Pruning looks at names and sizes only, so the content is filler, written in chunks of at most 1
// MiB.
void WriteFile(const fs::path& p, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::string chunk(1 << 20, 'x');
  while (bytes > 0) {
    size_t n = std::min(bytes, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    bytes -= n;
  }
}

Record At(const std::string& t) {
  Record r;
  r.t = t;
  r.op = "x.y";
  r.src = "ui";
  r.ok = true;
  return r;
}

// A link, folder or pipe at a month's name never takes the appends (nor shows another file's
// lines): it is kept aside under another name and the month gets a file of its own.
TEST(OpLog, NeverAppendsOrReadsThroughWhatIsNotItsOwnFile) {
  struct Case {
    const char* what;
    // Puts the obstacle at `at`, the month's name; `outside` is a file beyond the log folder that
    // must neither change nor be read.
    std::function<void(const fs::path& at, const fs::path& outside)> lay;
  };
  std::vector<Case> cases = {
      {"link to a file",
       [](const fs::path& at, const fs::path& out) { fs::create_symlink(out, at); }},
      {"dangling link", [](const fs::path& at,
                           const fs::path& out) { fs::create_symlink(out.string() + ".new", at); }},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directories(at); }},
      {"pipe",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::path dir = tmp.path() / "logs" / "ops";
    fs::create_directories(dir);
    fs::path outside = tmp.path() / "outside.jsonl";
    std::ofstream(outside)
        << R"({"t":"2026-12-01T00:00:00Z","op":"secret.read","src":"ui","ok":true,"ms":0})"
        << "\n";
    c.lay(dir / "2026-12.jsonl", outside);
    Log log(dir);
    // Asked while the obstacle is still in place: the link must not show the secret.read record.
    // The pipe has no writer, so an open that waited for one would hang here.
    EXPECT_TRUE(log.Query("", "", "", 10)->empty());
    log.Write(At("2026-12-05T10:00:00Z"));
    std::stringstream text;
    text << std::ifstream(outside).rdbuf();
    EXPECT_EQ(text.str(),
              R"({"t":"2026-12-01T00:00:00Z","op":"secret.read","src":"ui","ok":true,"ms":0})"
              "\n");
    // Creating a file through the dangling link would have made this one.
    EXPECT_FALSE(fs::exists(outside.string() + ".new"));
    // symlink_status judges the name itself; a plain status would follow a link and accept its
    // target.
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "2026-12.jsonl")));
    EXPECT_EQ(ReadLines(dir / "2026-12.jsonl").size(), 1u);
    int aside = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      aside += e.path().filename().string().starts_with("2026-12.jsonl.broken-");
    }
    EXPECT_EQ(aside, 1);
    auto got = *log.Query("", "", "", 10);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].op, "x.y");
  }
}

// A Log prunes on its first write, because no file name has been remembered yet, so one record per
// block is enough to set it off.
TEST(OpLog, PrunesByCountAndSize) {
  {
    TempDir tmp;
    for (int m = 1; m <= 12; ++m) WriteFile(tmp.path() / fmt::format("2025-{:02}.jsonl", m), 10);
    fs::create_directory(tmp.path() / "2024-01.jsonl");  // a folder is no month file
    WriteFile(tmp.path() / "notes.txt", 10);
    Log log(tmp.path());
    log.Write(At("2026-01-05T10:00:00Z"));  // the 13th month file: the oldest goes
    EXPECT_FALSE(fs::exists(tmp.path() / "2025-01.jsonl"));
    EXPECT_TRUE(fs::exists(tmp.path() / "2025-02.jsonl"));
    EXPECT_TRUE(fs::exists(tmp.path() / "2024-01.jsonl"));
    EXPECT_TRUE(fs::exists(tmp.path() / "notes.txt"));
  }
  {
    TempDir tmp;
    // Three files of 9 MiB make 27 MiB, above the limit of 20. Removing January leaves 18 MiB and
    // a little, so pruning stops there.
    for (int m = 1; m <= 3; ++m) WriteFile(tmp.path() / fmt::format("2025-{:02}.jsonl", m), 9 << 20);
    Log log(tmp.path());
    log.Write(At("2025-03-05T10:00:00Z"));
    EXPECT_FALSE(fs::exists(tmp.path() / "2025-01.jsonl"));
    EXPECT_TRUE(fs::exists(tmp.path() / "2025-02.jsonl"));
    EXPECT_TRUE(fs::exists(tmp.path() / "2025-03.jsonl"));
  }
  {
    TempDir tmp;
    // This file alone is above the size limit, so only the comparison with the current name ends
    // the pruning loop before it is removed.
    WriteFile(tmp.path() / "2025-03.jsonl", 25 << 20);
    Log log(tmp.path());
    log.Write(At("2025-03-05T10:00:00Z"));
    EXPECT_TRUE(fs::exists(tmp.path() / "2025-03.jsonl"));  // the current month always stays
  }
}

TEST(OpLog, QueryNewestFirstWithFiltersAndLimits) {
  TempDir tmp;
  {
    // Old month first, so the cap must reach into the older file.
    std::ofstream jan(tmp.path() / "2026-01.jsonl");
    // ms serves as a serial number, i in January and 1000 + i in February, so a result's ms tells
    // which file and line it came from. The remainders by 2, 3 and 5 mix operations, sources and
    // instances independently.
    for (int i = 0; i < 700; ++i) {
      Record r = At("2026-01-10T10:00:00Z");
      r.op = i % 2 ? "instance.start" : "tunnel.start";
      r.src = i % 3 ? "ui" : "assistant";
      r.inst = fmt::format("s{}", i % 5);
      r.ms = i;
      jan << r.ToJsonText() << "\n";
    }
    // Both lines are skipped, but only the first counts as torn; a line of blanks does not.
    jan << "not json\n" << std::string(10, ' ') << "\n";
    std::ofstream feb(tmp.path() / "2026-02.jsonl");
    for (int i = 0; i < 700; ++i) {
      Record r = At("2026-02-10T10:00:00Z");
      r.op = "instance.stop";
      r.src = "ui";
      r.ms = 1000 + i;
      feb << r.ToJsonText() << "\n";
    }
    // An "ok" that is not a boolean makes Record::Parse refuse the line, so the newest record
    // found is the one before it, with ms 1699.
    feb << R"({"t":"2026-02-11T00:00:00Z","op":"x","src":"ui","ok":"yes","ms":1})" << "\n";
  }
  Log log(tmp.path());
  // A limit of 0 falls back to 100.
  auto all = *log.Query("", "", "", 0);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0].ms, 1699);
  EXPECT_EQ(all[99].ms, 1600);
  // 5000 is lowered to 1000: all 700 of February, ms 1699 down to 1000, then the newest 300 of
  // January from 699 down.
  auto capped = *log.Query("", "", "", 5000);
  ASSERT_EQ(capped.size(), 1000u);
  EXPECT_EQ(capped[699].ms, 1000);
  EXPECT_EQ(capped[700].ms, 699);
  auto from_assistant = *log.Query("", "assistant", "", 1000);
  for (const auto& r : from_assistant) EXPECT_EQ(r.src, "assistant");
  // January has the source "assistant" where i is a multiple of 3: 0, 3 and so on to 699, which
  // makes 234.
  EXPECT_EQ(log.Query("", "assistant", "", 1000)->size(), 234u);
  auto inst = *log.Query("s2", "", "instance.", 1000);
  // "s2" needs i % 5 == 2 and "instance.start" an odd i, so i is 7, 17 and so on to 697: 70
  // records. February's records have no instance and drop out.
  EXPECT_EQ(inst.size(), 70u);
  for (const auto& r : inst) EXPECT_TRUE(r.op == "instance.start" && r.inst == "s2");
  EXPECT_TRUE(log.Query("nobody", "", "", 10)->empty());
}

TEST(OpLog, ConcurrentWritesKeepWholeLines) {
  TempDir tmp;
  Log log(tmp.path());
  {
    // Leaving this block destroys the jthreads, which joins them, so all 400 writes are done
    // before the file is read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 8; ++t) {
      ts.emplace_back([&log, t] {
        for (int i = 0; i < 50; ++i) {
          Record r = At("2026-02-10T10:00:00Z");
          // Long lines, with a letter and length of their own per thread, give mixed-up writes a
          // better chance to show.
          r.actor = std::string(1000 + t, 'a' + t);
          r.ms = i;
          log.Write(r);
        }
      });
    }
  }
  auto lines = ReadLines(tmp.path() / "2026-02.jsonl");
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_TRUE(Record::Parse(l)) << l.substr(0, 80);
  EXPECT_EQ(log.Query("", "", "", 1000)->size(), 400u);
}

// Reduces records to their ms, so that one comparison checks both which records came back and
// their order.
std::vector<int64_t> Ms(const std::vector<Record>& records) {
  std::vector<int64_t> out;
  for (const auto& r : records) out.push_back(r.ms);
  return out;
}

// A write the disk cuts short (here by the file size limit, which cuts a write as a full disk
// does: part of it, then an error) leaves no part of its line behind: the next record is a line
// of its own and every whole record reads back.
TEST(OpLog, AWriteCutShortLeavesNoPartOfItsLine) {
  TempDir tmp;
  Log log(tmp.path());
  Record first = At("2026-02-10T10:00:00Z");
  first.ms = 1;
  log.Write(first);
  const fs::path file = tmp.path() / "2026-02.jsonl";
  const auto whole = fs::file_size(file);
  Record cut = At("2026-02-10T10:00:01Z");
  cut.actor = std::string(4096, 'a');
  cut.ms = 2;
  {
    struct sigaction ignore {};
    struct sigaction was_action {};
    // Growing a file past the limit raises SIGXFSZ, which by default ends the process. Ignored, it
    // lets write fail with an error that Log can handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &was_action), 0);
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    rlimit small = was;
    // Leaves 100 bytes for a line of over 4096, so part of it is written before the error. Only
    // the soft limit changes, as an ordinary process could not raise a lowered hard limit again.
    small.rlim_cur = whole + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the signal setting hold for the whole process, so they cover this one write
    // and are put back right after it.
    log.Write(cut);
    ::setrlimit(RLIMIT_FSIZE, &was);
    ::sigaction(SIGXFSZ, &was_action, nullptr);
  }
  // The exact old size shows that the part already written was cut off again.
  EXPECT_EQ(fs::file_size(file), whole);
  Record after = At("2026-02-10T10:00:02Z");
  after.ms = 3;
  log.Write(after);
  EXPECT_EQ(ReadLines(file), (std::vector<std::string>{first.ToJsonText(), after.ToJsonText()}));
  EXPECT_EQ(Ms(*log.Query("", "", "", 10)), (std::vector<int64_t>{3, 1}));
}

// A file torn before (a write killed half-way, or a record that ran on from a torn one): a torn
// line is skipped, a whole record after the torn part of a line still reads back, and a new
// record starts on a line of its own.
TEST(OpLog, TornLinesAreSkippedAndWholeRecordsAfterThemRead) {
  TempDir tmp;
  Record a = At("2026-02-10T10:00:00Z"), b = At("2026-02-10T10:00:01Z"),
         c = At("2026-02-10T10:00:02Z"), d = At("2026-02-10T10:00:03Z");
  a.args = ParseJson(R"({"t":"nested","n":1})").value();
  a.ms = 1, b.ms = 2, c.ms = 3, d.ms = 4;
  {
    std::ofstream f(tmp.path() / "2026-02.jsonl", std::ios::binary);
    // The first 70 bytes of a end inside its arguments and b runs on from them. The joined line
    // does not parse, but b is found again by the opening of its own time member. The fragment of
    // c at the end has no line feed.
    f << a.ToJsonText().substr(0, 70) << b.ToJsonText() << "\n"
      << a.ToJsonText() << "\n"
      << c.ToJsonText().substr(0, 30);
  }
  Log log(tmp.path());
  // Write finds that the last byte is not a line feed and puts one before d, which also ends the
  // fragment of c.
  log.Write(d);
  EXPECT_EQ(ReadLines(tmp.path() / "2026-02.jsonl").back(), d.ToJsonText());
  // Newest first goes by position in the file, not by time: a comes before b here because its
  // whole line stands after b's.
  EXPECT_EQ(Ms(*log.Query("", "", "", 10)), (std::vector<int64_t>{4, 1, 2}));
}

// Sets every field but inst, which must then be missing from the line. The text fixes the order of
// the keys, the spelling 1.50 and that "ok" is written even when false.
TEST(OpLog, RecordReadsBack) {
  Record r = At("2026-02-10T10:00:00+08:00");
  r.actor = "本机";
  r.session = "c1";
  r.event = "reject";
  r.args = ParseJson(R"({"n":1.50})").value();
  r.proposal = "p_0123456789ab";
  r.approved_by = "本机";
  r.reason = "不要";
  r.ok = false;
  r.err = "坏了";
  r.ms = 12;
  std::string line = r.ToJsonText();
  EXPECT_EQ(line,
            R"({"t":"2026-02-10T10:00:00+08:00","op":"x.y","src":"ui","actor":"本机","session":"c1",)"
            R"("event":"reject","args":{"n":1.50},"proposal":"p_0123456789ab","approvedBy":"本机",)"
            R"("reason":"不要","ok":false,"err":"坏了","ms":12})");
  auto back = Record::Parse(line);
  ASSERT_TRUE(back);
  // Encoding the parsed record again must give the same line, so a field that Parse dropped or
  // changed would show.
  EXPECT_EQ(back->ToJsonText(), line);
}

}  // namespace
}  // namespace qv::ops
