// For 40 proposals: a client waits on proposal_status (wait 30), a person confirms 50 ms later;
// the time from the confirmation to the reply at the client. Prints the median and the worst;
// exits 1 when the median is 100 ms or more.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "mcp/service.h"
#include "ops/registry.h"
#include "web/http_server.h"

using Clock = std::chrono::steady_clock;
using qv::mcp::Json;

namespace {

// Get and Set hold the mutex, so calls from different threads cannot touch the map at once. Get on
// a name not yet set adds it and returns an empty string, not an error.
struct MemKeys : qv::mcp::KeyStore {
  std::mutex mu;
  std::map<std::string, std::string> m;
  qv::Result<std::string> Get(const std::string& n) override {
    std::lock_guard l(mu);
    return m[n];
  }
  qv::Status Set(const std::string& n, std::string_view v) override {
    std::lock_guard l(mu);
    m[n] = std::string(v);
    return qv::Ok();
  }
};

}  // namespace

int main() {
  qv::ops::Registry reg(nullptr);
  qv::ops::Op set;
  set.name = "thing.set";
  set.title = "改东西";
  // At this level a call over MCP answers with a proposal id, which ConfirmWith takes below.
  set.level = qv::ops::Level::W;
  set.run = [](const qv::Context&, const qv::ops::Caller&,
               const qv::ops::Args&) -> qv::Result<qv::ops::Json> {
    return qv::ops::Json::object();
  };
  reg.Register(std::move(set));
  auto keys = std::make_shared<MemKeys>();
  auto dir = std::filesystem::temp_directory_path() / ("qv_mcp_bench_" + std::to_string(getpid()));
  auto svc = qv::mcp::Service::New({&reg, dir, keys, {}, "3.2.2", "", {}});
  auto l = qv::web::HttpServer::Listen("127.0.0.1", 0);
  if (!l) return 2;
  auto http = std::move(*l);
  http->Serve([svc](qv::web::ResponseWriter& w, qv::web::Request& r) { svc->ServeHTTP(w, r); });
  svc->Start(http->port(), http->port());
  if (!svc->SetEnabled(true)) return 2;
  // Read after SetEnabled, so the header carries the token the store holds by then.
  httplib::Headers auth = {{"Authorization", "Bearer " + keys->m["mcp.token"]}};
  auto call = [&](const Json& params) {
    httplib::Client cli("127.0.0.1", http->port());
    // Longer than the 30 s wait asked of proposal_status, so the client does not give up before
    // the server answers.
    cli.set_read_timeout(60, 0);
    Json msg = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", params}};
    auto res = cli.Post("/mcp", auth, msg.dump(), "application/json");
    return res ? Json::parse(res->body) : Json();
  };
  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    std::string text = call(
        {{"name", "thing_set"}, {"arguments", Json::object()}})["result"]["content"][0]["text"];
    // size() counts bytes: five characters of three bytes each in UTF-8 and a space make 16, so
    // the id is bytes 16 to 29 of the text.
    std::string id = text.substr(std::string("已生成提案 ").size(), 14);
    Clock::time_point confirmed, answered;
    std::thread waiter([&] {
      call({{"name", "proposal_status"}, {"arguments", {{"id", id}, {"wait", 30}}}});
      answered = Clock::now();
    });
    // Gives the waiter time to connect and send; otherwise the measured time would take in its
    // request as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Taken before ConfirmWith, so the confirmation's own work counts towards the delay.
    confirmed = Clock::now();
    (void)reg.ConfirmWith(qv::Context(), id, false, false, {"ui", "本机", "", true});
    // The join makes the waiter's write of answered visible before it is read below.
    waiter.join();
    ms.push_back(std::chrono::duration<double, std::milli>(answered - confirmed).count());
  }
  http->Stop();
  std::filesystem::remove_all(dir);
  std::sort(ms.begin(), ms.end());
  // With 40 samples this is index 20, the upper of the two middle values.
  double median = ms[ms.size() / 2];
  std::printf("proposal_status after confirmation: median %.2f ms, worst %.2f ms (40 runs)\n",
              median, ms.back());
  return median < 100 ? 0 : 1;
}
