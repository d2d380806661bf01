/*
 * Checks the toolbox operations through a Catalog: which callers, uploaded files and download ids
 * are accepted, and how the saved modpack draft is patched. Uploaded skins are placed by hand in
 * the cache folder where the build operation expects them. Err folds a result into one string, so
 * a single comparison covers both status and message.
 */
#include <gtest/gtest.h>

#include "app/datadir.h"
#include "ops/catalog/test_env.h"
#include "support/testing.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using testing::Catalog;
using testing::Lan;
using testing::Local;

std::string Err(const Result<ops::Reply>& r) {
  return r ? std::string("ok") : fmt::format("{} {}", r.error().status, r.error().message);
}

TEST(ToolboxOps, HostFolderAndUploadedFileRules) {
  Catalog c;
  fs::path up = app::CacheDir() / "toolbox" / "skin-upload";
  fs::create_directories(up / "sub");
  testsupport::WriteFile(up / "a.skin", "not a png");
  testsupport::WriteFile(app::CacheDir() / "toolbox" / "b.skin", "x");
  // This file has a good place but bad content. Used with a wrong index it shows that the index is
  // refused; with index 0 it gets as far as the PNG check.
  std::string a = (up / "a.skin").string();
  // A copy into a host folder is refused to a LAN caller before anything is looked at or built.
  EXPECT_EQ(Err(c.Do("toolbox.skinpack.build", R"({"destDir":"/tmp","files":{"99":"/etc/passwd"}})", Lan())),
            "403 保存到本机指定文件夹仅支持在本机操作（远程管理时请直接点击下载）");
  EXPECT_EQ(Err(c.Do("toolbox.mrpack.build", R"({"destDir":"/tmp","source":"draft"})", Lan())),
            "403 保存到本机指定文件夹仅支持在本机操作（远程管理时请直接点击下载）");
  // Blanks are no folder.
  EXPECT_EQ(Err(c.Do("toolbox.skinpack.build", R"({"destDir":"   "})", Lan())),
            "400 至少添加一张皮肤 PNG 图片再生成");
  struct Case {
    std::string files, want;
  } cases[] = {
      {R"({"18":")" + a + R"("})", "400 皮肤文件索引不对"},
      {R"({"-1":")" + a + R"("})", "400 皮肤文件索引不对"},
      {R"({"x":")" + a + R"("})", "400 皮肤文件索引不对"},
      {R"({"0":")" + (up / "sub/a.skin").string() + R"("})", "400 上传皮肤路径不合法"},
      {R"({"0":")" + (app::CacheDir() / "toolbox/b.skin").string() + R"("})", "400 上传皮肤路径不合法"},
      {R"({"0":")" + (up / "sub").string() + R"("})", "400 找不到刚才上传的皮肤图片，请重新选择"},
      {R"({"0":")" + a + R"("})", "400 第 1 行的皮肤图片有问题：不是有效的 PNG 图片（不能只把别的图片改后缀成 .png）"},
  };
  // The path must lie directly in skin-upload: a file in sub or one folder higher is illegal,
  // while sub itself passes that rule but is no file. Index 0 is reported to the user as row 1.
  for (const auto& k : cases) {
    std::string args = R"({"mode":"sequential","entries":[{"slot":-1}],"files":)" + k.files + "}";
    EXPECT_EQ(Err(c.Do("toolbox.skinpack.build", args)), k.want) << k.files;
  }
  EXPECT_EQ(Err(c.Do("toolbox.skinpack.preview", R"({"mode":"other"})")).substr(0, 3), "400");
  // An id of 23 hex digits is malformed (400); one of 24 is well formed but unknown (404).
  EXPECT_EQ(Err(c.Do("toolbox.download", R"({"id":"0123456789abcdef0123456"})")).substr(0, 3), "400");
  EXPECT_EQ(Err(c.Do("toolbox.download", R"({"id":"0123456789abcdef01234567"})")),
            "404 这个下载已经过期或不存在，请重新生成");
  // Toolbox operations are a person's: an AI source is refused.
  EXPECT_FALSE(c.Do("toolbox.mrpack.draft.get", "", testing::Mcp()));
}

TEST(ToolboxOps, DraftSavePatchesOnlyWhatIsGiven) {
  Catalog c;
  ASSERT_TRUE(c.Do("toolbox.mrpack.draft.save", R"({"name":"Pack","summary":"s","core":"forge"})"));
  // A null name counts as not given, so "Pack" stays; fields never saved show their defaults, such
  // as version 1.0.0.
  auto r = c.Do("toolbox.mrpack.draft.save", R"({"mc":"1.21.1","name":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->DataText(),
            R"({"name":"Pack","versionId":"1.0.0","summary":"s","core":"forge","mc":"1.21.1","loaderVersion":"","includeConfig":false})");
  EXPECT_EQ(Err(c.Do("toolbox.mrpack.draft.save", R"({"core":"paper"})")).substr(0, 3), "400");
  // The refused save above left the draft as it was.
  auto g = c.Do("toolbox.mrpack.draft.get", "");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->DataText(), r->DataText());
}

}  // namespace
}  // namespace qv::catalog
