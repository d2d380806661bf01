// A server's add-on jars, its configuration files with backups and undo, and installs from a
// Modrinth fake on loopback (TLS, the real host names rerouted).
#include "base/json.h"
#include "ops/catalog/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "base/nlohmann.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/test_ca.h"
#include "atomicfile/serverfolder.h"
#include "ops/catalog/catalog_inst_fixture.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/zipfile.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using qv::testsupport::Sha1Hex;
using testing::Assistant;
using testing::ReadFile;

// Runs the add-on, configuration-file and Modrinth operations through the catalog and checks both
// the replies and the files left on disk. Jar builds the bytes of a small Fabric mod, Put places
// files, and the FilesTest fixture creates servers and runs operations that are expected to
// succeed or to fail. ModrinthTest adds a local HTTPS fake that stands in for the Modrinth hosts.
// Within a test the steps share one server folder, so many checks rely on what earlier steps left
// there.
std::string Jar(const std::string& id, const std::string& java = "") {
  nlohmann::json j = {{"schemaVersion", 1}, {"id", id}, {"version", "1.0"}, {"name", "Mod " + id}};
  if (!java.empty()) j["depends"] = {{"java", java}};
  // The mod id and the process id keep test processes that run side by side from writing the same
  // file.
  fs::path tmp = fs::temp_directory_path() / fmt::format("qv-jar-{}-{}.jar", id, ::getpid());
  testsupport::ZipBuilder().File("fabric.mod.json", j.dump()).Write(tmp);
  std::string bytes = ReadFile(tmp);
  fs::remove(tmp);
  return bytes;
}

void Put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before the next step. Binary mode keeps line ends as given.
  std::ofstream(p, std::ios::binary) << bytes;
}

class FilesTest : public testing::InstOpsTest {
 protected:
  // A server of that software; call before the manager is first used.
  fs::path Server(const std::string& name, const std::string& core) {
    auto dir = MakeServer(name);
    // Only the core is changed; the other fields MakeServer wrote stay, among them the game
    // version that the Modrinth checks look for.
    auto j = qv::ParseJsonOrDiscarded(ReadFile(dir / "instance.json"));
    j["core"] = core;
    std::ofstream(dir / "instance.json") << j.dump(2);
    return dir;
  }
  // For calls that should fail. An unexpected success is recorded as a test failure and gives a
  // default Error, so the test goes on without reading an error that is not there.
  Error Err(std::string_view op, const nlohmann::json& args) {
    auto r = Do(op, args.dump());
    EXPECT_FALSE(r) << op << " " << args.dump();
    return r ? Error() : r.error();
  }
  // The counterpart for calls that should succeed. On failure it records the message and returns
  // null JSON, so the comparisons after it fail as well.
  nlohmann::json Ok(std::string_view op, const nlohmann::json& args) {
    auto r = Do(op, args.dump());
    EXPECT_TRUE(r) << op << " " << args.dump() << ": " << (r ? "" : r.error().message);
    return r ? qv::ParseJsonOrDiscarded(r->DataText()) : nlohmann::json();
  }
};

TEST_F(FilesTest, ModsAreListedSwitchedAndTrashed) {
  // Three cases: a core without add-ons, a Fabric server with nothing installed, and one with a
  // mix of jars.
  Server("van", "vanilla");
  Server("empty", "fabric");
  auto dir = Server("A", "fabric");
  Put(dir / "mods" / "alpha.jar", Jar("alpha", ">=21"));
  Put(dir / "mods" / "beta.jar.disabled", Jar("beta"));
  Put(dir / "mods" / "broken.jar", "not a zip");
  Put(dir / "mods" / "notes.txt", "x");

  EXPECT_EQ(Err("instance.mods.list", {{"inst", "van"}}).message,
            "「van」是 vanilla 核心，没有模组或插件文件夹");
  EXPECT_EQ(
      Err("instance.mods.toggle", {{"inst", "van"}, {"file", "a.jar"}, {"enable", true}}).message,
      "「van」没有模组或插件文件夹");
  EXPECT_EQ(Err("instance.mods.delete", {{"inst", "van"}, {"file", "a.jar"}}).message,
            "「van」没有模组或插件文件夹");
  // A core that supports mods but has none gives an empty list, not an error as for vanilla.
  EXPECT_EQ(
      Ok("instance.mods.list", {{"inst", "empty"}}),
      (nlohmann::json{
          {"dir", "mods"}, {"count", 0}, {"disabled", 0}, {"mods", nlohmann::json::array()}}));

  auto all = Ok("instance.mods.list", {{"inst", "A"}});
  // The three are alpha, the disabled beta and the broken jar; notes.txt is not a jar and is not
  // counted.
  EXPECT_EQ(all["count"], 3);
  EXPECT_EQ(all["disabled"], 1);
  // Comes from alpha, which asks for Java ">=21"; the other jars state no Java version.
  EXPECT_EQ(all["needJava"], 21);
  ASSERT_EQ(all["mods"].size(), 3u);
  // Without a filter each mod has a short record. The loader shows up only in the filtered list
  // below.
  EXPECT_EQ(
      all["mods"][0],
      (nlohmann::json{
          {"file", "alpha.jar"}, {"id", "alpha"}, {"name", "Mod alpha"}, {"version", "1.0"}}));
  EXPECT_EQ(all["mods"][1]["disabled"], true);
  // A jar that cannot be read is still listed, with its error, so a person can find and remove it.
  EXPECT_TRUE(all["mods"][2].contains("err"));

  // The filter runs over file name, id and name joined by blanks; counts still cover all jars.
  auto q = Ok("instance.mods.list", {{"inst", "A"}, {"q", " TA.JAR.DISABLED BE "}});
  // Trimmed and without regard to case, the query is "ta.jar.disabled be". It matches across the
  // blank between the file name beta.jar.disabled and the id beta, so it proves that the fields
  // are joined.
  ASSERT_EQ(q["mods"].size(), 1u);
  EXPECT_EQ(q["mods"][0]["file"], "beta.jar.disabled");
  EXPECT_EQ(q["mods"][0]["loader"], "fabric");  // the full record
  EXPECT_EQ(q["count"], 3);
  EXPECT_EQ(q["needJava"], 21);

  EXPECT_EQ(Ok("instance.mods.toggle", {{"inst", "A"}, {"file", "alpha.jar"}, {"enable", false}}),
            (nlohmann::json{{"file", "alpha.jar.disabled"}}));
  EXPECT_TRUE(fs::exists(dir / "mods" / "alpha.jar.disabled"));
  // The jar is now called alpha.jar.disabled, yet the old name still finds it. Asking for the
  // state it already has renames nothing and says so in a note.
  EXPECT_EQ(Ok("instance.mods.toggle", {{"inst", "A"}, {"file", "alpha.jar"}, {"enable", false}}),
            (nlohmann::json{{"file", "alpha.jar.disabled"}, {"note", "本来就是这个状态"}}));

  // The jar extension may be in upper case, and enabling removes only the ".disabled" end, so the
  // name keeps its spelling.
  Put(dir / "mods" / "Gamma.JAR.disabled", Jar("gamma"));
  EXPECT_EQ(
      Ok("instance.mods.toggle", {{"inst", "A"}, {"file", "Gamma.JAR.disabled"}, {"enable", true}}),
      (nlohmann::json{{"file", "Gamma.JAR"}}));
  // The ".disabled" end has to be in lower case, a subfolder is not allowed, and other file types
  // are refused. These are malformed names and give 400; a well-formed name with no file behind it
  // gives 404 below.
  for (const char* bad : {"x.jar.DISABLED", "sub/x.jar", "x.zip"}) {
    auto e = Err("instance.mods.toggle", {{"inst", "A"}, {"file", bad}, {"enable", true}});
    EXPECT_EQ(e.status, 400) << bad;
    EXPECT_EQ(e.message, "file 应是 mods 文件夹里的 jar 文件名（如 xxx.jar 或 xxx.jar.disabled）");
  }
  EXPECT_EQ(
      Err("instance.mods.toggle", {{"inst", "A"}, {"file", "none.jar"}, {"enable", true}}).status,
      404);

  // With both forms present, enabling would have to overwrite one of them, so the call gives a
  // conflict and leaves the choice to a person.
  Put(dir / "mods" / "beta.jar", Jar("beta"));
  auto both = Err("instance.mods.toggle", {{"inst", "A"}, {"file", "beta.jar"}, {"enable", true}});
  EXPECT_EQ(both.status, 409);
  EXPECT_EQ(both.message, "beta.jar.disabled 和 beta.jar 都在，请先手动删掉一份");

  // An assistant's proposal confirmed after the jar was renamed by hand.
  auto prop =
      Do("instance.mods.toggle", R"({"inst":"A","file":"Gamma.JAR","enable":false})", Assistant());
  // An assistant's call only yields a proposal; the jar keeps its name until someone confirms.
  ASSERT_TRUE(prop && prop->proposal);
  EXPECT_EQ(prop->proposal->plan->summary, "禁用「A」的模组 Gamma.JAR（gamma 1.0）");
  EXPECT_TRUE(prop->proposal->plan->warning.empty());
  fs::rename(dir / "mods" / "Gamma.JAR", dir / "mods" / "Gamma.JAR.disabled");
  // The rename above already did what the proposal asked for, but the state it was based on has
  // changed. The confirmation is refused with 409 and does not act on a different file.
  auto stale =
      Cat().reg->ConfirmWith(Context(), prop->proposal->id, false, false, testing::Local());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 409);
  EXPECT_NE(stale.error().message.find("模组文件"), std::string::npos) << stale.error().message;

  auto del = Ok("instance.mods.delete", {{"inst", "A"}, {"file", "alpha.jar.disabled"}});
  // Deleting moves the jar into a folder inside the server folder, so it can still be brought back
  // by hand.
  EXPECT_EQ(del["movedTo"], ".quarvane/已删除/mods/alpha.jar.disabled");
  EXPECT_EQ(del["dir"], ".quarvane/已删除/mods");
  EXPECT_TRUE(fs::exists(dir / ".quarvane" / "已删除" / "mods" / "alpha.jar.disabled"));

  // From here the server is running: deleting is refused outright, while switching a jar is still
  // offered, with a warning.
  StartRunning("A");
  auto running = Err("instance.mods.delete", {{"inst", "A"}, {"file", "broken.jar"}});
  EXPECT_EQ(running.status, 400);
  EXPECT_TRUE(fs::exists(dir / "mods" / "broken.jar"));
  auto warn =
      Do("instance.mods.toggle", R"({"inst":"A","file":"broken.jar","enable":false})", Assistant());
  ASSERT_TRUE(warn && warn->proposal);
  EXPECT_EQ(warn->proposal->plan->warning,
            "服务器正在运行：重启后才生效；运行中 jar 被占用时改名会失败，可以先停服");
  StopAll();
}

TEST_F(FilesTest, ConfigFilesAreReadInsideTheRoots) {
  auto dir = Server("A", "forge");
  // The level name decides one of the roots: here it is survival/serverconfig, not
  // world/serverconfig.
  Put(dir / "server.properties", "level-name=survival\n");
  Put(dir / "config" / "a.toml", "one\ntwo\n");
  Put(dir / "survival" / "serverconfig" / "s.toml", "x=1\n");
  Put(dir / "plugins" / "Essentials" / "config.yml", "k: v\n");
  Put(dir / "config" / "noext", "plain");
  // The limit is 1024 * 1024 bytes. This file is exactly at it and can be read; the next one is a
  // single byte over and is refused.
  Put(dir / "config" / "big.json", std::string(1024 * 1024, 'a'));
  Put(dir / "config" / "bigger.json", std::string(1024 * 1024 + 1, 'a'));
  testsupport::TempDir outside;
  Put(outside.path() / "secret.toml", "s");
  // Two kinds of link are tried: this one leads to an existing folder outside the server, the next
  // one to a target that does not exist.
  fs::create_directory_symlink(outside.path(), dir / "config" / "out");
  fs::create_symlink(dir / "gone", dir / "config" / "dangling.toml");

  // Blanks, slashes and dots alone reduce to the top level, which lists the roots. There is no
  // defaultconfigs folder on this server, so it is missing from the list.
  EXPECT_EQ(Ok("instance.config.read", {{"inst", "A"}, {"path", " /./ "}})["roots"],
            (nlohmann::json{{{"path", "config"}, {"dir", true}},
                            {{"path", "survival/serverconfig"}, {"dir", true}},
                            {{"path", "plugins"}, {"dir", true}}}));

  // Shared by the cases that are wrong in form: a step up, an absolute path, a drive letter, and a
  // colon inside a name.
  const std::string kBadPath = "路径不对：要写相对服务器文件夹的路径，如 config/xxx.toml";
  struct Case {
    const char* path;
    std::string message;
  } cases[] = {
      {"../a.toml", kBadPath},
      {"/a.toml", kBadPath},
      {"C:/a.toml", kBadPath},
      {"config/a:b.toml", kBadPath},
      {"mods/a.toml",
       "只能读写 config、defaultconfigs、survival/serverconfig、plugins 下的配置文件"},
      {"plugins/x.yml",
       "plugins 下只能读写插件自己文件夹里的配置，如 plugins/Essentials/config.yml"},
      {"config/a.exe",
       "不是配置文件（只认 .toml .json .yml .cfg .properties .txt 等）：config/a.exe"},
      {"config/out/secret.toml", "路径不对：指到了服务器文件夹外面"},
      {"config/dangling.toml", "查不清这个路径实际指到哪里（可能是断掉的目录联接），没有读写"},
      {"config/bigger.json", "config/bigger.json 太大（1.0 MB），只读 1 MB 以内的配置文件"},
  };
  // Each refusal has its own wording, so the full message is compared to show which rule stopped
  // the path. The file that is one byte too big is reported as 1.0 MB because of rounding.
  for (const auto& c : cases) {
    auto e = Err("instance.config.read", {{"inst", "A"}, {"path", c.path}});
    EXPECT_EQ(e.status, 400) << c.path;
    EXPECT_EQ(e.message, c.message) << c.path;
  }
  EXPECT_EQ(Err("instance.config.read", {{"inst", "A"}, {"path", "config/none.toml"}}).message,
            "没有 config/none.toml");
  EXPECT_EQ(Ok("instance.config.read", {{"inst", "A"}, {"path", "config/big.json"}})["size"],
            1024 * 1024);
  // A file without an extension counts as a configuration file, while config/a.exe above does not.
  EXPECT_EQ(Ok("instance.config.read", {{"inst", "A"}, {"path", "config/noext"}})["content"],
            "plain");

  auto whole = Ok("instance.config.read", {{"inst", "A"}, {"path", "config/../config/a.toml"}});
  // The reply carries the cleaned path. The text has 8 bytes and counts as 3 lines, because the
  // empty piece after the last line end is a line too.
  EXPECT_EQ(whole, (nlohmann::json{{"path", "config/a.toml"},
                                   {"size", 8},
                                   {"totalLines", 3},
                                   {"start", 1},
                                   {"content", "one\ntwo\n"},
                                   {"more", false}}));
  auto win = Ok("instance.config.read",
                {{"inst", "A"}, {"path", "config/a.toml"}, {"start", 2}, {"lines", 1}});
  // A window of one line comes without its line end. There is more to read, since the empty third
  // line is still left.
  EXPECT_EQ(win["content"], "two");
  EXPECT_EQ(win["more"], true);
  auto past = Ok("instance.config.read", {{"inst", "A"}, {"path", "config/a.toml"}, {"start", 10}});
  EXPECT_EQ(past["content"], "");
  EXPECT_EQ(past["more"], false);

  auto plugin = Ok("instance.config.read", {{"inst", "A"}, {"path", "plugins/Essentials"}});
  // A folder as the path lists the files in it with their sizes; "k: v" and its line end make 5
  // bytes.
  EXPECT_EQ(plugin["files"],
            (nlohmann::json{{{"path", "plugins/Essentials/config.yml"}, {"size", 5}}}));
}

TEST_F(FilesTest, ConfigWritesKeepTheirFormAndUndo) {
  auto dir = Server("A", "neoforge");
  // Adds the server name and returns the raw result, since this test looks at refusals as well as
  // successes.
  auto write = [&](const nlohmann::json& a) {
    nlohmann::json args = a;
    args["inst"] = "A";
    return Do("instance.config.write", args.dump());
  };
  // A byte-order mark and CRLF stay, an added line gets CRLF too.
  Put(dir / "config" / "w.toml",
      "\xEF\xBB\xBF"
      "a = 1\r\nb = 2\r\n");
  ASSERT_TRUE(write(
      {{"path", "config/w.toml"}, {"edits", {{{"find", "a = 1"}, {"replace", "a = 5\nc = 3"}}}}}));
  // The edit was given with a plain line feed and without the byte-order mark, so both come from
  // the form of the old file.
  EXPECT_EQ(ReadFile(dir / "config" / "w.toml"),
            "\xEF\xBB\xBF"
            "a = 5\r\nc = 3\r\nb = 2\r\n");

  // GBK with an emoji is refused and the file stays.
  const std::string gbk = "name = \xC4\xE3\xBA\xC3\n";  // 你好 in GBK
  Put(dir / "config" / "g.cfg", gbk);
  auto emoji = write({{"path", "config/g.cfg"},
                      {"edits", {{{"find", "name"}, {"replace", "名字\xF0\x9F\x98\x80"}}}}});
  ASSERT_FALSE(emoji);
  EXPECT_EQ(emoji.error().message,
            "原文件是 GBK 编码，新内容里有 GBK 表示不了的字（如表情符号），写不进去");
  EXPECT_EQ(ReadFile(dir / "config" / "g.cfg"), gbk);
  ASSERT_TRUE(
      write({{"path", "config/g.cfg"}, {"edits", {{{"find", "name"}, {"replace", "名字"}}}}}));
  // The same edit without the emoji goes through, and the new word is stored as the GBK bytes C3
  // FB D7 D6, not as UTF-8.
  EXPECT_EQ(ReadFile(dir / "config" / "g.cfg"), "\xC3\xFB\xD7\xD6 = \xC4\xE3\xBA\xC3\n");

  // Placeholders of hidden data are not written back.
  auto token =
      write({{"path", "config/w.toml"}, {"mode", "replace"}, {"content", "t = \"<令牌>\"\n"}});
  ASSERT_FALSE(token);
  // The message has to name the placeholder, so the caller knows which part of the text to change.
  EXPECT_NE(token.error().message.find("（<令牌>）"), std::string::npos);
  // The same rule holds for an edit. The asterisks are not in the file yet, so they count as newly
  // added.
  auto masked = write({{"path", "config/w.toml"},
                       {"edits", {{{"find", "b = 2"}, {"replace", "b = 2\npassword = ***"}}}}});
  ASSERT_FALSE(masked);
  EXPECT_NE(masked.error().message.find("（***）"), std::string::npos);

  // Three writes, three undos byte for byte, the fourth has nothing left.
  std::vector<std::string> states;
  Put(dir / "config" / "u.json", "0");
  for (int i = 1; i <= 3; ++i) {
    // Taken before each write, so the list ends up as "0", "1", "2".
    states.push_back(ReadFile(dir / "config" / "u.json"));
    auto r =
        write({{"path", "config/u.json"}, {"mode", "replace"}, {"content", std::to_string(i)}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->data.contains("backup"));
  }
  // Goes backwards through that list: the first undo has to give "2", the last one "0". This works
  // only if each undo uses up its backup; otherwise the second undo would bring back "2" again.
  for (int i = 2; i >= 0; --i) {
    ASSERT_TRUE(write({{"path", "config/u.json"}, {"mode", "undo"}}));
    EXPECT_EQ(ReadFile(dir / "config" / "u.json"), states[i]);
  }
  auto none = write({{"path", "config/u.json"}, {"mode", "undo"}});
  ASSERT_FALSE(none);
  // Three writes made three backups and all are used up, so there is nothing to restore and the
  // call gives 404.
  EXPECT_EQ(none.error().status, 404);
  EXPECT_EQ(none.error().message, "config/u.json 没有 Quarvane 留下的备份，撤销不了");

  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(write(
        {{"path", "config/u.json"}, {"mode", "replace"}, {"content", "v" + std::to_string(i)}}));
  }
  // The series was empty after the undos, so 25 writes make 25 backups and the oldest 5 are
  // dropped.
  EXPECT_EQ(BackupsOf(*atomicfile::ServerFolder::Open(dir), "config/u.json").size(), 20u);

  // Reset backs up and deletes; undo brings it back.
  ASSERT_TRUE(write({{"path", "config/w.toml"}, {"mode", "reset"}}));
  EXPECT_FALSE(fs::exists(dir / "config" / "w.toml"));
  ASSERT_TRUE(write({{"path", "config/w.toml"}, {"mode", "undo"}}));
  // The writes with placeholders were refused, so this is still the text of the first edit, with
  // its byte-order mark and CRLF.
  EXPECT_EQ(ReadFile(dir / "config" / "w.toml"),
            "\xEF\xBB\xBF"
            "a = 5\r\nc = 3\r\nb = 2\r\n");

  // Two names that flatten alike keep their own series.
  Put(dir / "config" / "甲.toml", "jia");
  Put(dir / "config" / "乙.toml", "yi");
  ASSERT_TRUE(write({{"path", "config/甲.toml"}, {"mode", "replace"}, {"content", "jia2"}}));
  ASSERT_TRUE(write({{"path", "config/乙.toml"}, {"mode", "replace"}, {"content", "yi2"}}));
  ASSERT_TRUE(write({{"path", "config/甲.toml"}, {"mode", "undo"}}));
  EXPECT_EQ(ReadFile(dir / "config" / "甲.toml"), "jia");
  // One write made one backup, and it is used up. Were the two series mixed, this undo would
  // wrongly find the backup of the other file.
  EXPECT_FALSE(write({{"path", "config/甲.toml"}, {"mode", "undo"}}));
  ASSERT_TRUE(write({{"path", "config/乙.toml"}, {"mode", "undo"}}));
  EXPECT_EQ(ReadFile(dir / "config" / "乙.toml"), "yi");

  // A file that is there but cannot be read is left alone.
  fs::path sock = dir / "config" / "s.toml";
  // A Unix socket has an entry in the folder but cannot be opened as a file, not even by root, so
  // the case holds whichever user runs the test.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The address field is a short fixed array. Strictly less leaves room for the closing zero byte
  // that strcpy writes; a long temporary path stops the test here.
  ASSERT_LT(sock.string().size(), sizeof sa.sun_path);
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto locked = write({{"path", "config/s.toml"}, {"mode", "replace"}, {"content", "x"}});
  ::close(fd);
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().message.find("config/s.toml"), std::string::npos);
  // Closing the descriptor does not remove the entry, so its type still shows whether the write
  // replaced it.
  EXPECT_EQ(fs::symlink_status(sock).type(), fs::file_type::socket);

  // Replace creates a missing file in UTF-8 with LF and makes no backup.
  auto made =
      write({{"path", "defaultconfigs/new/n.toml"}, {"mode", "replace"}, {"content", "x\ny"}});
  // The folder defaultconfigs/new did not exist, so the write has to create the folders as well.
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->data.contains("backup"));
  EXPECT_EQ(ReadFile(dir / "defaultconfigs" / "new" / "n.toml"), "x\ny");
}

// Puts a local TLS server in place of the two Modrinth hosts. The member order matters: the
// certificate authority is declared first because the constructor uses it both for the server's
// certificate and for the variable that makes the program trust it.
class ModrinthTest : public FilesTest {
 protected:
  ModrinthTest()
      : fake_(ca_.Issue({"api.modrinth.com", "cdn.modrinth.com"})),
        trust_("QUARVANE_CA_FILE", ca_.CaPem().string()) {}
  void SetUp() override {
    FilesTest::SetUp();
    fake_.Start();
    // Set only here and held in an optional, because the address to connect to is taken from the
    // fake after it has started.
    route_.emplace("QUARVANE_CONNECT_TO",
                   fake_.ConnectTo({"api.modrinth.com", "cdn.modrinth.com"}));
  }
  // Serves the bytes under the download host and returns the matching entry for a version's file
  // list. Passing a sha1 overrides the true one, which imitates a damaged download.
  nlohmann::json File(const std::string& name, const std::string& bytes, bool primary,
                      std::string sha1 = "") {
    fake_.Route("GET", "/data/" + name,
                fakes::Reply{.body = bytes, .content_type = "application/java-archive"});
    return {{"url", "https://cdn.modrinth.com/data/" + name},
            {"filename", name},
            {"primary", primary},
            {"hashes", {{"sha1", sha1.empty() ? Sha1Hex(bytes) : sha1}}}};
  }
  fakes::TestCa ca_;
  fakes::FakeHttp fake_;
  fakes::ScopedEnv trust_;
  std::optional<fakes::ScopedEnv> route_;
};

TEST_F(ModrinthTest, SearchesAndInstallsVerifiedFiles) {
  Server("van", "vanilla");
  auto fab = Server("fab", "fabric");
  Server("pap", "paper");
  fake_.Route(
      "GET", "/v2/search",
      fakes::Reply::Json(
          R"({"hits":[{"project_id":"p1","slug":"s","title":"T","description":"d","downloads":7,"icon_url":"i","extra":1}]})"));
  auto hits = Ok("instance.resources.search", {{"inst", "fab"}, {"q", "sodium extra"}});
  // The "extra" field of the fake reply is gone, so only the known fields are passed on.
  EXPECT_EQ(
      hits,
      qv::ParseJsonOrDiscarded(
          R"({"type":"mod","hits":[{"project_id":"p1","slug":"s","title":"T","description":"d","downloads":7,"icon_url":"i"}]})"));
  Ok("instance.resources.search", {{"inst", "pap"}});
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Param("query"), "sodium extra");
  EXPECT_EQ(reqs[0].Param("facets"),
            R"([["project_type:mod"],["categories:fabric"],["versions:1.20.1"]])");
  EXPECT_EQ(reqs[0].Param("index"), "downloads");
  // Paper also accepts plugins made for Spigot and Bukkit, so these stand together in one group,
  // of which any may match. Unlike the Fabric search there is no game version filter.
  EXPECT_EQ(
      reqs[1].Param("facets"),
      R"([["project_type:plugin"],["categories:paper","categories:spigot","categories:bukkit"]])");
  // Vanilla is refused by both operations with the same words, before the project id matters.
  for (const char* op : {"instance.resources.search", "instance.resources.install"}) {
    auto e = Err(op, {{"inst", "van"}, {"projectId", "x"}});
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.message, "该核心不支持安装模组/插件");
  }

  std::string jar = Jar("good") + std::string(2048, '\0');
  // The primary file is placed second on purpose: taking simply the first file would install
  // extra.jar.
  fake_.Route("GET", "/v2/project/good/version",
              fakes::Reply::Json(
                  nlohmann::json::array(
                      {{{"name", "Good 2"},
                        {"files", {File("extra.jar", "x", false), File("good-2.jar", jar, true)}}}})
                      .dump()));
  EXPECT_EQ(Ok("instance.resources.install", {{"inst", "fab"}, {"projectId", "good"}}),
            (nlohmann::json{{"file", "mods/good-2.jar"}, {"version", "Good 2"}}));
  EXPECT_EQ(ReadFile(fab / "mods" / "good-2.jar"), jar);
  auto q = fake_.Requests().back();
  // The last request is for the primary jar, so nothing else was downloaded after it.
  EXPECT_EQ(q.path, "/data/good-2.jar");
  bool asked = false;
  for (const auto& r : fake_.Requests()) {
    if (r.path != "/v2/project/good/version") continue;
    asked = true;
    EXPECT_EQ(r.Param("loaders"), R"(["fabric"])");
    EXPECT_EQ(r.Param("game_versions"), R"(["1.20.1"])");
  }
  // Without this flag the loop would pass even if no version request had been made.
  EXPECT_TRUE(asked);
  // The same file again is kept; a person's own file of that name is not replaced.
  EXPECT_TRUE(Do("instance.resources.install", R"({"inst":"fab","projectId":"good"})"));
  Put(fab / "mods" / "good-2.jar", "my own build");
  auto own = Err("instance.resources.install", {{"inst", "fab"}, {"projectId", "good"}});
  EXPECT_EQ(own.status, 409);
  EXPECT_NE(own.message.find("mods/good-2.jar"), std::string::npos);
  EXPECT_EQ(ReadFile(fab / "mods" / "good-2.jar"), "my own build");

  fake_.Route(
      "GET", "/v2/project/bad/version",
      fakes::Reply::Json(
          nlohmann::json::array(
              {{{"name", "Bad"}, {"files", {File("bad.jar", jar, true, std::string(40, 'a'))}}}})
              .dump()));
  // The bytes arrive whole, but forty letters "a" are not their SHA-1. The install fails as a
  // download error and leaves no file in the mods folder.
  auto bad = Err("instance.resources.install", {{"inst", "fab"}, {"projectId", "bad"}});
  EXPECT_EQ(bad.status, 502);
  EXPECT_TRUE(bad.message.starts_with("下载失败: ")) << bad.message;
  EXPECT_FALSE(fs::exists(fab / "mods" / "bad.jar"));

  fake_.Route(
      "GET", "/v2/project/dots/version",
      fakes::Reply::Json(
          nlohmann::json::array(
              {{{"name", "Dots"},
                {"files", {{{"url", "https://cdn.modrinth.com/x"}, {"filename", "a/.."}}}}}})
              .dump()));
  // The name ends in "..", which is no usable file name, so the install is refused and the message
  // names the version.
  auto dots = Err("instance.resources.install", {{"inst", "fab"}, {"projectId", "dots"}});
  EXPECT_EQ(dots.status, 502);
  EXPECT_NE(dots.message.find("Dots"), std::string::npos);

  // An empty version list is a valid answer and gets its own message, unlike the next case, where
  // the fake has no route and the lookup itself fails.
  fake_.Route("GET", "/v2/project/none/version", fakes::Reply::Json("[]"));
  EXPECT_EQ(Err("instance.resources.install", {{"inst", "fab"}, {"projectId", "none"}}).message,
            "该资源没有兼容 1.20.1 的版本");
  auto unknown = Err("instance.resources.install", {{"inst", "fab"}, {"projectId", "nope"}});
  EXPECT_EQ(unknown.status, 502);
  EXPECT_TRUE(unknown.message.starts_with("获取版本信息失败: ")) << unknown.message;
  EXPECT_EQ(Err("instance.resources.install", {{"inst", "fab"}}).message, "缺少项目 ID");
}

}  // namespace
}  // namespace qv::catalog
