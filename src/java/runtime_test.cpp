/*
 * Drives Ensure and Resolve end to end against local HTTP fakes of the three download sources,
 * with runtime archives built in memory and a shell script standing in for bin/java. One set of
 * fakes serves the whole suite; SetUp gives each test an empty data folder and closes the sources'
 * entry routes, and a test then opens those it needs. The sources are tried in a fixed order, so a
 * test of a later one leaves the earlier ones failing. Log lines and the joined error text show
 * which source was reached and why it was left.
 */
#include "java/runtime.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "app/config.h"
#include "app/datadir.h"
#include "app/trust.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/mojang_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "java/scan.h"
#include "platform/process.h"
#include "support/digest.h"

namespace qv::java {
namespace {

namespace fs = std::filesystem;
using qv::testsupport::Sha256Hex;
using fakes::FakeHttp;
using fakes::Reply;

constexpr std::string_view kRuntimeIndex =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";

// Prints to stderr, as java -version does, and ignores its arguments, so it runs the same under
// the extra options ProbeJava passes. The probe takes the quoted 21.0.5 from the first line, and
// RuntimeMajor turns that into 21.
const char* kJavaScript =
    "#!/bin/sh\n"
    "echo 'openjdk version \"21.0.5\" 2024-10-15 LTS' >&2\n"
    "echo 'OpenJDK Runtime Environment Temurin-21.0.5+11 (build 21.0.5+11-LTS)' >&2\n"
    "echo 'OpenJDK 64-Bit Server VM Temurin-21.0.5+11 (build 21.0.5+11-LTS, mixed mode)' >&2\n";

// One archive member. The defaults describe a plain file with mode 0644, so a name and data are
// enough for one; data is written only for regular files and link only for symbolic links.
struct Entry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  int perm = 0644;
  std::string link;
};

// A tar.gz built in memory; real runtime archives are well over the 10 MiB download floor, so
// the fake one carries an incompressible padding file.
std::string MakeTarGz(const std::vector<Entry>& entries) {
  // Filled block by block by the write callback below, and complete only once archive_write_close
  // has run.
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* c, const void* buf, size_t n) -> la_ssize_t {
        // The lambda captures nothing, so that it converts to a C callback; the output string
        // arrives through the client data pointer. Returning n reports the whole block as taken.
        static_cast<std::string*>(c)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(en, e.link.c_str());
    // A tar header carries the size ahead of the data, so it has to be set before the header is
    // written. Folders and links have no body and get 0.
    archive_entry_set_size(en, e.type == AE_IFREG ? la_int64_t(e.data.size()) : 0);
    archive_write_header(a, en);
    if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Flushes the end of the tar and of the gzip stream through the callback; without it the archive
  // would be cut short.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Built on the first call and shared by the tests. The fixed seed gives the same bytes on each
// run.
const std::string& Padding() {
  static const std::string padding = [] {
    std::mt19937_64 rng(42);
    std::string s(10 * 1024 * 1024 + 4096, '\0');
    // The bound keeps each 8-byte copy inside the string. The size, 10489856, is a multiple of 8,
    // so no tail is left as zeros.
    for (size_t i = 0; i + 8 <= s.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&s[i], &v, 8);
    }
    return s;
  }();
  return padding;
}

// Everything lies under one top folder, which unpacking drops: bin/java below it ends up as
// java-21/bin/java. The link's target is relative to lib and stays inside the runtime.
std::vector<Entry> GoodRuntime() {
  const std::string top = "jdk-21.0.5+11-jre/";
  // Modes open to all, as some archives carry them: what is unpacked is the user's alone.
  return {{top, "", AE_IFDIR, 0755},
          {top + "bin/java", kJavaScript, AE_IFREG, 0777},
          {top + "release", "JAVA_VERSION=\"21.0.5\"\n", AE_IFREG, 0666},
          {top + "lib/padding.bin", Padding()},
          {top + "lib/legal", "", AE_IFLNK, 0777, "padding.bin"}};
}

// The three sources' fakes, shared by the suite; each test puts the routes back.
struct World {
  World()
      : mojang(ca),
        tuna(ca.Issue({"mirrors.tuna.tsinghua.edu.cn"})),
        adoptium(ca.Issue({"api.adoptium.net"})) {
    tuna.Start();
    adoptium.Start();
    connect = mojang.ConnectTo() + "," + tuna.ConnectTo({"mirrors.tuna.tsinghua.edu.cn"}) + "," +
              adoptium.ConnectTo({"api.adoptium.net"});
  }
  // Declared first because members are built in this order and the fakes below need it for their
  // certificates.
  fakes::TestCa ca;
  fakes::MojangFake mojang;
  FakeHttp tuna, adoptium;
  std::string connect;
};

class RuntimeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = new World(); }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qv-rt-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Set before app::Init, so that the program's folders are laid out under this test's root.
    env_data_.emplace("QUARVANE_DATA_DIR", root_.string());
    ASSERT_TRUE(app::Init());
    // The Java list is held in process-wide state; cleared here, it is read again from this test's
    // own data folder instead of carrying over from the test before.
    ResetCacheForTest();
    dl::Tuning quick;
    // Several cases fail on purpose, and the normal pause between download rounds would only slow
    // them.
    quick.round_wait = std::chrono::milliseconds(10);
    SetFetchTuningForTest(quick);
    adoptium_.Route("GET", "/v3/assets/latest/*", Reply::Json("[]"));
    // The exact path is put back beside the wildcard, because AdoptiumAsksJdkWhenJreHasNoTarball
    // gives this very path its own replies. The mirror's listing below is reset for the same
    // reason.
    adoptium_.Route("GET", "/v3/assets/latest/21/hotspot", Reply::Json("[]"));
    tuna_.Route("GET", "/*", Reply::Text("not found", 404));
    tuna_.Route("GET", "/Adoptium/21/jre/" + Arch() + "/linux/", Reply::Text("not found", 404));
    for (FakeHttp* f : {&mojang_.Official(), &mojang_.Mirror()}) {
      f->Route("GET", std::string(kRuntimeIndex), Reply::Text("not found", 404));
    }
    // Request counts start from zero, which the checks for "no request was made" rely on.
    for (FakeHttp* f : {&mojang_.Official(), &mojang_.Mirror(), &tuna_, &adoptium_}) {
      f->ClearRequests();
    }
    env_connect_.emplace("QUARVANE_CONNECT_TO", world_->connect);
    env_ca_.emplace("QUARVANE_CA_FILE", ca_.CaPem().string());
  }
  void TearDown() override {
    // The tuning outlives the fixture, so the defaults are restored here.
    SetFetchTuningForTest({});
    ResetCacheForTest();
    fs::remove_all(root_);
  }

  // The mirror's listing page, the archive and its published digest.
  void ServeOnTuna(const std::string& archive, const std::string& sha256) {
    const std::string dir = "/Adoptium/21/jre/" + Arch() + "/linux/";
    const std::string name = "OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz";
    // Lists an older build, the wanted one and its digest file. Only the wanted archive gets a
    // route below, so picking 21.0.4_7 or the .sha256.txt link would not install.
    tuna_.Route("GET", dir,
                Reply::Text("<html><a href=\"OpenJDK21U-jre_x64_linux_hotspot_21.0.4_7.tar.gz\">"
                            "old</a><a href=\"" +
                            name + "\">new</a><a href=\"" + name + ".sha256.txt\">sum</a></html>"));
    tuna_.Route("GET", dir + name, Reply{.body = archive, .content_type = "application/gzip"});
    // The usual checksum line: the digest, two spaces, then the file name, so the reader has to
    // take the first field alone.
    tuna_.Route("GET", dir + name + ".sha256.txt", Reply::Text(sha256 + "  " + name + "\n"));
  }

  // Returns a copy made under the lock, so a test can inspect it while the logger may still be
  // called.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  LogFn Logger() {
    // Captures the fixture, so the callback must not be called after the test has ended.
    return [this](std::string_view l) {
      std::lock_guard lock(mu_);
      logs_.emplace_back(l);
    };
  }

  static inline World* world_ = nullptr;
  // These references bind when a test object is constructed, which comes after SetUpTestSuite has
  // created the world.
  fakes::TestCa& ca_ = world_->ca;
  fakes::MojangFake& mojang_ = world_->mojang;
  FakeHttp& tuna_ = world_->tuna;
  FakeHttp& adoptium_ = world_->adoptium;
  fs::path root_;
  std::optional<fakes::ScopedEnv> env_data_, env_connect_, env_ca_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  Context ctx_;
};

TEST_F(RuntimeTest, EnsureInstallsFromMirrorAndRuns) {
  std::string archive = MakeTarGz(GoodRuntime());
  ServeOnTuna(archive, Sha256Hex(archive));
  auto exe = Ensure(ctx_, 21, Logger(), nullptr);
  ASSERT_TRUE(exe) << exe.error().message;
  EXPECT_EQ(*exe, app::RuntimesDir() / "java-21/bin/java");
  EXPECT_FALSE(fs::exists(app::RuntimesDir() / "java-21.incomplete"));
  EXPECT_TRUE(fs::is_symlink(app::RuntimesDir() / "java-21/lib/legal"));
  // The archive carried modes 0777 and 0666; this passes only if unpacking took away what other
  // users could write.
  auto trusted = app::CheckJavaHome("Java", *exe, "");
  EXPECT_TRUE(trusted) << trusted.error().message;
  EXPECT_TRUE(IsInstalled(21));
  ASSERT_EQ(Installed().size(), 1u);
  EXPECT_EQ(Installed()[0].major, 21);

  platform::SpawnOptions opt;
  opt.args = {exe->string(), "-version"};
  // The script writes its version to stderr, which would otherwise be missing from the output
  // searched below.
  opt.stderr_mode = platform::ErrMode::kMerge;
  auto run = platform::Run(opt, ctx_);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.Ok());
  EXPECT_NE(run->output.find("openjdk version \"21.0.5\""), std::string::npos);
  EXPECT_EQ(ProbeJava(*exe)->major, 21);

  auto logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "需要 Java 21，开始下载便携式运行时（不影响系统环境）");
  EXPECT_EQ(logs[1], "从清华镜像下载 OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz");

  // Installed: no log line, no request.
  tuna_.ClearRequests();
  ASSERT_TRUE(Ensure(ctx_, 21, Logger(), nullptr));
  EXPECT_EQ(Logs().size(), 2u);
  EXPECT_TRUE(tuna_.Requests().empty());

  // The scan never lists a portable runtime, and Resolve prefers nothing else here.
  auto resolved = Resolve(ctx_, 21, Logger(), nullptr);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, *exe);
}

TEST_F(RuntimeTest, ClimbingEntryAndBadDigestAreRefused) {
  // Each case is served by the mirror alone. The other two sources fail on SetUp's replies, so the
  // final message has to hold one line per source.
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    bool wrong_digest;
    std::string want;
  } cases[] = {
      {"climbing entry",
       [] {
         auto e = GoodRuntime();
         e.push_back({"../x", "boom"});
         return e;
       }(),
       false, "zip 内含非法路径: ../x"},
      {"link out of the folder",
       [] {
         auto e = GoodRuntime();
         // From lib, the first ".." reaches the runtime's own folder and the other three climb out
         // of it.
         e.push_back({"jdk-21.0.5+11-jre/lib/out", "", AE_IFLNK, 0777, "../../../../etc"});
         return e;
       }(),
       false, "zip 内含非法路径: jdk-21.0.5+11-jre/lib/out"},
      {"digest mismatch", GoodRuntime(), true, "哈希校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case serves different bytes under the same file name, so nothing downloaded for the
    // case before may be reused.
    fs::remove_all(app::CacheDir() / "java");
    std::string archive = MakeTarGz(c.entries);
    // Sixty-four hex digits have the form of a SHA-256 digest, so this case fails on the
    // comparison and not on a missing value.
    ServeOnTuna(archive, c.wrong_digest ? std::string(64, 'a') : Sha256Hex(archive));
    auto exe = Ensure(ctx_, 21, Logger(), nullptr);
    ASSERT_FALSE(exe);
    const std::string& msg = exe.error().message;
    EXPECT_TRUE(msg.starts_with("Java 21 全部下载源均失败: 清华镜像: ")) << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << msg;
    EXPECT_NE(msg.find("\nAdoptium: "), std::string::npos) << msg;
    EXPECT_NE(msg.find("\nMojang 运行时: "), std::string::npos) << msg;
    EXPECT_FALSE(fs::exists(app::RuntimesDir() / "java-21/bin/java"));
    // Where "../x" would land from the unpacking folder, and the data folder beside it: not a
    // shared place such as the system's temporary folder, where a file "x" may well exist.
    EXPECT_FALSE(fs::exists(app::RuntimesDir() / "x") && c.name == "climbing entry");
    EXPECT_FALSE(fs::exists(root_ / "x") && c.name == "climbing entry");
    // The marker stays after a failed install, and while it is there the runtime counts as not
    // installed.
    EXPECT_TRUE(fs::exists(app::RuntimesDir() / "java-21.incomplete"));
    EXPECT_FALSE(IsInstalled(21));
    EXPECT_TRUE(Installed().empty());
  }
}

TEST_F(RuntimeTest, MissingPublishedDigestIsRefused) {
  std::string archive = MakeTarGz(GoodRuntime());
  ServeOnTuna(archive, Sha256Hex(archive));
  // Comes after ServeOnTuna, so that it replaces the digest route set there while the listing and
  // archive stay available.
  tuna_.Route("GET",
              "/Adoptium/21/jre/" + Arch() +
                  "/linux/OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz.sha256.txt",
              Reply::Text("not here", 404));
  auto exe = Ensure(ctx_, 21, Logger(), nullptr);
  ASSERT_FALSE(exe);
  EXPECT_NE(exe.error().message.find("没有给出校验值"), std::string::npos) << exe.error().message;
  // No request for the archive shows that the digest is asked for first and that nothing is
  // downloaded without one.
  EXPECT_EQ(tuna_.Count("GET", "/Adoptium/21/jre/" + Arch() +
                                   "/linux/OpenJDK21U-jre_x64_linux_hotspot_21.0.5_11.tar.gz"),
            0u);
}

TEST_F(RuntimeTest, ResolvePrefersScannedJavaOfExactMajor) {
  // Outside the runtimes folder, as a Java installed on the machine would be.
  fs::path stub = root_ / "sys/bin/java";
  fs::create_directories(stub.parent_path());
  std::ofstream(stub) << "#!/bin/sh\necho 'openjdk version \"17.0.9\" 2023-10-17' >&2\n";
  ::chmod(stub.c_str(), 0755);
  // Runs the stub to learn its version and puts it in the list as 17.0.9, major 17.
  ASSERT_TRUE(AddManual(stub.string()));
  auto r = Resolve(ctx_, 17, Logger(), nullptr);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, stub);
  EXPECT_EQ(Logs().back(), "使用本机已安装的 Java 17（17.0.9）: " + stub.string());
  // A deleted Java is skipped; a higher major is never taken for a lower one.
  fs::remove(stub);
  std::string archive = MakeTarGz(GoodRuntime());
  ServeOnTuna(archive, Sha256Hex(archive));
  EXPECT_FALSE(Resolve(ctx_, 17, Logger(), nullptr));  // the mirror only has 21
}

TEST_F(RuntimeTest, AdoptiumAsksJdkWhenJreHasNoTarball) {
  std::string archive = MakeTarGz(GoodRuntime());
  const std::string name = "OpenJDK21U-jdk_x64_linux_hotspot_21.0.5_11.tar.gz";
  auto item = [](const std::string& n, const std::string& checksum) {
    return nlohmann::json::array({{{"binary",
                                    {{"package",
                                      {{"link", "https://api.adoptium.net/dl/" + n},
                                       {"checksum", checksum},
                                       {"name", n}}}}}}})
        .dump();
  };
  const std::string base = "/v3/assets/latest/21/hotspot";
  // A handler, since the reply depends on the query. The JRE request finds only a zip, which
  // forces the second request for a JDK, and a request without os=linux gets an empty list.
  adoptium_.Handle("GET", base, [item, archive, name](const fakes::Request& r) {
    if (r.Param("image_type") == "jre") return Reply::Json(item("OpenJDK21U-jre.zip", "ab"));
    if (r.Param("os") != "linux") return Reply::Json("[]");
    return Reply::Json(item(name, Sha256Hex(archive)));
  });
  adoptium_.Route("GET", "/dl/" + name, Reply{.body = archive, .content_type = "application/gzip"});
  auto exe = Ensure(ctx_, 21, Logger(), nullptr);
  ASSERT_TRUE(exe) << exe.error().message;
  auto logs = Logs();
  EXPECT_EQ(logs.back(), "从 Adoptium 官方源下载 " + name);
  // The first log line announces the download; the second tells why the mirror was passed over,
  // here because its listing answers 404.
  EXPECT_TRUE(logs[1].starts_with("清华 TUNA 镜像不可用（")) << logs[1];

  // An item whose checksum is missing is refused, not installed unchecked.
  fs::remove_all(app::RuntimesDir());
  // Replaces the handler, so each query now gets the tar.gz item with an empty checksum. The
  // runtimes folder was removed first, or Ensure would return the Java already installed.
  adoptium_.Route("GET", base, Reply::Json(item(name, "")));
  auto refused = Ensure(ctx_, 21, Logger(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("Adoptium: Adoptium 的 " + name + " 没有给出校验值"),
            std::string::npos)
      << refused.error().message;
}

TEST_F(RuntimeTest, MojangRuntimeFileByFile) {
  const std::string java = kJavaScript, lib = "library bytes";
  auto file = [](const std::string& bytes, bool exec) {
    // Objects are addressed by their SHA-1, so the URL built here matches the routes registered
    // below for the same bytes.
    std::string sha = fakes::Sha1Hex(bytes);
    return nlohmann::json{{"type", "file"},
                          {"executable", exec},
                          {"downloads",
                           {{"raw",
                             {{"url", "https://piston-data.mojang.com/v1/objects/" + sha},
                              {"sha1", sha},
                              {"size", bytes.size()}}}}}};
  };
  mojang_.Official().Route("GET", "/v1/objects/" + fakes::Sha1Hex(java), Reply::Text(java));
  mojang_.Official().Route("GET", "/v1/objects/" + fakes::Sha1Hex(lib), Reply::Text(lib));
  // The component is chosen by the major of its version name: 21.0.3 selects delta, while gamma
  // with 17.0.8 has no manifest route and could not install. The platform key uses Mojang's own
  // name for the architecture, linux-arm64 for aarch64.
  nlohmann::json index = {
      {"windows-x64", nlohmann::json::object()},
      {Arch() == "aarch64" ? "linux-arm64" : "linux",
       {{"java-runtime-gamma",
         {{{"manifest", {{"url", "https://piston-meta.mojang.com/v1/packages/g/manifest.json"}}},
           {"version", {{"name", "17.0.8"}}}}}},
        {"java-runtime-delta",
         {{{"manifest", {{"url", "https://piston-meta.mojang.com/v1/packages/d/manifest.json"}}},
           {"version", {{"name", "21.0.3"}}}}}}}}};
  mojang_.Official().Route("GET", std::string(kRuntimeIndex), Reply::Json(index.dump()));
  struct Case {
    std::string name;
    nlohmann::json files;
    std::string error;  // empty: installs
  } cases[] = {
      {"good",
       {{"bin", {{"type", "directory"}}},
        {"bin/java", file(java, true)},
        {"lib/modules", file(lib, false)},
        {"legal/LICENSE", {{"type", "link"}, {"target", "../lib/modules"}}}},
       ""},
      {"climbing path",
       {{"bin/java", file(java, true)}, {"../evil", file(lib, false)}},
       "Mojang 运行时: 运行时清单内含非法路径: ../evil"},
      {"no digest",
       {{"bin/java",
         {{"type", "file"},
          {"downloads", {{"raw", {{"url", "https://piston-data.mojang.com/x"}, {"size", 1}}}}}}}},
       "没有给出校验值"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the runtime the good case installed; with it in place, the later cases would succeed
    // without reading their manifests.
    fs::remove_all(app::RuntimesDir());
    mojang_.Official().Route("GET", "/v1/packages/d/manifest.json",
                             Reply::Json(nlohmann::json{{"files", c.files}}.dump()));
    auto exe = Ensure(ctx_, 21, Logger(), nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(exe);
      EXPECT_NE(exe.error().message.find(c.error), std::string::npos) << exe.error().message;
      // Where "../evil" would land when joined to the java-21 folder.
      EXPECT_FALSE(fs::exists(root_ / "runtimes/evil"));
      EXPECT_FALSE(IsInstalled(21));
      continue;
    }
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(Logs().back(), "使用 Mojang 官方运行时 21.0.3（逐文件下载）");
    auto probe = ProbeJava(*exe);  // the executable bit came from the manifest
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->major, 21);
    // Entries of type link are left out of the install, and the runtime still works without them.
    EXPECT_FALSE(fs::exists(app::RuntimesDir() / "java-21/legal/LICENSE"));
  }
}

}  // namespace
}  // namespace qv::java
