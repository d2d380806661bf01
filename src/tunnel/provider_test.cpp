/*
 * Checks how frpc is found, fetched and unpacked, using gzip archives that are built on the spot
 * and served by a local fake web server. The fixture issues a certificate for the download hosts,
 * points connections to the fake through environment variables, and puts the runtimes and cache
 * folders below the test's own folder. A test registers replies, takes a provider from ProviderOf,
 * and compares the result of EnsureFrpc with what lies on disk and what was requested. The
 * unpacking and the search for frpc in a folder are also called directly, without the server.
 */
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <random>

#include "dl/fetch.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/test_ca.h"
#include "support/digest.h"
#include "tunnel/test_util.h"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;
using qv::testsupport::Sha256Hex;
using testing::ReadFile;
using testing::WriteFile;

// For a directory the content is ignored: WriteTarGz gives it size 0 and writes no data.
struct Entry {
  std::string path, content;
  bool dir = false;
};

// Paths go into the archive exactly as given, so a test can also write names such as ../x.txt. The
// return type has to stay void because ASSERT_EQ returns from the function it stands in.
void WriteTarGz(const fs::path& file, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.path.c_str());
    archive_entry_set_filetype(en, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, e.dir ? 0755 : 0644);
    // The header goes out before the data, so this size must equal the number of bytes written
    // below.
    archive_entry_set_size(en, e.dir ? 0 : static_cast<la_int64_t>(e.content.size()));
    archive_write_header(a, en);
    if (!e.dir) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  // Closing writes the end of the archive, so the file is complete only after this.
  archive_write_close(a);
  archive_write_free(a);
}

// A fixed seed gives the same bytes on each run. They hardly compress, so the gzip file stays
// about as large as its content, which FlatExtraction needs when it cuts an archive by size.
std::string Random(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Sorted because directory_iterator promises no order. A folder that cannot be opened gives an
// empty list, not an exception.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ProviderTest : public testing::TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    // The same five hosts stand in the certificate and in the redirect below; a host added for a
    // new test belongs in both.
    fake_ = std::make_unique<fakes::FakeHttp>(ca_.Issue(
        {"github.com", "ghfast.top", "gh-proxy.com", "api.openfrp.net", "of-mirror.example.com"}));
    fake_->Start();
    connect_ = std::make_unique<fakes::ScopedEnv>(
        "QUARVANE_CONNECT_TO", fake_->ConnectTo({"github.com", "ghfast.top", "gh-proxy.com",
                                                 "api.openfrp.net", "of-mirror.example.com"}));
    ca_env_ = std::make_unique<fakes::ScopedEnv>("QUARVANE_CA_FILE", ca_.CaPem().string());
    env_.runtimes_dir = dir_ / "runtimes";
    env_.cache_dir = dir_ / "cache";
    env_.arch = "amd64";
    // Just the two addresses are still empty here, so Filled takes them from the environment or
    // the defaults.
    env_ = env_.Filled();
  }
  void TearDown() override {
    fake_.reset();
    TunnelTest::TearDown();
  }
  // The frp release archive, served by the first mirror; its digest published by the release.
  std::string ServeFrpRelease(const std::string& published_digest = "") {
    // The archive stays at this path, and WrongDigestPlacesNothing copies it from there into the
    // cache.
    fs::path tgz = dir_ / "frp.tar.gz";
    WriteTarGz(tgz, {{"frp_0.61.1_linux_amd64", "", true},
                     {"frp_0.61.1_linux_amd64/frpc", Random(1200 * 1024, 1)},
                     {"frp_0.61.1_linux_amd64/frps", "server"},
                     {"frp_0.61.1_linux_amd64/frpc.toml", "serverAddr = \"127.0.0.1\"\n"},
                     {"frp_0.61.1_linux_amd64/LICENSE", "license"}});
    std::string bytes = ReadFile(tgz);
    // An empty argument publishes the true digest; any other text is published as it is, so that
    // an intact archive fails the check.
    std::string digest = published_digest.empty() ? Sha256Hex(bytes) : published_digest;
    // The first line names the file of another platform, so the digest has to be picked by file
    // name and not by position.
    fake_->Route("GET", "/fatedier/frp/releases/download/v0.61.1/frp_sha256_checksums.txt",
                 fakes::Reply::Text(std::string(64, '0') + "  frp_0.61.1_windows_amd64.zip\n" +
                                    digest + "  frp_0.61.1_linux_amd64.tar.gz\n"));
    // Only the end of the path is compared, because a mirror may put its own prefix before it. The
    // handler outlives this function and therefore holds its own copy of the bytes.
    fake_->Handle("GET", "/*", [bytes](const fakes::Request& r) {
      if (r.path.ends_with("/frp_0.61.1_linux_amd64.tar.gz")) return fakes::Reply{.body = bytes};
      return fakes::Reply{.status = 404};
    });
    return bytes;
  }

  fakes::TestCa ca_;
  std::unique_ptr<fakes::FakeHttp> fake_;
  std::unique_ptr<fakes::ScopedEnv> connect_, ca_env_;
  ProviderEnv env_;
  procutil::Console console_;
};

TEST_F(ProviderTest, StandardFrpIsDownloadedCheckedAndUnpacked) {
  ServeFrpRelease();
  // The archive has an entry of this name too. The text must still be "mine" afterwards, while the
  // three other files are added beside it.
  WriteFile(FrpcFolder(kCustom) / "frpc.toml", "mine");
  auto p = ProviderOf(kCustom, env_);
  auto exe = p->EnsureFrpc(console_);
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_EQ(*exe, FrpcFolder(kCustom) / "frpc");
  EXPECT_EQ(Names(FrpcFolder(kCustom)),
            (std::vector<std::string>{"LICENSE", "frpc", "frpc.toml", "frps"}));
  EXPECT_EQ(ReadFile(FrpcFolder(kCustom) / "frpc.toml"), "mine");
  struct stat st {};
  ASSERT_EQ(::stat(exe->c_str(), &st), 0);
  // The archive entry carries 0644, so the execute bits come from the code that places the file.
  EXPECT_EQ(st.st_mode & 0777, 0755);
  EXPECT_EQ(console_.Lines(), std::vector<std::string>{"[Quarvane] 下载标准版 frp 客户端 ..."});
  // The digest came from the release host itself, the archive through the first mirror.
  for (const auto& r : fake_->Requests()) {
    if (r.path.ends_with("frp_sha256_checksums.txt")) {
      EXPECT_EQ(r.Header("Host"), "github.com");
    }
    if (r.path.ends_with(".tar.gz")) {
      EXPECT_EQ(r.Header("Host"), "ghfast.top");
    }
  }
  // Present now: found without a request.
  size_t before = fake_->Requests().size();
  ASSERT_TRUE(p->EnsureFrpc(console_));
  EXPECT_EQ(fake_->Requests().size(), before);
}

TEST_F(ProviderTest, WrongDigestPlacesNothing) {
  // The published text has the length of a SHA-256 digest in hex; just its value differs from the
  // archive's.
  ServeFrpRelease(std::string(64, 'a'));
  // A cached archive is checked too.
  fs::create_directories(dir_ / "cache" / "frpc");
  fs::copy_file(dir_ / "frp.tar.gz", dir_ / "cache" / "frpc" / "frp_0.61.1_linux_amd64.tar.gz");
  auto exe = ProviderOf(kCustom, env_)->EnsureFrpc(console_);
  ASSERT_FALSE(exe);
  EXPECT_TRUE(exe.error().message.starts_with("下载 frp 客户端失败（可手动将 frpc 放入 " +
                                              FrpcFolder(kCustom).string() + "）: "))
      << exe.error().message;
  // This holds whether the folder is empty or was never created, since Names gives an empty list
  // for both.
  EXPECT_TRUE(Names(FrpcFolder(kCustom)).empty());
}

TEST_F(ProviderTest, OpenFrpBuildFromHttpsSourcesOnly) {
  fs::path tgz = dir_ / "of.tar.gz";
  WriteTarGz(tgz, {{"frpc_linux_amd64", Random(1100 * 1024, 2)}});
  std::string bytes = ReadFile(tgz);
  // The version arrives with a blank and a slash on each side and must become 0.54.0-of.1. The
  // usable source ends in a slash, yet the path served below has a single one before the version.
  fake_->Route("GET", "/commonQuery/get",
               fakes::Reply::Json(R"({"data":{"latest_full":" /0.54.0-of.1/ ","source":[
                 {"label":"plain","value":"http://of-mirror.example.com/client"},
                 {"label":"tls","value":"https://of-mirror.example.com/client/"}]}})"));
  fake_->Route("GET", "/client/0.54.0-of.1/frpc_linux_amd64.tar.gz", fakes::Reply{.body = bytes});
  auto p = ProviderOf(kOpenFrp, env_);
  auto exe = p->EnsureFrpc(console_);
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_EQ(*exe, FrpcFolder(kOpenFrp) / "frpc_linux_amd64");
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "frpc" / "openfrp-frpc-0.54.0-of.1-linux_amd64.tar.gz"));

  // With frpc still in place, EnsureFrpc would return it without asking for the metadata again.
  fs::remove_all(FrpcFolder(kOpenFrp));
  struct Bad {
    std::string meta, message;
  };
  // In turn: sources that are all plain http, https without a host, a version with a blank in it,
  // a version of dots alone, and neither version nor source.
  std::vector<Bad> bad = {
      {R"({"data":{"latest_full":"1.0","source":[{"value":"http://a.example.com"},{"value":"http://b.example.com/"}]}})",
       "OpenFrp 给的下载地址都不是 https 的，不下载：http://a.example.com、http://b.example.com"},
      {R"({"data":{"latest_full":"1.0","source":[{"value":"https:///nohost"}]}})",
       "OpenFrp 给的下载地址都不是 https 的，不下载：https:///nohost"},
      {R"({"data":{"latest_full":"0.61 1","source":[{"value":"https://x.example.com"}]}})",
       "OpenFrp 给的客户端版本 \"0.61 1\" 里有不认识的字符，不下载"},
      {R"({"data":{"latest_full":"...","source":[{"value":"https://x.example.com"}]}})",
       "OpenFrp 给的客户端版本 \"...\" 里有不认识的字符，不下载"},
      {R"({"data":{"latest_full":"","source":[]}})", "OpenFrp 客户端源信息为空"},
  };
  for (const auto& b : bad) {
    fake_->Route("GET", "/commonQuery/get", fakes::Reply::Json(b.meta));
    auto r = p->EnsureFrpc(console_);
    ASSERT_FALSE(r) << b.meta;
    EXPECT_EQ(r.error().message, b.message);
  }
}

TEST_F(ProviderTest, FlatExtraction) {
  fs::path tgz = dir_ / "x.tar.gz";
  // frpc and FRPC count as one name, and the later entry wins. ../x.txt is reduced to x.txt, while
  // c/.., a..b and the directory place nothing.
  WriteTarGz(tgz, {{"a/frpc", "first"},
                   {"b/FRPC", "second"},
                   {"../x.txt", "x"},
                   {"c/..", "dots"},
                   {"a..b", "dots"},
                   {"d/", "", true}});
  fs::path out = dir_ / "out";
  auto placed = ExtractFlat(tgz, out);
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(*placed, (std::vector<std::string>{"FRPC", "x.txt"}));
  EXPECT_EQ(ReadFile(out / "FRPC"), "second");

  // A failure while reading the third entry leaves the folder as it was.
  fs::path cut = dir_ / "cut.tar.gz";
  WriteTarGz(cut, {{"one", "1"}, {"two", "2"}, {"three", Random(2 << 20, 3)}});
  // The third entry takes about 2 MiB even when compressed, so removing 1 MiB ends the file inside
  // it, after the first two entries.
  fs::resize_file(cut, fs::file_size(cut) - (1 << 20));
  fs::path keep = dir_ / "keep";
  WriteFile(keep / "frpc.toml", "mine");
  auto failed = ExtractFlat(cut, keep);
  ASSERT_FALSE(failed);
  EXPECT_EQ(Names(keep), std::vector<std::string>{"frpc.toml"});
  EXPECT_EQ(ReadFile(keep / "frpc.toml"), "mine");
}

TEST(FindExe, NamesThatLookLikeFrpc) {
  fs::path d = fs::temp_directory_path() / ("qv-findexe-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d / "frpc");  // a folder is never frpc
  WriteFile(d / "frpc.toml", "");
  WriteFile(d / "frpc_0.61.1.tar.gz", "");
  WriteFile(d / "readme-frpc.txt", "");
  WriteFile(d / "frpc_linux_amd64.part", "");
  // Finding nothing is a success with an empty path, not an error.
  EXPECT_EQ(*FindExe(d, "amd64"), fs::path());
  // This name matches by the loosest rule, which ignores case. The exact name added next must win
  // over it.
  WriteFile(d / "FRPC-0.52", "");
  EXPECT_EQ(*FindExe(d, "amd64"), d / "FRPC-0.52");
  WriteFile(d / "frpc_linux_amd64", "");
  EXPECT_EQ(*FindExe(d, "amd64"), d / "frpc_linux_amd64");
  fs::remove_all(d);
}

}  // namespace
}  // namespace qv::tunnel
