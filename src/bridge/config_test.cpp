/*
 * Runs the settings functions against files in temporary folders and checks both the returned
 * values and the bytes left on disk. EnsureConfig takes its two port tests as arguments, so most
 * cases pass lambdas and the chosen port is predictable; nullptr for `can_bind` selects the
 * built-in test that really listens. Files are seeded with WriteFileAtomic and read back through
 * ReadWholeFile, LoadProps or ReadConfig, so a repair is judged by what it wrote.
 */
#include "bridge/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge/props.h"
#include "support/files.h"

namespace qv::bridge {
namespace {
namespace fs = std::filesystem;

// A config folder that is a link out of the server folder: the bridge's settings are neither
// read from nor written to where it leads.
TEST(BridgeConfig, AConfigFolderLeadingOutIsNeitherReadNorWritten) {
  testsupport::TempDir dir;
  const fs::path server = dir.path() / "server", outside = dir.path() / "elsewhere";
  fs::create_directories(server);
  fs::create_directories(outside / "quarvane");
  // The file has to exist behind the link: with nothing there, the calls below could fail merely
  // because it is missing.
  ASSERT_TRUE(WriteFileAtomic(outside / "quarvane" / "voicebridge.properties", "token=theirs\n"));
  fs::create_directory_symlink(outside, server / "config");
  auto e = EnsureConfig(server, std::nullopt, nullptr, [](int) { return true; });
  ASSERT_FALSE(e);
  // The wording is checked so that some other failure, such as a missing file, cannot pass for the
  // refusal of the link.
  EXPECT_NE(e.error().message.find("指向服务器文件夹外面的链接"), std::string::npos)
      << e.error().message;
  EXPECT_FALSE(ReadConfig(server));
  EXPECT_FALSE(SetExclude(server, "x"));
  auto left = ReadWholeFile(outside / "quarvane" / "voicebridge.properties");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, "token=theirs\n");
}

TEST(BridgeConfig, NewFileHasExactlyTheTenLinesAndIsStable) {
  testsupport::TempDir dir;
  auto e = EnsureConfig(dir.path(), std::nullopt, nullptr, [](int) { return true; });
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(e->changed);
  auto bytes = *ReadWholeFile(ConfigPath(dir.path()));
  auto props = ParseProps(bytes);
  ASSERT_EQ(props.lines.size(), 10u);
  EXPECT_FALSE(props.bom);
  EXPECT_EQ(bytes.substr(0, 3), "# Q");
  // Ten of each for ten lines: every line ends in CRLF, the last one included.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 10);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\r'), 10);
  // Positions are compared as well as values, so reordering the written keys fails here.
  EXPECT_EQ(props.lines[4], "enabled=true");
  EXPECT_EQ(props.lines[5], "port=24470");
  EXPECT_EQ(props.lines[7], "exclude=");
  EXPECT_EQ(props.lines[8], "selftest=false");
  EXPECT_EQ(props.lines[9], "bypass_group_isolation=true");
  EXPECT_EQ(e->config.token.size(), 32u);
  EXPECT_EQ(e->config.Problem(), "");
  struct stat before {};
  ::stat(ConfigPath(dir.path()).c_str(), &before);
  // A second run must find nothing to repair. Equal bytes also show that the token was kept and
  // not generated anew.
  auto again = EnsureConfig(dir.path(), std::nullopt, nullptr, [](int) { return true; });
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(*ReadWholeFile(ConfigPath(dir.path())), bytes);
}

TEST(BridgeConfig, RepairsAnExistingFileAndPicksFreePorts) {
  testsupport::TempDir dir;
  // Each setting here needs a repair: disabled, port 80, a token of 5 characters. The comment line
  // and the key `other` must survive. Neither lambda below rejects 80, so it is EnsureConfig's own
  // port rule that replaces it.
  ASSERT_TRUE(WriteFileAtomic(ConfigPath(dir.path()),
                              "# mine\nenabled=false\nport=80\ntoken=short\nother=1\n"));
  // 24470 is claimed by another server, 24471 cannot be bound.
  auto e = EnsureConfig(
      dir.path(), std::string("Steve"), [](int p) { return p == 24470; },
      [](int p) { return p != 24471; });
  ASSERT_TRUE(e) << e.error().message;
  // 24470 falls to `in_use`, 24471 to `can_bind`, and 24472 is the first to pass both.
  EXPECT_EQ(e->config.port, 24472);
  EXPECT_TRUE(e->config.enabled);
  EXPECT_EQ(e->config.token.size(), 32u);
  auto p = *LoadProps(ConfigPath(dir.path()));
  EXPECT_EQ(p.lines[0], "# mine");
  EXPECT_EQ(p.Get("other"), "1");
  EXPECT_EQ(p.Get("exclude"), "Steve");
  EXPECT_FALSE(p.Get("selftest"));  // only new files get the two extra keys
  EXPECT_FALSE(p.Get("bypass_group_isolation"));
  // A missing key reads as the default, true, although the file has no such line.
  EXPECT_TRUE(e->config.bypass);

  // An empty port reads as the default and stays unless claimed.
  ASSERT_TRUE(WriteFileAtomic(
      ConfigPath(dir.path()),
      "enabled=true\nport=\ntoken=0123456789abcdef\nbypass_group_isolation= Off\n"));
  // The value " Off" has a leading space and a capital letter and still reads as false.
  auto c = ReadConfig(dir.path());
  EXPECT_EQ(c->port, 24470);
  EXPECT_FALSE(c->bypass);
  // The token has exactly 16 characters, the shortest length that is kept, so this file needs no
  // change.
  auto kept = EnsureConfig(dir.path(), std::nullopt, nullptr, nullptr);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->changed);

  // The default bind test really listens: a port held by someone else is skipped.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(24470);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding fails when another process already has the port; `held` is then false and the check
  // below is skipped.
  bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  testsupport::TempDir other;
  // The socket stays open until this call returns, otherwise 24470 would be free again.
  auto chosen = EnsureConfig(other.path(), std::nullopt, nullptr, nullptr);
  ::close(fd);
  ASSERT_TRUE(chosen);
  if (held) {
    EXPECT_NE(chosen->config.port, 24470);
  }
}

TEST(BridgeConfig, UnreadableFileIsNeverReplaced) {
  testsupport::TempDir dir;
  // A folder where the file should be: it exists but cannot be read as a file.
  fs::create_directories(ConfigPath(dir.path()));
  auto e = EnsureConfig(dir.path(), std::nullopt, nullptr, nullptr);
  ASSERT_FALSE(e);
  EXPECT_TRUE(fs::is_directory(ConfigPath(dir.path())));
  // With no file to edit, SetExclude fails instead of creating one.
  EXPECT_FALSE(SetExclude(dir.path() / "nothing", "a"));
}

TEST(BridgeConfig, ExcludeLists) {
  // Full-width and ASCII separators may be mixed. STEVE repeats Steve in another letter case, so
  // the first spelling stays.
  EXPECT_EQ(*NormalizeExclude("Steve，alex; STEVE  Bob"), "Steve,alex,Bob");
  EXPECT_EQ(*NormalizeExclude(""), "");
  // 37 is one character more than a UUID's 36.
  EXPECT_EQ(NormalizeExclude(std::string(37, 'a')).error().message,
            "「" + std::string(37, 'a') + "」太长了：玩家名最多 16 个字符，UUID 36 个");
  EXPECT_EQ(NormalizeExclude("a=b").error().message, "「a=b」里有不能用的字符 '='");
  std::string many;
  // Each name has 14 characters, within the limit for one name, and all differ, so only the total
  // length can be refused.
  for (int i = 0; i < 40; ++i) many += fmt::format("player{:03d}xxxxx,", i);
  EXPECT_EQ(NormalizeExclude(many).error().message, "排除名单太长了");
  // The separators here are a full-width semicolon, a tab and the ideographic space U+3000.
  EXPECT_EQ(ExcludeNames("a；b\tc\u3000d"), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace qv::bridge
