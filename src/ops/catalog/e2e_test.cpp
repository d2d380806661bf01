// The catalog's operations through the built program's web server.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "base/nlohmann.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// Runs the built program as a child process with a data folder of its own and checks its replies
// over HTTP. SetUp learns the port and the access token from the first line the program prints,
// Call sends that token with each request, and TearDown stops the process and removes the folder.
// The steps in the test depend on their order, since the log check counts the two settings writes
// made before it.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a clock reading keep runs that overlap from sharing a folder.
    dir_ = fs::temp_directory_path() /
           fmt::format("qv-catalog-e2e-{}-{}", ::getpid(),
                       std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(dir_ / "data");
    qv::platform::SpawnOptions o;
    // Port 0 lets the system choose a free port, so the real one has to be read from the output.
    o.args = {std::string(QV_BINARY_DIR) + "/quarvane", "-nogui", "-port", "0"};
    o.env = std::vector<std::string>{
        "QUARVANE_DATA_DIR=" + (dir_ / "data").string(),
        "PATH=/usr/bin:/bin",
        "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(),
        "HOME=" + dir_.string(),
        "ASAN_OPTIONS=detect_leaks=0",
    };
    o.pipe_stdin = false;
    o.stderr_mode = qv::platform::ErrMode::kNull;
    auto p = qv::platform::Process::Start(o);
    ASSERT_TRUE(p) << p.error().message;
    proc_ = std::move(*p);
    std::string out;
    char buf[512];
    // One read may return only part of the line, so pieces are gathered up to the first line end.
    // If the program exits early the loop stops, and the assertion below shows what it printed.
    while (out.find('\n') == std::string::npos) {
      auto n = proc_->ReadStdout(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    auto line = out.substr(0, out.find('\n'));
    auto at = line.find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line;
    port_ = std::stoi(line.substr(at + 10));
    token_ = line.substr(line.find("token=") + 6);
  }
  void TearDown() override {
    if (proc_) {
      proc_->Signal(SIGTERM);
      // The program gets 20 seconds to end by itself before it is killed, so the folder is removed
      // only afterwards.
      if (!proc_->Wait(std::chrono::seconds(20))) proc_->Kill();
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The envelope of the reply and its status.
  std::pair<int, nlohmann::json> Call(const std::string& method, const std::string& path,
                                      const std::string& body = "") {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    httplib::Headers h{{"X-Token", token_}};
    auto res = method == "GET" ? c.Get(path, h)
               : method == "PUT" ? c.Put(path, h, body, "application/json")
                                 : c.Post(path, h, body, "application/json");
    // No answer at all becomes status 0, which fails the status checks instead of reading an empty
    // result.
    if (!res) return {0, nullptr};
    return {res->status, qv::ParseJsonOrDiscarded(res->body)};
  }

  fs::path dir_;
  std::unique_ptr<qv::platform::Process> proc_;
  int port_ = 0;
  std::string token_;
};

TEST_F(ProgramTest, ProgramSettingsAndLog) {
  auto [st, info] = Call("GET", "/api/app");
  ASSERT_EQ(st, 200) << info.dump();
  EXPECT_EQ(info["data"]["version"], "3.2.2");
  ASSERT_TRUE(info["data"]["config"].is_object());
  EXPECT_EQ(info["data"]["port"], port_);

  // Has to run before the next write, which sets the password whose absence is tested here.
  auto [lan_st, lan] = Call("PUT", "/api/config", R"({"listenLan":true})");
  EXPECT_EQ(lan_st, 400);
  EXPECT_EQ(lan["error"], "请先设置访问密码");

  auto [keep_st, keep] = Call("PUT", "/api/config", R"({"backupKeep":3,"lanPassword":"pw123456"})");
  ASSERT_EQ(keep_st, 200) << keep.dump();
  EXPECT_EQ(keep["data"]["backupKeep"], 3);
  EXPECT_FALSE(keep["data"].contains("accessPasswordHash"));
  auto [_, again] = Call("GET", "/api/app");
  EXPECT_EQ(again["data"]["lanSet"], true);
  // Searches the whole reply for the start of a bcrypt hash, so a hash under any field name would
  // be found.
  EXPECT_EQ(again["data"].dump().find("$2b$"), std::string::npos);

  auto [log_st, log] = Call("GET", "/api/ops/log?limit=5000&op=app.config.");
  ASSERT_EQ(log_st, 200) << log.dump();
  // The filter ends in a dot and matches by prefix. The newest entry comes first: the accepted
  // write, then the refused one, which is logged too.
  ASSERT_EQ(log["data"].size(), 2u);
  EXPECT_EQ(log["data"][0]["op"], "app.config.set");
  EXPECT_EQ(log["data"][0]["ok"], true);
  EXPECT_EQ(log["data"][1]["ok"], false);
  auto [none_st, none] = Call("GET", "/api/ops/log?op=instance.players.");
  ASSERT_EQ(none_st, 200);
  EXPECT_TRUE(none["data"].is_array() && none["data"].empty());

  auto [java_st, javas] = Call("GET", "/api/javas");
  ASSERT_EQ(java_st, 200) << javas.dump();
  EXPECT_TRUE(javas["data"]["portable"].is_array());
  EXPECT_TRUE(javas["data"]["scanned"].is_array());
}

}  // namespace
