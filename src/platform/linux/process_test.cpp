/*
 * Exercises process starting, piping, waiting, killing and path lookup against real children such
 * as sh, cat and sleep, and judges survival by reading /proc. The same binary plays two parts:
 * during static initialisation it looks for an environment variable and, if it is set, becomes a
 * helper that starts children and never reaches the tests. One test launches that helper, reads
 * the ids it prints on a single line, ends it by signal or by closing its input, and then checks
 * that its descendants are gone. Tests expecting a start to succeed go through a wrapper that
 * returns null on failure, so the pointer is checked before use.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/pace.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

// Reads standard output to its end.
std::string ReadAll(Process& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.ReadStdout(buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Reads a byte at a time so that nothing past the newline is taken from the pipe. The newline is
// dropped, and an error or the end of output returns whatever came before it.
std::string ReadLine(Process& p) {
  std::string line;
  char c;
  while (true) {
    auto n = p.ReadStdout({&c, 1});
    // The count is tested before c, which holds no value until a read has delivered one.
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// A process that no longer runs: gone, or a zombie nobody reaped yet.
bool Gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  // The command name sits in parentheses and may itself contain ')' or spaces, so only the last
  // ')' is a sure anchor. In "42 (a) b) S 1" it is at index 8, and the state 'S' is at 10.
  auto close = stat.rfind(')');
  // An empty read means the process vanished after the open. The npos test comes first because
  // npos + 2 would wrap round to 1.
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X';
}

// Polls because these processes need not be children of the test, so it cannot wait for them. The
// check comes before the clock, so even a zero limit gets one look.
bool AllGoneWithin(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (pid_t p : pids) all = all && Gone(p);
    if (all) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Uses EXPECT because gtest's ASSERT macros work only in functions returning void. The failure is
// recorded here and the caller stops on the null pointer.
std::unique_ptr<Process> MustStart(SpawnOptions o) {
  auto p = Process::Start(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  return p ? std::move(*p) : nullptr;
}

// When run with this variable the test binary becomes a program that starts children
// through the layer, prints their ids and then waits to be killed.
constexpr const char* kHelperVar = "QV_PROCESS_TEST_HELPER";

// Prints five ids on one line: three sleeps, the shell, then the shell's background sleep. The
// reading test relies on the grandchild being last.
[[noreturn]] void HelperMain() {
  std::vector<std::unique_ptr<Process>> kids;
  std::string ids;
  for (int i = 0; i < 3; ++i) {
    auto p = Process::Start({.args = {"sleep", "1000"},
                             .pipe_stdin = false,
                             .pipe_stdout = false,
                             .stderr_mode = ErrMode::kNull});
    if (!p) _exit(2);
    ids += std::to_string((*p)->Pid()) + " ";
    kids.push_back(std::move(*p));
  }
  // A child with a grandchild in its group.
  auto sh = Process::Start({.args = {"sh", "-c", "sleep 1000 & echo $!; wait"},
                            .pipe_stdin = false,
                            .stderr_mode = ErrMode::kNull});
  if (!sh) _exit(2);
  // ReadLine blocks until the shell has echoed $!, so the grandchild already exists when the ids
  // are printed.
  ids += std::to_string((*sh)->Pid()) + " " + ReadLine(**sh) + "\n";
  kids.push_back(std::move(*sh));
  ssize_t n = write(1, ids.data(), ids.size());
  (void)n;
  if (std::string(std::getenv(kHelperVar)) == "exit") {
    char c;
    // Blocks until the test closes this program's input, which lets the test check that the
    // children are alive before the exit begins.
    while (read(0, &c, 1) > 0) {
    }
    // std::exit does not unwind the stack, so kids is not destroyed and its destructors cannot be
    // what ends the children.
    std::exit(0);  // a normal exit, with the children still owned and running
  }
  // pause returns after a handled signal, hence the loop.
  for (;;) pause();
}

// Only the initialiser's side effect matters: HelperMain does not return, so with the variable set
// no test runs.
const bool helper_mode = [] {
  if (std::getenv(kHelperVar)) HelperMain();
  return false;
}();

TEST(ProcessTest, PipesCarryInputAndOutput) {
  auto p = MustStart({.args = {"cat"}});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Write("hello\n你好\n").has_value());
  // cat ends only at the end of its input; without this close ReadAll would never return.
  p->CloseStdin();
  EXPECT_EQ(ReadAll(*p), "hello\n你好\n");
  auto st = p->Wait();
  EXPECT_TRUE(st.Ok()) << st.Describe();
  EXPECT_FALSE(p->Write("x").has_value()) << "input is closed";
}

// Runs one script under each mode, so the differences in output come from the mode alone.
TEST(ProcessTest, StandardErrorModes) {
  const char* script = "echo out; echo err >&2";
  {
    auto p = MustStart({.args = {"sh", "-c", script}, .stderr_mode = ErrMode::kPipe});
    ASSERT_TRUE(p);
    // Draining output first works because the few bytes of "err" fit in the other pipe; a child
    // writing more than a pipe holds there would block and never close its output.
    EXPECT_EQ(ReadAll(*p), "out\n");
    char buf[64];
    auto n = p->ReadStderr(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, *n), "err\n");
  }
  {
    auto p = MustStart({.args = {"sh", "-c", script}, .stderr_mode = ErrMode::kMerge});
    ASSERT_TRUE(p);
    // Both streams share one pipe here, so the text arrives in the order the script wrote it.
    EXPECT_EQ(ReadAll(*p), "out\nerr\n");
    EXPECT_EQ(p->StderrFd(), -1);
  }
  {
    auto p = MustStart({.args = {"sh", "-c", script}, .stderr_mode = ErrMode::kNull});
    ASSERT_TRUE(p);
    EXPECT_EQ(ReadAll(*p), "out\n");
  }
}

TEST(ProcessTest, DirectoryEnvironmentArgumentsAndExitCode) {
  auto dir = std::filesystem::temp_directory_path() /
             ("qv-proc-" + std::to_string(getpid()) + " with space");
  std::filesystem::create_directories(dir);
  // The second "sh" becomes $0, which makes the odd string $1; it must come back unexpanded. The
  // given environment replaces the inherited one, so JAVA_HOME prints as "unset" even where the
  // test's own environment has it.
  auto p = MustStart(
      {.args = {"sh", "-c", "pwd; echo \"$FOO|${JAVA_HOME-unset}|$1\"; exit 3", "sh", "a b;$(x)"},
       .dir = dir,
       .env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(*p), dir.string() + "\nbar|unset|a b;$(x)\n");
  auto st = p->Wait(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->Describe(), "退出码 3");
  std::filesystem::remove_all(dir);
}

// What runs from an open file is that file, whatever was put at its path since it was opened
// (a script too, which its interpreter reads again by descriptor); a file handed over by
// descriptor is read as it was.
TEST(ProcessTest, RunsAndHandsOverOpenFilesNotTheirPaths) {
  auto dir = std::filesystem::temp_directory_path() / ("qv-proc-fd-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // Writes under a temporary name and renames it over the target, so the name gets a new file
  // while descriptors already open keep the old one. Writing in place would change what those
  // descriptors read. The stream is a temporary, closed and flushed before the rename.
  const auto put = [&](const std::string& name, const std::string& text) {
    auto tmp = dir / ".tmp";
    std::ofstream(tmp) << text;
    std::filesystem::permissions(tmp, std::filesystem::perms::owner_all);
    std::filesystem::rename(tmp, dir / name);
  };
  put("prog", "#!/bin/sh\necho checked; cat \"$1\"\n");
  put("data", "kept\n");
  OwnedFd prog(::open((dir / "prog").c_str(), O_RDONLY | O_CLOEXEC));
  OwnedFd data(::open((dir / "data").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(prog && data);
  put("prog", "#!/bin/sh\necho swapped\n");
  put("data", "swapped\n");
  // The first argument still names the path, which now holds the swapped script, so only exec_fd
  // can lead to the checked one. The data descriptor is close-on-exec, so the child depends on
  // inherit_fds to receive it.
  auto p = MustStart({.args = {(dir / "prog").string(), InheritedPath(data.Get())},
                      .exec_fd = prog.Get(),
                      .inherit_fds = {data.Get()}});
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadAll(*p), "checked\nkept\n");
  ASSERT_TRUE(p->Wait(10s));
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, StartFailuresAreErrors) {
  auto missing = Process::Start({.args = {"qv-no-such-program-xyz"}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(code::kNotFound));
  EXPECT_NE(missing.error().message.find("qv-no-such-program-xyz"), std::string::npos);

  // The program exists, so the error has to name the folder instead.
  auto no_dir = Process::Start({.args = {"true"}, .dir = "/nonexistent/qv-dir"});
  ASSERT_FALSE(no_dir);
  EXPECT_NE(no_dir.error().message.find("/nonexistent/qv-dir"), std::string::npos);

  auto plain =
      std::filesystem::temp_directory_path() / ("qv-proc-plain-" + std::to_string(getpid()));
  std::ofstream(plain) << "not a program\n";
  // Without an execute bit the file must be refused both when started by its full path and when
  // looked up by name in its own folder.
  std::filesystem::permissions(
      plain, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(Process::Start({.args = {plain.string()}}));
  EXPECT_FALSE(LookPath(plain.filename().string(), plain.parent_path().string()));
  std::filesystem::remove(plain);
  // An empty argument list names no program and must give an error.
  EXPECT_FALSE(Process::Start({}).has_value());
}

TEST(ProcessTest, WaitTimesOutThenKillEndsTheGroup) {
  auto p = MustStart({.args = {"sh", "-c", "sleep 100 & echo $!; wait"}});
  ASSERT_TRUE(p);
  // Reading the id also proves that the background sleep is running before the kill.
  pid_t grandchild = std::stoi(ReadLine(*p));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(p->Wait(100ms));
  // Allows 10 ms less than the requested wait as tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  EXPECT_FALSE(p->Exited());
  p->Kill();
  auto st = p->Wait(5s);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(st->Ok());
  EXPECT_TRUE(AllGoneWithin({grandchild}, 5s)) << "the grandchild shares the group";
  // Once the child is reaped the kernel may give its id to another process, so Signal has to
  // refuse.
  EXPECT_FALSE(p->Signal(SIGTERM)) << "a reaped child is never signalled";
}

TEST(ProcessTest, WriteToAChildThatStoppedReadingIsAnError) {
  auto p = MustStart({.args = {"true"}});
  ASSERT_TRUE(p);
  // Waiting first ensures the child's end of the pipe is closed, so the result does not depend on
  // timing.
  p->Wait();
  // 1 << 20 is 1,048,576 bytes, well over the 64 KiB a Linux pipe holds by default, so buffering
  // alone could not make the write succeed.
  std::string big(1 << 20, 'x');
  auto r = p->Write(big);  // without care this would raise SIGPIPE and end the test
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(code::kIo));
}

TEST(ProcessTest, ConcurrentStartsFromShortLivedThreads) {
  // Children started from threads that then end must keep running: the death signal
  // follows the forking thread.
  std::vector<std::unique_ptr<Process>> kids(4);
  {
    // The jthreads join when this block ends, so every start is finished and every starting thread
    // is gone before the checks. Each thread writes only its own slot of the presized vector, so
    // no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&kids, i] { kids[i] = MustStart({.args = {"cat"}}); });
    }
  }
  // Gives a death signal time to arrive, since checking at once could miss it.
  std::this_thread::sleep_for(100ms);
  for (auto& k : kids) {
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->Exited()) << "child died with the thread that started it";
    ASSERT_TRUE(k->Write("ping\n").has_value());
    k->CloseStdin();
    EXPECT_EQ(ReadAll(*k), "ping\n");
    EXPECT_TRUE(k->Wait().Ok());
  }
}

TEST(ProcessTest, KillAllEndsEveryLiveChild) {
  auto a = MustStart({.args = {"sleep", "100"}});
  auto b = MustStart({.args = {"sh", "-c", "sleep 100 & echo $!; wait"}});
  ASSERT_TRUE(a && b);
  pid_t grandchild = std::stoi(ReadLine(*b));
  // Both children are still owned and unreaped here, so each Wait below can report the signal that
  // ended it.
  KillAll();
  EXPECT_EQ(a->Wait(5s)->signal, SIGKILL);
  EXPECT_EQ(b->Wait(5s)->signal, SIGKILL);
  EXPECT_TRUE(AllGoneWithin({grandchild}, 5s));
}

TEST(ProcessTest, ChildrenEndWithTheProgramHoweverItEnds) {
  struct Case {
    const char* mode;  // "kill": the program gets SIGKILL; "exit": it exits normally
  } cases[] = {{"kill"}, {"exit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<std::string> env;
    // Copies the whole environment because the list passed to Start replaces it, and the helper
    // still needs PATH to find sleep and sh.
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back(std::string(kHelperVar) + "=" + c.mode);
    // Leak checking would only slow the helper's exit; it keeps its children on purpose.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto helper = MustStart({.args = {"/proc/self/exe"}, .env = env});
    ASSERT_TRUE(helper);
    std::istringstream ids(ReadLine(*helper));
    std::vector<pid_t> children;
    for (pid_t id; ids >> id;) children.push_back(id);
    ASSERT_EQ(children.size(), 5u) << "3 sleeps, a shell and its grandchild";
    pid_t grandchild = children.back();
    // All must be alive first, or the later checks would pass for children that had ended by
    // themselves.
    for (pid_t p : children) ASSERT_FALSE(Gone(p)) << p;

    if (std::string(c.mode) == "kill") {
      ASSERT_EQ(kill(helper->Pid(), SIGKILL), 0);  // the helper alone, not its children's groups
      EXPECT_EQ(helper->Wait(5s)->signal, SIGKILL);
    } else {
      helper->CloseStdin();
      auto st = helper->Wait(10s);
      ASSERT_TRUE(st);
      EXPECT_TRUE(st->Ok()) << st->Describe();
    }
    // The grandchild, last in the list, is checked apart so that a failure tells which kind of
    // process survived.
    children.pop_back();
    EXPECT_TRUE(AllGoneWithin(children, 5s)) << "direct children outlived the program";
    EXPECT_TRUE(AllGoneWithin({grandchild}, 5s)) << "the grandchild in a child's group survived";
    children.push_back(grandchild);
    for (pid_t p : children) {
      if (!Gone(p)) kill(p, SIGKILL);  // only after a failure: never signal a reused id
    }
  }
}

TEST(ProcessTest, RunCollectsOutputAndLines) {
  std::vector<std::string> lines;
  // The output keeps its bytes as written, while the line callback gets "b" without its "\r" and
  // also the final "c", which has no newline.
  auto r = platform::Run({.args = {"sh", "-c", "printf 'a\\nb\\r\\nc'; echo oops >&2; exit 4"}},
                         Context(), [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->output, "a\nb\r\nc");
  EXPECT_EQ(r->error_output, "oops\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r->status.code, 4);

  // 300,000 bytes exceed a default pipe, so head could not finish if reading stopped at the
  // 1000-byte limit.
  auto big = platform::Run({.args = {"head", "-c", "300000", "/dev/zero"}}, Context(), {}, 1000);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->output.size(), 1000u) << "output beyond the limit is dropped";
  EXPECT_TRUE(big->status.Ok()) << "the child is not stalled by a full pipe";
}

TEST(ProcessTest, RunEndsWithItsContext) {
  // The deadline must take effect both while output is still open and after it has closed, when
  // only the child's exit is left to wait for.
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"writing nothing", {"sleep", "100"}},
      {"output closed, still running", {"sh", "-c", "exec >/dev/null 2>&1; sleep 100"}},
  };
  for (const auto& c : cases) {
    // Run waiting for the child would wait its 100 s; a busy machine only slows the ending.
    const auto bound = testsupport::PacedBound(5s, 150);
    auto t0 = std::chrono::steady_clock::now();
    auto r = platform::Run({.args = c.args}, Context().WithTimeout(200ms));
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(code::kDeadline)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound) << c.name;
  }
  std::stop_source stop;
  // The stop is requested before Run begins, so even a program that ends at once must yield
  // kCanceled.
  stop.request_stop();
  auto r = platform::Run({.args = {"true"}}, Context(stop.get_token()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(code::kCanceled));
}

TEST(ProcessTest, LookPathFindsExecutablesOnly) {
  EXPECT_TRUE(LookPath("sh", "/nonexistent:/bin:/usr/bin"));
  // An empty name must not match the folder itself.
  EXPECT_FALSE(LookPath("", "/bin"));
}

}  // namespace
}  // namespace qv::platform
