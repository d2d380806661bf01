/*
 * Checks the line editor and the Java reading against the same texts, often expecting different
 * answers from each. Tests on plain strings cover parsing, rendering, escapes and the key and
 * value checks. Those that need a real file use the PropsFile fixture or a TempDir, and compare
 * the exact bytes left on disk. The last test covers the keyed lock by itself, including a waiter
 * that runs out of time.
 */
#include "inst/props.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "inst/keylock.h"
#include "support/testing.h"

namespace qv::inst {
namespace {

namespace fs = std::filesystem;
using qv::testsupport::ReadFile;
using qv::testsupport::WriteFile;

// Each test gets a directory named after the process id and the test, so parallel runs do not
// share files. SetUp clears it first, in case an earlier run with the same id left something
// behind.
class PropsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv-props-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    file_ = dir_ / "server.properties";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before the
  // code under test opens the file.
  void Write(const std::string& s) { std::ofstream(file_, std::ios::binary) << s; }
  std::string Read() {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_, file_;
};

TEST(Props, EditorAndFullReadingAgreeOnEscapes) {
  struct Case {
    std::string line, key, editor, full;
    bool editor_found;
  } cases[] = {
      {"motd=\\u4F60\\u597D", "motd", "你好", "你好", true},
      {"level-name = world", "level-name", "world", "world", true},
      {"level-name:world", "level-name", "", "world", false},
      {"m=\\uD83D\\uDE00", "m", "😀", "😀", true},
      {"m=\\uD83D", "m", "\xEF\xBF\xBD", "\xEF\xBF\xBD", true},  // lone surrogate
      {"p=C:\\\\dir", "p", "C:\\\\dir", "C:\\dir", true},
      {"k\\=x=1", "k\\", "x=1", "", true},  // the editor splits at the first "="
  };
  for (const auto& c : cases) {
    auto p = ParseProps(c.line + "\n");
    auto [v, found] = p.Get(c.key);
    EXPECT_EQ(found, c.editor_found) << c.line;
    EXPECT_EQ(v, c.editor) << c.line;
    // An empty `full` skips the Java check for that row: in `k\=x=1` the Java key is "k=x", not
    // the editor's key, and it is checked after the loop.
    if (!c.full.empty()) {
      EXPECT_EQ(JavaProps(c.line)[c.key], c.full) << c.line;
    }
  }
  EXPECT_EQ(JavaProps("k\\=x=1")["k=x"], "1");
}

TEST(Props, ContinuationAndDuplicates) {
  auto p = ParseProps("a=b\\\nc\nk=1\nk=2\n");
  // The editor knows no continuation lines: the value keeps its backslash, and "c", having no "=",
  // is not an entry.
  EXPECT_EQ(p.Get("a").first, "b\\");
  EXPECT_EQ(p.Get("k").first, "1");
  auto full = JavaProps("a=b\\\nc\nk=1\nk=2\n");
  EXPECT_EQ(full["a"], "bc");
  EXPECT_EQ(full["k"], "2");
  // The three pairs are "a" and both "k" lines.
  EXPECT_EQ(p.Pairs().size(), 3u);
}

// Lines not changed are written back as they were read.
TEST(Props, RenderKeepsCommentsDropsTrailingBlanksAndEscapes) {
  // The "\r\n" endings come out as "\n" and the two blank lines at the end vanish, but the spaces
  // around "=" in the level-name line stay because nobody changes it.
  auto p = ParseProps("#Minecraft server properties\r\n! note\r\nmotd=A\r\nlevel-name = world\r\n\r\n\r\n");
  p.Set("motd", "你好");
  p.Set("new-key", "😀");
  EXPECT_EQ(p.Render(),
            "#Minecraft server properties\n! note\nmotd=\\u4f60\\u597d\nlevel-name = world\n"
            "new-key=\\ud83d\\ude00\n");
}

TEST(Props, OddLinesOfTheUserDoNotBlockChanges) {
  qv::testsupport::TempDir dir("qv_props");
  auto file = dir.path() / "server.properties";
  // CheckPropKey would refuse "some:key" and the empty key of "=orphan"; the update passes because
  // neither line is changed.
  WriteFile(file, "some:key=1\n=orphan\nmotd=old\n");
  ASSERT_TRUE(UpdatePropsContext(Context(), file, [](Props& p) {
    p.Set("motd", "new");
    return Ok();
  }));
  EXPECT_EQ(ReadFile(file), "some:key=1\n=orphan\nmotd=new\n");
  // A key being set is still checked.
  EXPECT_FALSE(UpdatePropsContext(Context(), file, [](Props& p) {
    // Set accepts any key; the refusal comes from Save, before it writes, so the file below still
    // has its earlier content.
    p.Set("bad:key", "x");
    return Ok();
  }));
  EXPECT_EQ(ReadFile(file), "some:key=1\n=orphan\nmotd=new\n");
}

TEST(Props, LineBreaksAndTrailingBackslashCannotAddKeys) {
  Props p;
  // The line break is written as the two characters \n, so the Java reading returns it inside the
  // value rather than starting an enable-rcon entry.
  p.Set("motd", "a\nenable-rcon=true");
  // This value ends in one backslash. Written undoubled, it would join the "y" line to "x", and
  // "y" would be missing from the map.
  p.Set("x", "ends\\");
  // Two backslashes are already an even run and get no addition. The Java reading turns them into
  // one, so only the presence of "y" is checked.
  p.Set("y", "even\\\\");
  std::string text = p.Render();
  auto full = JavaProps(text);
  EXPECT_EQ(full.count("enable-rcon"), 0u) << text;
  EXPECT_EQ(full["motd"], "a\nenable-rcon=true");
  EXPECT_EQ(full["x"], "ends\\");
  EXPECT_EQ(full.count("y"), 1u);
  EXPECT_EQ(ParseProps(text).Pairs().size(), 3u);
  for (std::string bad : {"a=b", "a:b", "a\nb", "", "  "}) {
    EXPECT_FALSE(CheckPropKey(bad).has_value()) << bad;
    Props q;
    q.Set(bad, "v");
    EXPECT_FALSE(q.Save("/nonexistent/never-written").has_value());
  }
}

TEST(Props, ValuesTheGameCannotUseAreRefusedWithKeyAndRange) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"server-port", "25565", true},    {"server-port", "65535", true},
      {"server-port", "0", false},       {"server-port", "70000", false},
      {"query.port", "-1", false},       {"rcon.port", "1", true},
      {"max-players", "0", true},        {"max-players", "-5", false},
      {"max-players", "many", false},    {"max-players", "", false},
      {"max-players", " 20 ", true},     {"view-distance", "3", true},
      {"view-distance", "32", true},     {"view-distance", "2", false},
      {"view-distance", "33", false},    {"simulation-distance", "40", false},
      {"op-permission-level", "5", false}, {"max-tick-time", "-1", true},
      {"motd", "-5", true},              {"level-seed", "-12345", true},
  };
  for (const auto& c : cases) {
    auto st = CheckPropValue(c.key, c.value);
    EXPECT_EQ(st.has_value(), c.ok) << c.key << "=" << c.value;
    if (!st) {
      EXPECT_EQ(st.error().status, 400);
      EXPECT_TRUE(st.error().message.starts_with(std::string(c.key) + " 要填 ")) << st.error().message;
    }
  }
  EXPECT_EQ(CheckPropValue("view-distance", "40").error().message,
            "view-distance 要填 3 到 32 之间的整数（现在填的是「40」）");
}

// The game makes the world folder wherever level-name leads.
TEST(Props, ALevelNameLeadingOutOfTheServerFolderIsRefused) {
  for (const char* out : {"/tmp/world", " /srv/x", "../world", "worlds/../../x", "C:\\world",
                          "\\\\host\\share", ".quarvane/world"}) {
    // The space before the key shows that the key is trimmed before it is compared.
    // "worlds/../../x" goes down one folder and up two, so it ends outside.
    auto st = CheckPropValue(" level-name", out);
    ASSERT_FALSE(st) << out;
    EXPECT_EQ(st.error().status, 400);
    // The message repeats the value as given, including the leading space of " /srv/x".
    EXPECT_EQ(st.error().message,
              std::string("这次修改把世界文件夹（level-name）指到了服务器文件夹外面：") + out);
  }
  for (const char* in : {"world", "worlds/main", "我的世界", "a/./b", ""}) {
    EXPECT_TRUE(CheckPropValue("level-name", in)) << in;
  }
}

TEST_F(PropsFile, SaveLoadRoundTripAndMissingFile) {
  auto empty = LoadProps(file_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->lines.empty());
  // There is no line break at the end here; Render ends each line with one, so the saved text has
  // it.
  Write("# comment\nmotd=A Minecraft Server\nserver-port=25565");
  auto p = LoadProps(file_);
  ASSERT_TRUE(p.has_value());
  p->Set("motd", "你好");
  ASSERT_TRUE(p->Save(file_).has_value());
  EXPECT_EQ(Read(), "# comment\nmotd=\\u4f60\\u597d\nserver-port=25565\n");
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(PropsFile, ForcePropMakesBothViewsAgree) {
  Write("level-name=a\nmotd=x\nlevel-name:b\n");
  ASSERT_TRUE(ForceProp(file_, "level-name", "c").has_value());
  EXPECT_EQ(ParseProps(Read()).Get("level-name").first, "c");
  EXPECT_EQ(JavaPropsOf(file_)["level-name"], "c");
  // Set changes the first line to c, but the Java reading still finds b in the last one, so
  // ForceProp adds an empty line and a second level-name=c.
  EXPECT_EQ(Read(), "level-name=c\nmotd=x\nlevel-name:b\n\nlevel-name=c\n");

  // The editor sees no entry in this line, so Set appends "level-name=w2". As the last occurrence
  // it also wins in the Java reading, and no second append is needed.
  Write("level-name:world");
  ASSERT_TRUE(ForceProp(file_, "level-name", "w2").has_value());
  EXPECT_EQ(ParseProps(Read()).Get("level-name").first, "w2");
  EXPECT_EQ(JavaPropsOf(file_)["level-name"], "w2");
}

TEST_F(PropsFile, ConcurrentUpdatesBothSurvive) {
  Write("a=0\n");
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i) {
    // Each thread adds its own key. If loading and saving were not under one lock, a thread could
    // save a copy read before another's key was added and so erase it.
    ts.emplace_back([&, i] {
      auto st = UpdatePropsContext(Context(), file_, [i](Props& p) {
        p.Set(fmt::format("k{}", i), "v");
        return Ok();
      });
      EXPECT_TRUE(st.has_value());
    });
  }
  // Destroying the jthreads joins them, so the load below sees every update: "a" plus k0 to k7
  // makes nine pairs.
  ts.clear();
  auto p = LoadProps(file_);
  EXPECT_EQ(p->Pairs().size(), 9u);
}

TEST_F(PropsFile, WhitelistOn) {
  // No file has been written yet, which must give no answer rather than false.
  EXPECT_FALSE(WhitelistOn(dir_).has_value());
  Write("white-list= TRUE \n");
  EXPECT_EQ(WhitelistOn(dir_), std::optional<bool>(true));
  Write("white-list=no\n");
  EXPECT_EQ(WhitelistOn(dir_), std::optional<bool>(false));
}

TEST(KeyLock, WaiterGivesUpWhenItsContextEnds) {
  auto first = LockKeyContext(Context(), "config|A");
  ASSERT_TRUE(first.has_value());
  // Nobody requests a stop on this source, so only the 200 ms timeout can end the wait.
  std::stop_source src;
  auto start = std::chrono::steady_clock::now();
  auto second =
      LockKeyContext(Context(src.get_token()).WithTimeout(std::chrono::milliseconds(200)),
                     "config|A");
  EXPECT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(code::kDeadline));
  // The bound is 10 ms under the timeout; a waiter that failed at once, without waiting, would not
  // reach it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  (*first)();
  (*first)();  // a second call does nothing
  // The count must return to zero, so neither the released lock nor the waiter that gave up may
  // leave an entry behind.
  EXPECT_EQ(KeyLockEntries(), 0u);
  auto third = LockKeyContext(Context(), "config|A");
  ASSERT_TRUE(third.has_value());
  (*third)();
}

}  // namespace
}  // namespace qv::inst
