// The count and size limits of the two extractions, on archives that declare 200,001 entries
// and more than 8 GiB without holding them. Apart from the other tests because opening an
// archive of 200,001 entries takes seconds.
#include <gtest/gtest.h>

#include "modpack/modpack.h"
#include "support/files.h"
#include "support/zipfile.h"

namespace qv::modpack {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(ModpackExtract, LimitsOfCountAndSizeHoldBeforeTheSinkSeesAnything) {
  TempDir dir("modpack-limits");
  // 200,000 files under "a" are exactly the count limit, and "b/one" is the one too many. Choosing
  // the folders decides which side of the limit a case falls on.
  testsupport::RawZip many;
  for (int i = 0; i < 200'000; ++i) many.Add("a/f" + std::to_string(i), 1);
  many.Add("b/one", 1);
  fs::path many_zip = many.Write(dir / "many.zip", /*share_local=*/true);

  testsupport::RawZip big;
  // Four times 2^31 is 8,589,934,592 bytes, exactly kMaxExtractBytes, so the single byte of
  // "b/one" exceeds it.
  for (int i = 0; i < 4; ++i) big.Add("a/big" + std::to_string(i), 1u << 31);
  big.Add("b/one", 1);
  fs::path big_zip = big.Write(dir / "big.zip");

  int calls = 0;
  // Refusing the first file keeps the run short and gives an error that differs from those of the
  // limits.
  Sink stop_at_first = [&](const std::string&, EntryStream&) -> Status {
    ++calls;
    return Fail(Error(499, "stop"));
  };
  struct C {
    fs::path zip;
    std::vector<std::string> dirs;
    std::string server_root;
    std::string overrides_err, server_err;
  };
  // An empty expected error means the limits let the archive through and the sink's "stop" comes
  // back. The server root "" takes in both folders, as {"a", "b"} does for the overrides. One byte
  // over the limit still prints as 8.0 GB, because the size is rounded to one decimal.
  std::vector<C> cases = {
      {many_zip, {"a"}, "a", "", ""},
      {many_zip,
       {"a", "b"},
       "",
       "整合包的覆盖文件有 200001 个，超过了一次能导入的上限（200000 个）",
       "压缩包里有 200001 个文件，超过了一次能导入的上限（200000 个）"},
      {big_zip, {"a"}, "a", "", ""},
      {big_zip,
       {"a", "b"},
       "",
       "整合包的覆盖文件解开后有 8.0 GB，超过了一次能导入的上限（8 GB）",
       "压缩包解开后有 8.0 GB，超过了一次能导入的上限（8 GB）"},
  };
  for (const C& c : cases) {
    SCOPED_TRACE(c.zip.filename().string() + " " + std::to_string(c.dirs.size()));
    calls = 0;
    Pack p{.format = "mrpack", .zip_path = c.zip, .override_dirs = c.dirs};
    auto st = ExtractOverrides(p, dir.path(), stop_at_first);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, c.overrides_err.empty() ? "stop" : c.overrides_err);
    EXPECT_EQ(calls, c.overrides_err.empty() ? 1 : 0);

    calls = 0;
    Pack s{.format = "server", .zip_path = c.zip, .root = c.server_root};
    Extracted ex = ExtractServer(&s, stop_at_first);
    ASSERT_TRUE(ex.err.has_value());
    EXPECT_EQ(ex.err->message, c.server_err.empty() ? "stop" : c.server_err);
    // Zero in every case: the sink either refused its first file or was never called.
    EXPECT_EQ(ex.count, 0);
    EXPECT_EQ(calls, c.server_err.empty() ? 1 : 0);
  }
}

}  // namespace
}  // namespace qv::modpack
