/*
 * Builds small archives and folders in a temporary directory, opens them through OpenZip and
 * OpenFolder, and checks what is listed and which code and detail a refusal carries. CodeOf
 * flattens an open result to one string, so that a table row or a one-line check can state the
 * expected outcome. The folder test keeps one opened source and puts its lookups, size limit and
 * fingerprint to it, then reopens the tree to see what changes. The last test covers the free
 * helpers that work on bytes, sizes and paths.
 */
#include "worldimport/source.h"

#include <gtest/gtest.h>
#include <zip.h>

#include "support/testing.h"
#include "support/zipfile.h"

namespace fs = std::filesystem;
using namespace qv::testsupport;
using namespace qv::worldimport;

namespace {

// Gives "ok", "code|detail" for a source refusal, or "plain:" and the message for any other error,
// so a system failure cannot pass for a refusal.
std::string CodeOf(const qv::Result<std::unique_ptr<Source>>& r) {
  if (r) return "ok";
  auto se = SourceErrOf(r.error());
  return se ? se->code + "|" + se->detail : "plain:" + r.error().message;
}

TEST(Source, ArchiveRefusals) {
  TempDir t;
  struct Case {
    std::string name;
    ZipBuilder zip;
    std::string want;  // code|detail
  };
  // Two names that differ only in case are refused when their contents differ ("a" and "b") but
  // accepted when both hold "a". The backslash case opens because the separators are not a reason
  // for refusal.
  std::vector<Case> cases = {
      {"climbing", ZipBuilder().File("../level.dat", "x"),
       "bad-path|\"../level.dat\"：带 . 或 .. 或空段"},
      {"drive", ZipBuilder().File("C:/x", "x"), "bad-path|\"C:/x\"：带盘符或冒号"},
      {"rooted", ZipBuilder().File("/x", "x"), "bad-path|\"/x\"：绝对路径"},
      {"device", ZipBuilder().File("a/CON/b", "x"),
       "bad-path|\"a/CON/b\"：「CON」在 Windows 上不能当名字"},
      {"case differs", ZipBuilder().File("World/level.dat", "a").File("world/level.dat", "b"),
       "case-collision|World/level.dat / world/level.dat"},
      {"same twice", ZipBuilder().File("World/level.dat", "a").File("world/level.dat", "a"), "ok"},
      {"file and folder", ZipBuilder().File("data", "a").File("data/x.dat", "b"),
       "file-dir-conflict|data"},
      {"link", ZipBuilder().Symlink("world/l", "/etc"), "special-entry|world/l"},
      {"backslashes", ZipBuilder().File("maps\\world\\level.dat", "x"), "ok"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = c.zip.Write(t / (c.name + ".zip"));
    auto src = OpenZip(qv::Context(), p);
    EXPECT_EQ(CodeOf(src), c.want);
  }
  // Encrypted members refuse the whole archive, as "archive" kind.
  fs::path enc = t / "enc.zip";
  {
    // Written with libzip directly to set the encryption. The buffer is read only at zip_close and
    // the last argument 0 leaves it with the caller, so data must live until then.
    int err = 0;
    zip_t* za = zip_open(enc.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    std::string data = "secret";
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    auto idx = zip_file_add(za, "world/level.dat", s, 0);
    ASSERT_EQ(zip_file_set_encryption(za, idx, ZIP_EM_TRAD_PKWARE, "pw"), 0);
    ASSERT_EQ(zip_close(za), 0);
  }
  auto e = OpenZip(qv::Context(), enc);
  ASSERT_FALSE(e);
  EXPECT_EQ(SourceErrOf(e.error())->code, "encrypted");
  EXPECT_EQ(SourceErrOf(e.error())->kind, "archive");
  // Not a ZIP at all.
  WriteFile(t / "junk.zip", "not a zip at all, just text");
  auto j = OpenZip(qv::Context(), t / "junk.zip");
  ASSERT_FALSE(j);
  EXPECT_EQ(SourceErrOf(j.error())->code, "zip-broken");
}

TEST(Source, FolderListsWithoutFollowing) {
  TempDir t;
  fs::path root = t / "src";
  WriteFile(root / "world" / "level.dat", "L");
  WriteFile(root / "world" / "region" / "r.0.0.mca", "R0");
  // Needs a file system that tells "region" from "Region"; both folders then exist and fold to one
  // name.
  WriteFile(root / "world" / "Region" / "r.1.0.mca", "R1");
  WriteFile(root / "world2" / "level.dat", "L2");
  WriteFile(root / "aux.txt", "bad name");
  WriteFile(t / "outside" / "secret.txt", "s");
  fs::create_directory_symlink(t / "outside", root / "world" / "link");
  auto src = OpenFolder(qv::Context(), root);
  ASSERT_TRUE(src) << src.error().message;
  auto& s = **src;
  EXPECT_EQ(s.Links(), std::vector<std::string>{"world/link"});
  EXPECT_EQ(s.Bad(), std::vector<std::string>{"aux.txt"});
  // Three files under world and one under world2; the link and the badly named aux.txt are
  // reported apart and not counted.
  EXPECT_EQ(s.Files().size(), 4u);
  ASSERT_NE(s.Find("WORLD/LEVEL.DAT"), nullptr);
  EXPECT_EQ(s.Find("WORLD/LEVEL.DAT")->rel, "world/level.dat");
  EXPECT_EQ(s.Under("world").size(), 3u);  // not world2
  EXPECT_TRUE(s.IsDir(""));
  EXPECT_TRUE(s.IsDir("WORLD/region"));
  auto [files, dirs] = s.Children("world");
  EXPECT_EQ(files, std::vector<std::string>{"level.dat"});
  // "region" and "Region" count once, and the link is not a folder here.
  EXPECT_EQ(dirs.size(), 1u);
  auto small = s.ReadSmall(*s.Find("world/region/r.0.0.mca"), 2);
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "R0");
  // The limit is inclusive: the two bytes of "R0" pass with 2 and fail with 1.
  EXPECT_EQ(s.ReadSmall(*s.Find("world/region/r.0.0.mca"), 1).error().message, "文件太大");

  // The fingerprint is stable over a reopen and follows a file's time.
  std::string fp = Fingerprint(s.Files());
  auto again = OpenFolder(qv::Context(), root);
  EXPECT_EQ(Fingerprint((*again)->Files()), fp);
  // Five hours is far beyond any timestamp granularity, so the test needs no sleep to see a new
  // time.
  fs::last_write_time(root / "world" / "level.dat",
                      fs::file_time_type::clock::now() - std::chrono::hours(5));
  auto changed = OpenFolder(qv::Context(), root);
  EXPECT_NE(Fingerprint((*changed)->Files()), fp);

  EXPECT_EQ(CodeOf(OpenFolder(qv::Context(), root / "world" / "level.dat")), "not-dir|");
  EXPECT_EQ(CodeOf(OpenFolder(qv::Context(), t / "nope")), "not-found|不存在");
  // 65 segments are too deep; 64 are fine.
  fs::path deep = t / "deep";
  std::string rel;
  for (int i = 0; i < 65; ++i) rel += (i ? "/" : "") + std::string("d");
  WriteFile(deep / rel, "x");
  EXPECT_EQ(CodeOf(OpenFolder(qv::Context(), deep)), "too-deep|" + rel);
  fs::path ok = t / "ok";
  // Dropping the last two characters removes one "/d": 129 characters with 65 segments become 127
  // with 64. The file name itself counts as a segment.
  WriteFile(ok / rel.substr(0, rel.size() - 2), "x");
  EXPECT_EQ(CodeOf(OpenFolder(qv::Context(), ok)), "ok");
  // A cancelled context is never a finding.
  std::stop_source stop;
  // The stop is requested before the open, so the outcome does not depend on timing.
  stop.request_stop();
  auto c = OpenFolder(qv::Context(stop.get_token()), root);
  ASSERT_FALSE(c);
  EXPECT_FALSE(SourceErrOf(c.error()));
}

TEST(Source, SniffAndHelpers) {
  TempDir t;
  struct Case {
    std::string bytes, want;
  };
  // The nbt bytes carry an explicit length because a string built from a plain literal ends at the
  // first NUL and would keep only one byte here.
  for (const auto& c : std::vector<Case>{{"PK\x03\x04rest", "zip"},
                                         {"PK\x07\x08", "zip-split"},
                                         {"Rar!\x1a\x07\x00", "rar"},
                                         {"7z\xbc\xaf\x27\x1c", "7z"},
                                         {"\x1f\x8b\x08", "gzip"},
                                         {std::string("\x0a\x00\x00", 3), "nbt"},
                                         {"", ""}}) {
    WriteFile(t / "f", c.bytes);
    EXPECT_EQ(Sniff(t / "f").value(), c.want) << c.want;
  }
  EXPECT_EQ(FmtBytes(0), "0 KB");
  // A single byte shows as 1 KB, so only an empty size reads as 0. The unit changes exactly at
  // 1048576; one byte less is still 1024 KB.
  EXPECT_EQ(FmtBytes(1), "1 KB");
  EXPECT_EQ(FmtBytes(1048575), "1024 KB");
  EXPECT_EQ(FmtBytes(1048576), "1 MB");
  EXPECT_EQ(FmtBytes(1073741824), "1.0 GB");
  EXPECT_EQ(FmtBytes(1610612736), "1.5 GB");
  EXPECT_TRUE(SameOrInside(t.path(), t.path()));
  EXPECT_TRUE(SameOrInside(t / "a", t.path()));
  EXPECT_FALSE(SameOrInside(t.path(), t / "a"));
  // "ab" begins with "a" as text but is its sibling, so the comparison has to go by whole path
  // components.
  EXPECT_FALSE(SameOrInside(t / "ab", t / "a"));
  // The folder is matched in folded form, while the rest keeps the spelling of the first argument.
  EXPECT_EQ(RelRest("world/region/r.mca", "WORLD"), "region/r.mca");
  EXPECT_EQ(RelRest("world", "world"), "");
}

}  // namespace
