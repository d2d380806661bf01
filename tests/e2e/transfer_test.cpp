// A server handed over through the built program: exported over the API into a package,
// uploaded again, summarised and imported as a new server with the Mojang fake supplying the
// vanilla jar (the fake server's). Uploads that are not packages, too large or stalled leave no
// file behind; an import without an agreed EULA is refused and keeps the upload.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

#include "base/nlohmann.h"
#include "fixtures/fakes/mojang_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qv::testsupport::Eventually;
using qv::testsupport::Program;
using qv::testsupport::ReadFile;
using qv::testsupport::WriteFile;

// Sends raw bytes and reads the whole reply (the upload routes close the connection).
class Raw {
 public:
  // A failed connect leaves fd_ at -1. Later calls on it then fail without effect and ReadAll
  // returns an empty string, so the failure shows up in the test's check of the reply.
  explicit Raw(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    // The receive timeout of 90 seconds must stay above the 30-second idle limit under test, or
    // recv would give up before the 408 arrives.
    timeval tv{90, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  // The server may answer and close before it has taken all the bytes. MSG_NOSIGNAL keeps that
  // from ending the test process with SIGPIPE, and the result is ignored because the reply is what
  // counts.
  void Send(const std::string& s) { (void)!send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      // Zero means the server closed the connection and a negative value an error or the timeout;
      // both end the loop and keep what was read so far.
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

// SetUp prepares the files and two servers, and each test then starts its own Program with Env().
// alpha is a complete server to hand over; nda has no agreed EULA.
class TransferE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    fs::create_directories(data_);
    fs::create_directories(data_ / "runtimes/java-17/bin");
    // Links the Java given by the build into the program's own runtimes folder, under the major
    // version the Mojang fake names for 1.20.1.
    fs::create_symlink(fs::canonical(QV_JAVA), data_ / "runtimes/java-17/bin/java");
    WriteFile(data_ / "config.json", R"({"source":"official","onboarded":true,"tosAccepted":true})");
    fs::path dir = qv::testsupport::MakeFakeServer(data_ / "servers", "alpha");
    WriteFile(dir / "world/level.dat", "level");
    // The size and content are compared after the import, so this file shows that world data
    // survives the round trip. notes.txt below is the opposite case and must not arrive.
    WriteFile(dir / "world/region/r.0.0.mca", std::string(4096, 'r'));
    WriteFile(dir / "logs/latest.log", "log");
    WriteFile(dir / "notes.txt", "notes");
    qv::testsupport::ZipBuilder()
        .File("fabric.mod.json", R"({"schemaVersion":1,"id":"alpha","version":"1.0"})")
        .Write(dir / "mods/alpha.jar");
    fs::path nda = qv::testsupport::MakeFakeServer(
        data_ / "servers", "nda", {.dir = {.eula = false}});
    WriteFile(nda / "world/level.dat", "level");
  }

  std::map<std::string, std::string> Env() {
    return {{"QUARVANE_CONNECT_TO", mojang_.ConnectTo()},
            {"QUARVANE_CA_FILE", ca_.CaPem().string()},
            {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}};
  }

  // Posts through its own HTTP client because the route takes a multipart form. The file name is a
  // parameter of its own, so a test can pair any content with any extension. Without a reply, the
  // default Reply comes back.
  qv::testsupport::Reply Upload(Program& p, const std::string& content, const std::string& name) {
    httplib::Client c("127.0.0.1", p.port());
    c.set_read_timeout(120, 0);
    httplib::MultipartFormDataItems items = {{"file", content, name, "application/octet-stream"}};
    auto r = c.Post("/api/transfer/upload", httplib::Headers{{"X-Token", p.token()}}, items);
    qv::testsupport::Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  std::vector<fs::path> Uploads() {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code forms make a missing folder count as an empty list instead of throwing, so
    // this also works before any upload has created it.
    for (fs::directory_iterator it(data_ / "cache/transfer/import", ec), end; !ec && it != end;
         it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }

  // Sends an empty object, so the route's defaults decide the mode and the destination. A function
  // that returns a value cannot use ASSERT, so a failed export shows as an empty path that the
  // caller can check.
  std::string Export(Program& p, const std::string& name) {
    auto r = p.Call("POST", "/api/instances/" + name + "/transfer/export", "{}");
    EXPECT_EQ(r.status, 200) << r.body.dump();
    auto t = p.WaitTask(r.body["data"]["taskId"]);
    EXPECT_EQ(t.value("error", ""), "") << t.dump();
    EXPECT_EQ(t["kind"], "transfer-out");
    return t.value("result", "");
  }

  qv::testsupport::TempDir tmp_;
  fs::path data_;
  // Must stay above mojang_, which takes the certificate authority in its initialiser; members are
  // built in the order of declaration.
  qv::fakes::TestCa ca_;
  qv::fakes::MojangFake mojang_{ca_, {.versions = {{.id = "1.20.1", .java_major = 17}}}};
};

TEST_F(TransferE2E, ExportUploadAndImportThroughTheApi) {
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  std::string pack = Export(p, "alpha");
  ASSERT_FALSE(pack.empty());
  EXPECT_EQ(fs::path(pack).parent_path(), data_ / "cache/transfer");

  // A folder the route creates is removed again when the export is then refused.
  fs::path made = tmp_.path() / "exports";
  auto bad = p.Call("POST", "/api/instances/alpha/transfer/export",
                    json{{"mkdir", true}, {"dest", made.string()}, {"mode", "Handover"}}.dump());
  // "Handover" with a capital is refused although "handover" exists, so the mode is compared with
  // its case.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "打包方式不认识：Handover（可用 handover、distributable）");
  EXPECT_FALSE(fs::exists(made));
  auto rel = p.Call("POST", "/api/instances/alpha/transfer/export",
                    json{{"mkdir", true}, {"dest", "relative/dir"}}.dump());
  EXPECT_EQ(rel.status, 400);

  // The upper-case extension must be accepted, and the stored copy checked below ends in
  // lower-case .qvpack.
  auto up = Upload(p, ReadFile(pack), "alpha.QVPACK");
  ASSERT_EQ(up.status, 200) << up.body.dump();
  json sum = up.body["data"];
  EXPECT_EQ(sum["name"], "alpha");
  EXPECT_EQ(sum["core"], "vanilla");
  EXPECT_EQ(sum["mods"], 1);
  EXPECT_EQ(sum["mode"], "handover");
  std::string file = sum["file"];
  EXPECT_EQ(fs::path(file).parent_path(), data_ / "cache/transfer/import");
  EXPECT_TRUE(fs::path(file).filename().string().ends_with(".qvpack"));

  // A name that differs from a server's only in case is refused; the upload stays for
  // another try and no folder is made.
  auto twin = p.Call("POST", "/api/transfer/import",
                     json{{"file", file}, {"name", "ALPHA"}, {"eula", true}}.dump());
  EXPECT_EQ(twin.status, 400) << twin.body.dump();
  EXPECT_EQ(twin.body["error"],
            "已经有一个名字只差大小写的服务器「alpha」，两台服务器的名字不能只差大小写，请换一个名字");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(data_ / "servers/ALPHA"));

  // The new name and port differ from the package's own, so the checks below can tell values taken
  // from the request from values copied out of the package.
  auto imp = p.Call("POST", "/api/transfer/import",
                    json{{"file", file}, {"name", "beta"}, {"eula", true}, {"port", 25570}}.dump());
  ASSERT_EQ(imp.status, 200) << imp.body.dump();
  EXPECT_EQ(imp.body["data"]["pack"]["name"], "alpha");
  auto t = p.WaitTask(imp.body["data"]["taskId"]);
  ASSERT_EQ(t.value("error", ""), "") << t.dump();
  EXPECT_EQ(t["kind"], "transfer-in");
  EXPECT_EQ(t["result"], "beta");
  // A finished import uses up the upload, while a refused one keeps it. The later request with
  // this same path relies on that and must get 404.
  EXPECT_FALSE(fs::exists(file));
  auto list = p.Call("GET", "/api/instances");
  bool found = false;
  for (const auto& s : list.body["data"]) {
    if (s["name"] == "beta") {
      found = true;
      EXPECT_EQ(s["status"], "stopped");
    }
  }
  EXPECT_TRUE(found) << list.body.dump();
  fs::path beta = data_ / "servers/beta";
  std::string props = ReadFile(beta / "server.properties");
  EXPECT_NE(props.find("server-port=25570"), std::string::npos) << props;
  EXPECT_NE(ReadFile(beta / "eula.txt").find("eula=true"), std::string::npos);
  EXPECT_EQ(ReadFile(beta / "world/region/r.0.0.mca"), std::string(4096, 'r'));
  EXPECT_FALSE(fs::exists(beta / "notes.txt"));

  // A package whose owner never agreed: refused until the person agrees; the upload stays.
  std::string nda = Export(p, "nda");
  auto up2 = Upload(p, ReadFile(nda), "nda.qvpack");
  ASSERT_EQ(up2.status, 200) << up2.body.dump();
  std::string file2 = up2.body["data"]["file"];
  // Leaves out "eula" altogether, which must count as not agreed.
  auto refused = p.Call("POST", "/api/transfer/import", json{{"file", file2}, {"name", "gamma"}}.dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body["error"], "需要同意 Minecraft EULA 才能开服");
  EXPECT_TRUE(fs::exists(file2));
  // `pack` is a genuine package, but it lies in cache/transfer, one level above the import folder.
  // It is therefore refused for its place and not for its content.
  auto outside = p.Call("POST", "/api/transfer/import",
                        json{{"file", pack}, {"name", "gamma"}, {"eula", true}}.dump());
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body["error"], "交接包文件不在上传文件夹里");
  auto gone = p.Call("POST", "/api/transfer/import",
                     json{{"file", file}, {"name", "gamma"}, {"eula", true}}.dump());
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"], "交接包文件不在了，请重新上传");
  WriteFile(data_ / "cache/transfer/import/note.txt", "x");
  // The file is in the right folder but has the wrong extension. The request carries no "eula"
  // either, so the answer shows that the extension is checked before the agreement.
  auto txt = p.Call("POST", "/api/transfer/import",
                    json{{"file", (data_ / "cache/transfer/import/note.txt").string()},
                         {"name", "gamma"}}.dump());
  EXPECT_EQ(txt.body["error"], "只支持 .qvpack 交接包");
}

TEST_F(TransferE2E, RefusedUploadsLeaveNoFile) {
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  auto tar = Upload(p, "not a package", "server.tar");
  EXPECT_EQ(tar.status, 400);
  EXPECT_EQ(tar.body["error"], "只支持 .qvpack 交接包（收到 server.tar）");
  // Unlike .tar, the .zip name passes the extension check, so this upload fails later, when its
  // content is opened.
  auto zip = Upload(p, "not a zip at all", "server.zip");
  EXPECT_EQ(zip.status, 400);
  EXPECT_NE(zip.body.value("error", "").find("打不开这个交接包"), std::string::npos) << zip.body.dump();
  EXPECT_TRUE(Uploads().empty());

  // The length is passed as text, independent of what is sent, so a test can declare more than it
  // delivers.
  auto head = [&](const std::string& length) {
    return fmt::format(
        "POST /api/transfer/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Token: {}\r\n"
        "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: {}\r\n\r\n",
        p.port(), p.token(), length);
  };
  // Opens the form part without a closing boundary, so the server cannot take the body as
  // complete.
  const std::string part =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.qvpack\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n";
  {
    // Declared beyond 8 GiB and 1 MiB: answered before a byte of the body.
    Raw raw(p.port());
    // The sum is 8592031744 bytes, 1 MiB above the limit of 8 GiB plus 1 MiB. The LL suffix is
    // needed because 8 << 30 does not fit in an int.
    raw.Send(head(std::to_string((8LL << 30) + (2LL << 20))) + part);
    std::string got = raw.ReadAll();
    EXPECT_NE(got.find("HTTP/1.1 413"), std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.find("这个交接包超过了 8 GB 的上限"), std::string::npos);
  }
  {
    // Some bytes, then nothing: stopped after the idle limit of 30 seconds.
    Raw raw(p.port());
    // 100000 bytes are declared and little more than 1000 sent, while the socket stays open. The
    // server thus sees a silent client, not a closed connection.
    raw.Send(head("100000") + part + std::string(1000, 'x'));
    std::string got = raw.ReadAll();
    EXPECT_NE(got.find("HTTP/1.1 408"), std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.find("上传长时间没有新数据"), std::string::npos);
  }
  // Covers both raw uploads: the stalled one had already sent part of its file, and nothing of it
  // may remain.
  EXPECT_TRUE(Uploads().empty());
}

}  // namespace
