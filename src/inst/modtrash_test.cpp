// The mod trash on real folders, links included.
#include "inst/modtrash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include "support/testing.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;

namespace fs = std::filesystem;

class ModTrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qv-inst-trash-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dir_ = root_ / "servers" / "s";
    fs::create_directories(dir_ / "mods");
    fs::create_directories(dir_ / "plugins");
    Settings s;
    s.name = "s";
    s.core = "fabric";
    s.mc = "1.20.1";
    s.launch_target = "jar:server.jar";
    s.created_at = std::chrono::system_clock::now();
    std::ofstream(dir_ / "instance.json") << EncodeSettings(s);
    ManagerOptions o;
    o.roots = std::vector<std::string>{(root_ / "servers").string()};
    o.instance_dirs = std::vector<std::string>{};
    o.data_dir = root_ / "data";
    o.bus = &bus_;
    mgr_ = std::make_unique<Manager>(o);
  }
  void TearDown() override {
    mgr_.reset();
    fs::remove_all(root_);
  }
  void Put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  fs::path Trash(std::string_view kind) {
    return dir_ / ".quarvane" / "已删除" / std::string(kind);
  }

  fs::path root_, dir_;
  events::Bus bus_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ModTrashTest, NumberedNamesKeepTheSuffixAsWritten) {
  Put(Trash("mods") / "example.jar", "first");
  Put(Trash("mods") / "example (2).jar", "second");
  Put(dir_ / "mods" / "example.jar", "third");
  auto r = TrashMod(*mgr_, "s", "mods", "example.jar");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, ".quarvane/已删除/mods/example (3).jar");
  EXPECT_EQ(ReadFile(Trash("mods") / "example (3).jar"), "third");
  EXPECT_EQ(ReadFile(Trash("mods") / "example.jar"), "first");
  EXPECT_FALSE(fs::exists(dir_ / "mods" / "example.jar"));

  // A first delete makes the folder; a numbered disabled jar keeps its own letter case.
  Put(dir_ / "plugins" / "Example.JAR.disabled", "a");
  ASSERT_EQ(*TrashMod(*mgr_, "s", "plugins", "Example.JAR.disabled"),
            ".quarvane/已删除/plugins/Example.JAR.disabled");
  Put(dir_ / "plugins" / "Example.JAR.disabled", "b");
  ASSERT_EQ(*TrashMod(*mgr_, "s", "plugins", "Example.JAR.disabled"),
            ".quarvane/已删除/plugins/Example (2).JAR.disabled");
  // The hold is given back.
  EXPECT_EQ(mgr_->WorldBusy("s"), "");
}

TEST_F(ModTrashTest, RefusalsLeaveTheFileWhereItWas) {
  Put(dir_ / "mods" / "x.jar", "x");
  Put(root_ / "x.jar", "outside");
  Put(dir_ / "mods" / "config.yml", "c");
  const std::string name_msg = "文件名不对：要的是 mods 文件夹里的一个文件名";
  struct Case {
    std::string folder, file, message;
  } cases[] = {
      {"config", "x.jar", "只能删除 mods 或 plugins 文件夹里的文件"},
      {"../mods", "x.jar", "只能删除 mods 或 plugins 文件夹里的文件"},
      {"mods", "../x.jar", name_msg},
      {"mods", "sub\\x.jar", name_msg},
      {"mods", "a:x.jar", name_msg},
      {"mods", "", name_msg},
      {"mods", " x.jar", name_msg},
      {"mods", "x.jar.", name_msg},
      {"mods", "..", name_msg},
      {"mods", "NUL.jar", name_msg},
      {"mods", "config.yml", "只能删除 .jar 文件（停用的是 .jar.disabled）"},
      {"mods", "gone.jar", "mods 文件夹里没有 gone.jar（可能已经删掉或改了名，刷新看看）"},
  };
  for (auto& c : cases) {
    auto r = TrashMod(*mgr_, "s", c.folder, c.file);
    ASSERT_FALSE(r) << c.folder << "/" << c.file;
    EXPECT_EQ(r.error().message, c.message) << c.folder << "/" << c.file;
  }
  EXPECT_TRUE(fs::exists(dir_ / "mods" / "x.jar"));
  EXPECT_EQ(ReadFile(root_ / "x.jar"), "outside");

  // A running server keeps its files, and no hold is taken.
  auto inst = *mgr_->Get("s");
  {
    std::lock_guard l(inst->proc_mu);
    inst->state = "running";
  }
  auto running = TrashMod(*mgr_, "s", "mods", "x.jar");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message,
            "先停止服务器再删除：运行中这些文件被服务器占着，删了也要重启才算数");
  EXPECT_EQ(mgr_->WorldBusy("s"), "");
  {
    std::lock_guard l(inst->proc_mu);
    inst->state = "";
  }
  // Other world work holding the server refuses at once.
  auto other = mgr_->BeginWorldChangeInstance(inst, "还原备份");
  ASSERT_TRUE(other);
  auto held = TrashMod(*mgr_, "s", "mods", "x.jar");
  ASSERT_FALSE(held);
  (*other)();
  EXPECT_TRUE(fs::exists(dir_ / "mods" / "x.jar"));
  EXPECT_FALSE(TrashMod(*mgr_, "nobody", "mods", "x.jar"));
}

TEST_F(ModTrashTest, LinksNeverLeadOutside) {
  // A link is not a file of the server: a link to a jar or to a folder, whatever its name, goes
  // itself, and what it leads to stays; nothing lands in the trash.
  Put(root_ / "x.jar", "outside");
  Put(root_ / "folder" / "in.jar", "inside the folder");
  fs::create_symlink(root_ / "x.jar", dir_ / "mods" / "link.jar");
  fs::create_directory_symlink(root_ / "folder", dir_ / "mods" / "x");
  for (const char* file : {"link.jar", "x"}) {
    auto r = TrashMod(*mgr_, "s", "mods", file);
    ASSERT_TRUE(r) << file << ": " << r.error().message;
    EXPECT_EQ(*r, "") << file;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "mods" / file))) << file;
  }
  EXPECT_EQ(ReadFile(root_ / "x.jar"), "outside");
  EXPECT_EQ(ReadFile(root_ / "folder" / "in.jar"), "inside the folder");
  EXPECT_FALSE(fs::exists(Trash("mods")));
  EXPECT_EQ(mgr_->WorldBusy("s"), "");

  // A plugins folder that is a link to a folder outside.
  fs::remove_all(dir_ / "plugins");
  Put(root_ / "elsewhere" / "p.jar", "p");
  fs::create_directory_symlink(root_ / "elsewhere", dir_ / "plugins");
  auto r = TrashMod(*mgr_, "s", "plugins", "p.jar");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "「plugins」是指向服务器文件夹外面的链接，没有经过它读取");
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "p.jar"));

  // A .quarvane folder that is a link outside: the trash would lie outside.
  Put(dir_ / "mods" / "m.jar", "m");
  fs::create_directories(root_ / "qv-out");
  fs::create_directory_symlink(root_ / "qv-out", dir_ / ".quarvane");
  r = TrashMod(*mgr_, "s", "mods", "m.jar");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "「.quarvane」是指向服务器文件夹外面的链接，没有经过它写入任何文件");
  EXPECT_TRUE(fs::exists(dir_ / "mods" / "m.jar"));
  EXPECT_TRUE(fs::is_empty(root_ / "qv-out"));

  // A dangling .quarvane link leads out just the same: nothing is made where it points.
  fs::remove(dir_ / ".quarvane");
  fs::create_directory_symlink(root_ / "missing", dir_ / ".quarvane");
  r = TrashMod(*mgr_, "s", "mods", "m.jar");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "「.quarvane」是指向服务器文件夹外面的链接，没有经过它写入任何文件");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_TRUE(fs::exists(dir_ / "mods" / "m.jar"));
}

}  // namespace
}  // namespace qv::inst
