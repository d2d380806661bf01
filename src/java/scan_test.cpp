#include "java/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "app/datadir.h"
#include "base/json.h"
#include "fixtures/fakes/fake_http.h"
#include "support/testing.h"

namespace qv::java {
namespace {

namespace fs = std::filesystem;

// A stand-in `java` that prints a real-looking "-version" text (or hangs).
void WriteStub(const fs::path& file, const std::string& version, bool hang = false) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file);
  out << "#!/bin/sh\n";
  if (hang) out << "exec sleep 30\n";
  out << "echo 'openjdk version \"" << version << "\" 2023-10-17' >&2\n"
      << "echo 'OpenJDK Runtime Environment (build " << version << "+9)' >&2\n"
      << "echo 'OpenJDK 64-Bit Server VM (build " << version << "+9, mixed mode)' >&2\n";
  out.close();
  ::chmod(file.c_str(), 0755);
}

// A stand-in `java` that notes each probe in `probes` and answers only once `release` exists (or
// `tenths` tenths of a second have passed): a scan that reaches it runs until the test lets it go.
void WriteHeldStub(const fs::path& file, const fs::path& probes, const fs::path& release,
                   int tenths) {
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file);
    out << "#!/bin/sh\necho x >> '" << probes.string() << "'\n"
        << "i=0; while [ ! -e '" << release.string() << "' ] && [ $i -lt " << tenths
        << " ]; do /bin/sleep 0.1; i=$((i+1)); done\necho 'openjdk version \"17.0.9\" 2023-10-17' >&2\n";
  }
  ::chmod(file.c_str(), 0755);
}

// Lines in `file` (probes noted by a held stub).
long Lines(const fs::path& file) {
  std::ifstream in(file);
  return std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n');
}

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qv-scan-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "home");
    env_data_.emplace("QUARVANE_DATA_DIR", (root_ / "data").string());
    env_home_.emplace("HOME", (root_ / "home").string());
    ASSERT_TRUE(app::Init());
    ResetCacheForTest();
    SetProbeTimeoutForTest(std::chrono::milliseconds(4000));
  }
  void TearDown() override {
    SetProbeTimeoutForTest(std::chrono::seconds(5));
    ResetCacheForTest();
    fs::remove_all(root_);
  }
  fs::path root_;
  std::optional<fakes::ScopedEnv> env_data_, env_home_, env_path_, env_java_home_;
};

TEST(RuntimeMajor, Table) {
  struct Case {
    std::string v;
    int want;
  } cases[] = {{"17.0.8", 17}, {"1.8.0_392", 8}, {"21", 21}, {"25-ea", 25},
               {"1", 1},       {"", 0},          {"abc", 0}, {"1.x", 1}};
  for (const auto& c : cases) EXPECT_EQ(RuntimeMajor(c.v), c.want) << c.v;
}

TEST_F(ScanTest, FindsStubsAndRealJdkDropsHangsAndOwnRuntimes) {
  fs::path a = root_ / "a/bin/java", b = root_ / "b/java", hang = root_ / "hang/java";
  WriteStub(a, "17.0.9");
  WriteStub(b, "1.8.0_392");
  WriteStub(hang, "11.0.1", true);
  WriteStub(app::RuntimesDir() / "java-21/bin/java", "21.0.5");
  // The home folder's Java folders and PATH, JAVA_HOME naming one stub twice.
  WriteStub(root_ / "home/.jdks/jdk-21/bin/java", "21");
  env_java_home_.emplace("JAVA_HOME", (root_ / "a").string());
  env_path_.emplace("PATH", (root_ / "a/bin").string() + ":" + (root_ / "b").string() + ":" +
                                (root_ / "hang").string() + ":" +
                                (app::RuntimesDir() / "java-21/bin").string() + ":/usr/bin:/bin");

  auto started = std::chrono::steady_clock::now();
  auto list = Scan();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));

  int count_a = 0;
  bool real = false;
  for (const auto& s : list) {
    if (s.path == a.string()) ++count_a;
    EXPECT_NE(s.path, hang.string());
    EXPECT_EQ(s.path.find((app::RuntimesDir()).string()), std::string::npos) << s.path;
    if (s.path.starts_with("/usr/lib/jvm/")) real = true;
  }
  EXPECT_EQ(count_a, 1);
  // A real JVM can take longer than the probe's limit to print its version on a machine busy
  // with other builds; such a probe drops it from one scan, so look again before failing.
  for (int again = 0; !real && again < 2; ++again) {
    for (const auto& s : Scan()) real = real || s.path.starts_with("/usr/lib/jvm/");
  }
  EXPECT_TRUE(real) << "the machine's JDK in /usr/lib/jvm was not found";
  auto find = [&](const fs::path& p) {
    for (const auto& s : list) {
      if (s.path == p.string()) return s;
    }
    return ScannedJava{};
  };
  EXPECT_EQ(find(a), (ScannedJava{a.string(), 17, "17.0.9"}));
  EXPECT_EQ(find(b).major, 8);
  EXPECT_EQ(find(root_ / "home/.jdks/jdk-21/bin/java").major, 21);
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_TRUE(list[i - 1].major > list[i].major ||
                (list[i - 1].major == list[i].major && list[i - 1].path < list[i].path));
  }

  // The list is kept in javas.json and read back in a new run.
  ResetCacheForTest();
  EXPECT_EQ(Cached(), list);
  std::ifstream in(app::CacheDir() / "javas.json");
  auto text = qv::ParseJsonOrDiscarded<nlohmann::ordered_json>(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  EXPECT_EQ(text[0].begin().key(), "path");
}

// A Java slow to start on a busy machine: its first probe runs out of time, the one after it
// answers, and the Java is listed.
TEST_F(ScanTest, AJavaThatRunsOutOfTimeOnceIsAskedAgain) {
  SetProbeTimeoutForTest(std::chrono::milliseconds(1000));
  const fs::path java = root_ / "slow/bin/java", probes = root_ / "probes";
  fs::create_directories(java.parent_path());
  {
    std::ofstream out(java);
    out << "#!/bin/sh\necho x >> '" << probes.string() << "'\n"
        << "[ $(/usr/bin/wc -l < '" << probes.string() << "') -eq 1 ] && exec /bin/sleep 30\n"
        << "echo 'openjdk version \"17.0.9\" 2023-10-17' >&2\n";
  }
  ::chmod(java.c_str(), 0755);
  env_path_.emplace("PATH", java.parent_path().string());
  env_java_home_.emplace("JAVA_HOME", "");
  auto list = Scan();
  EXPECT_EQ(Lines(probes), 2);
  EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const ScannedJava& s) {
    return s.path == java.string() && s.major == 17;
  })) << "the slow Java is not listed";
}

TEST_F(ScanTest, EmptyScanWritesNullAndManualAdditions) {
  env_path_.emplace("PATH", "/nonexistent");
  env_java_home_.emplace("JAVA_HOME", "");
  // An empty scan (apart from what the machine has in its standard folders) round-trips.
  auto list = Scan();
  ResetCacheForTest();
  EXPECT_EQ(Cached(), list);

  fs::path stub = root_ / "manual/bin/java";
  WriteStub(stub, "17.0.9");
  auto added = AddManual((root_ / "manual").string());  // a Java folder takes its bin/java
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->path, stub.string());
  EXPECT_EQ(Cached().back(), *added);
  auto mtime = fs::last_write_time(app::CacheDir() / "javas.json");
  EXPECT_TRUE(AddManual(stub.string()));  // already listed: nothing rewritten
  EXPECT_EQ(fs::last_write_time(app::CacheDir() / "javas.json"), mtime);

  fs::path other = root_ / "manual/bin/notjava";
  WriteStub(other, "17");
  const std::string which =
      "请选择 java 程序（或 Java 的安装文件夹），填完整的路径，如 "
      "/usr/lib/jvm/java-21-openjdk-amd64/bin/java";
  EXPECT_EQ(AddManual(other.string()).error().message, which);
  EXPECT_EQ(AddManual("manual/bin/java").error().message, which);  // relative: refused
  // A bare name is looked up on PATH and kept as the full path it leads to; a link to a listed
  // launcher is that launcher.
  env_path_.reset();
  env_path_.emplace("PATH", "relative/dir:" + stub.parent_path().string());
  auto bare = AddManual("java");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->path, stub.string());
  fs::path link = root_ / "links/java";
  fs::create_directories(link.parent_path());
  fs::create_symlink(stub, link);
  auto linked = AddManual(link.string());
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->path, stub.string());
  env_path_.reset();
  env_path_.emplace("PATH", "/nonexistent");
  EXPECT_EQ(AddManual("java").error().message, "在 PATH 里找不到「java」。" + which);
  auto listed = Cached();
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [&](const ScannedJava& j) { return j.path == stub.string(); }),
            1);
  fs::path broken = root_ / "broken/bin/java";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "#!/bin/sh\nexit 1\n";
  ::chmod(broken.c_str(), 0755);
  EXPECT_EQ(AddManual(broken.string()).error().message,
            "无法识别该路径的 Java（java -version 执行失败）: " + broken.string());
}

// The list holds the person's own choices: a scan keeps what is listed, and a launcher that is
// gone (a disk not plugged in) leaves it listed as missing until the person removes it.
TEST_F(ScanTest, ListedJavasStayUntilThePersonRemovesThem) {
  env_path_.emplace("PATH", "/nonexistent");
  env_java_home_.emplace("JAVA_HOME", "");
  fs::path stub = root_ / "hand/bin/java";
  WriteStub(stub, "17.0.9");
  ASSERT_TRUE(AddManual(stub.string()));
  auto listed = [&] {
    auto list = Scan();
    return std::any_of(list.begin(), list.end(),
                       [&](const ScannedJava& j) { return j.path == stub.string(); });
  };
  EXPECT_TRUE(listed());
  ResetCacheForTest();  // a new run reads it back and scans again
  EXPECT_TRUE(listed());
  auto entry = [&]() -> std::optional<ScannedJava> {
    for (const ScannedJava& j : Scan())
      if (j.path == stub.string()) return j;
    return std::nullopt;
  };
  fs::remove(stub);
  ResetCacheForTest();
  auto gone = entry();
  ASSERT_TRUE(gone);
  EXPECT_TRUE(MissingWhy(*gone));
  WriteStub(stub, "17.0.9");
  auto back = entry();
  ASSERT_TRUE(back);
  EXPECT_FALSE(MissingWhy(*back));
  ASSERT_TRUE(Remove(stub.string()));
  EXPECT_FALSE(listed());
}

// A list cut short keeps every Java it still names: with its major at once, by its path alone
// after the next scan probed it. The damaged file is kept aside and said.
TEST_F(ScanTest, DamagedListKeepsWhatItStillNames) {
  env_path_.emplace("PATH", "/nonexistent");
  env_java_home_.emplace("JAVA_HOME", "");
  fs::path whole = root_ / "whole/bin/java", cut = root_ / "cut/bin/java";
  WriteStub(whole, "21.0.1");
  WriteStub(cut, "11.0.2");
  const std::string text =
      "[\n  {\n    \"path\": \"" + whole.string() +
      "\",\n    \"major\": 21,\n    \"version\": \"21.0.1\"\n  },\n  {\n    \"path\": \"" +
      cut.string() + "\",\n    \"ma";
  std::ofstream(app::CacheDir() / "javas.json") << text;
  auto has = [](const std::vector<ScannedJava>& list, const fs::path& p, int major) {
    return std::any_of(list.begin(), list.end(), [&](const ScannedJava& j) {
      return j.path == p.string() && j.major == major;
    });
  };
  auto first = Cached();
  EXPECT_TRUE(has(first, whole, 21));
  EXPECT_FALSE(has(first, cut, 11));
  auto scanned = Scan();
  EXPECT_TRUE(has(scanned, whole, 21));
  EXPECT_TRUE(has(scanned, cut, 11));
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(app::CacheDir())) {
    if (e.path().filename().string().starts_with("javas.json.broken-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  std::ifstream in(kept[0]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
            text);
  auto aside = CacheAside();
  ASSERT_TRUE(aside);
  EXPECT_NE(aside->find(kept[0].filename().string()), std::string::npos) << *aside;
}

// The reader's own aside about a cut becomes a clause of the bracketed reason, never a bracket
// inside the bracket.
TEST_F(ScanTest, ACutListIsToldInOneBracket) {
  std::ofstream(app::CacheDir() / "javas.json") << "[{\"path\":";
  auto aside = CacheAside();
  ASSERT_TRUE(aside);
  EXPECT_NE(aside->find("读不出来（内容没写完就结束了，可能被截断了），"), std::string::npos)
      << *aside;
}

// A scan asked while one runs (the one of the program's start, and the person's 重新扫描) waits
// for it and takes its list: every Java is probed once.
TEST_F(ScanTest, AScanAskedWhileOneRunsWaitsForIt) {
  ResetCacheForTest(/*scan_ended=*/false);
  const fs::path probes = root_ / "probes", release = root_ / "release";
  fs::path java = root_ / "slow/bin/java";
  WriteHeldStub(java, probes, release, 30);
  env_path_.emplace("PATH", java.parent_path().string());
  env_java_home_.emplace("JAVA_HOME", "");
  auto lines = [&] { return Lines(probes); };

  std::vector<ScannedJava> first, second;
  std::jthread a([&] { first = Scan(); });
  for (int i = 0; i < 2000 && lines() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(lines(), 1) << "the first scan did not come to the slow Java";
  EXPECT_TRUE(ScanRunning());
  EXPECT_FALSE(ScanSettled());
  // A wait that ends first says the scan has not ended.
  Context soon = Context().WithTimeout(std::chrono::milliseconds(1));
  EXPECT_FALSE(AwaitScan(soon));
  std::jthread b([&] { second = Scan(); });
  for (int i = 0; i < 2000 && ScanWaitersForTest() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ScanWaitersForTest(), 1) << "the second scan did not wait for the first";
  std::ofstream(release).put('\n');
  a.join();
  b.join();
  EXPECT_TRUE(AwaitScan(Context()));
  EXPECT_FALSE(ScanRunning());
  EXPECT_EQ(lines(), 1);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(std::any_of(first.begin(), first.end(),
                          [&](const ScannedJava& j) { return j.path == java.string(); }));
}

// The wait for the scan running now (a creation waits so, to choose from what the machine has):
// it returns once that scan has ended and its list is kept, saying it ended whole; at once when no
// scan runs; and, while a scan hangs, when its own deadline passes or it is stopped, saying the
// scan has not ended.
TEST_F(ScanTest, AwaitScanWaitsForTheRunningScanAndNoLonger) {
  ResetCacheForTest(/*scan_ended=*/false);
  const fs::path probes = root_ / "probes", release = root_ / "release";
  const fs::path java = root_ / "held/bin/java";
  // Held for up to a minute, and probed as long: a wait that outlives its deadline ends only with
  // the scan.
  WriteHeldStub(java, probes, release, 600);
  SetProbeTimeoutForTest(std::chrono::seconds(60));
  env_path_.emplace("PATH", java.parent_path().string());
  env_java_home_.emplace("JAVA_HOME", "");
  struct Waited {
    bool settled = false;
    bool running_after = true;  // whether the scan still ran when the wait returned
    bool listed_after = false;  // whether the scan's list held the Java when the wait returned
  };
  std::deque<std::future<Waited>> waits;
  std::jthread scan;
  // However the test ends, the scan is let go and every wait stopped before they are joined.
  std::stop_source left;
  struct LetGo {
    std::stop_source& left;
    fs::path release;
    ~LetGo() {
      left.request_stop();
      std::ofstream(release).put('\n');
    }
  } let_go{left, release};
  auto await = [&](Context ctx) -> std::future<Waited>& {
    return waits.emplace_back(std::async(std::launch::async, [ctx, &java] {
      Waited w;
      w.settled = AwaitScan(ctx);
      w.running_after = ScanRunning();
      const auto list = Cached();
      w.listed_after = std::any_of(list.begin(), list.end(),
                                   [&](const ScannedJava& j) { return j.path == java.string(); });
      return w;
    }));
  };
  const auto bound = std::chrono::seconds(30);
  {
    // No scan runs: at once, and none has ended.
    auto& none = await(Context(left.get_token()));
    ASSERT_EQ(none.wait_for(bound), std::future_status::ready) << "a wait with no scan running";
    EXPECT_FALSE(none.get().settled);
  }

  scan = std::jthread([] { Scan(); });
  ASSERT_TRUE(testsupport::Eventually([&] { return Lines(probes) > 0; }, bound, std::chrono::milliseconds(5)))
      << "the scan did not come to the held Java";
  {
    // Its own deadline ends the wait while the scan hangs: after the deadline, before the scan.
    const auto deadline = std::chrono::milliseconds(300);
    const auto t0 = std::chrono::steady_clock::now();
    const Waited w = await(Context(left.get_token()).WithTimeout(deadline)).get();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, deadline);
    EXPECT_FALSE(w.settled);
    EXPECT_TRUE(w.running_after) << "the wait lasted until the scan ended";
  }
  {
    // So does a stop.
    std::stop_source stop;
    auto& stopped = await(Context(stop.get_token()));
    ASSERT_TRUE(testsupport::Eventually([] { return ScanWaitersForTest() == 1; }, bound,
                                        std::chrono::milliseconds(5)))
        << "the wait did not wait for the scan";
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(bound), std::future_status::ready) << "a stopped wait";
    const Waited w = stopped.get();
    EXPECT_FALSE(w.settled);
    EXPECT_TRUE(w.running_after);
  }
  // A wait without a deadline returns with the scan, its list kept.
  auto& whole = await(Context(left.get_token()));
  ASSERT_TRUE(testsupport::Eventually([] { return ScanWaitersForTest() == 1; }, bound,
                                      std::chrono::milliseconds(5)))
      << "the wait did not wait for the scan";
  std::ofstream(release).put('\n');
  ASSERT_EQ(whole.wait_for(bound), std::future_status::ready) << "the wait outlived the scan";
  const Waited w = whole.get();
  EXPECT_TRUE(w.settled);
  EXPECT_FALSE(w.running_after);
  EXPECT_TRUE(w.listed_after);
  scan.join();
  {
    // Once it has ended: at once, and whole.
    auto& after = await(Context(left.get_token()));
    ASSERT_EQ(after.wait_for(bound), std::future_status::ready) << "a wait after the scan";
    EXPECT_TRUE(after.get().settled);
  }
  EXPECT_EQ(Lines(probes), 1);
}

TEST_F(ScanTest, NothingFoundIsNull) {
  // Only the cache logic: an empty list is written as null and read back as empty.
  ResetCacheForTest();
  std::ofstream(app::CacheDir() / "javas.json") << "null";
  EXPECT_TRUE(Cached().empty());
  ResetCacheForTest();
  std::ofstream(app::CacheDir() / "javas.json") << "{broken";
  EXPECT_TRUE(Cached().empty());
}

}  // namespace
}  // namespace qv::java
