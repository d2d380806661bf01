// Runs the dependency check of a cart of 50 Modrinth projects, each needing two more projects,
// against a loopback stand-in of Modrinth's API that holds every answer back 50 ms: about 150
// look-ups (the versions of the 50, the records of the 100 they need, their versions). Prints
// the time of each round and the number of requests; exits 1 when the best round takes longer
// than 2 s.
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/nlohmann.h"
#include "modcart/modcart.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCart = 50;

std::string Id(const char* prefix, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%05d", prefix, i);
  return buf;
}

// The version list of a project: one fabric release for 1.20.1; a cart project needs two others.
json VersionsOf(const std::string& id) {
  json deps = json::array();
  if (id.starts_with("PRJ")) {
    int i = std::atoi(id.c_str() + 3);
    for (int k : {2 * i, 2 * i + 1}) {
      deps.push_back({{"version_id", nullptr},
                      {"project_id", Id("DEP", k)},
                      {"file_name", nullptr},
                      {"dependency_type", "required"}});
    }
  }
  std::string sha1(40, 'a');
  return json::array({{{"id", "v" + id},
                       {"project_id", id},
                       {"version_number", "1.0.0"},
                       {"version_type", "release"},
                       {"date_published", "2024-01-01T00:00:00Z"},
                       {"loaders", {"fabric"}},
                       {"game_versions", {"1.20.1"}},
                       {"files",
                        {{{"url", "https://cdn.modrinth.com/data/" + id + "/" + id + ".jar"},
                          {"filename", id + ".jar"},
                          {"primary", true},
                          {"size", 1000},
                          {"hashes", {{"sha1", sha1}, {"sha512", ""}}}}}},
                       {"dependencies", deps}}});
}

json ProjectOf(const std::string& id) {
  return {{"id", id},
          {"slug", id},
          {"title", "Project " + id},
          {"icon_url", ""},
          {"project_type", "mod"},
          {"server_side", "required"},
          {"client_side", "optional"},
          {"description", ""},
          {"license", {{"id", "MIT"}, {"name", "MIT"}}}};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::atomic<int> requests{0}, running{0}, most{0};
  httplib::Server api;
  // Headers and body go out in two writes; without this, Nagle's algorithm and the client's
  // delayed acknowledgement add up to 40 ms to every answer, which is the stand-in, not Modrinth.
  api.set_tcp_nodelay(true);
  auto held = [&](auto answer) {
    return [&, answer](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      --running;
      res.set_content(answer(req).dump(), "application/json");
    };
  };
  api.Get(R"(/v2/project/([A-Z0-9]+)/version)",
          held([](const httplib::Request& r) { return VersionsOf(r.matches[1]); }));
  api.Get("/v2/projects", held([](const httplib::Request& r) {
            json out = json::array();
            for (const auto& id : json::parse(r.get_param_value("ids")))
              out.push_back(ProjectOf(id.get<std::string>()));
            return out;
          }));
  int port = api.bind_to_any_port("127.0.0.1");
  std::jthread serve([&] { api.listen_after_bind(); });
  while (!api.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  fs::path dir = fs::temp_directory_path() / ("qv-closure-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  qv::modcart::Service svc(dir, "http://127.0.0.1:" + std::to_string(port) + "/v2");
  std::vector<qv::modcart::Item> items;
  for (int i = 0; i < kCart; ++i) {
    std::string id = Id("PRJ", i);
    items.push_back({.project_id = id,
                     .slug = id,
                     .title = "Project " + id,
                     .kind = "mod",
                     .license = "MIT",
                     .server_side = "required",
                     .client_side = "optional"});
  }

  double best = 1e9;
  bool ok = true;
  for (int r = 0; r < rounds; ++r) {
    requests = 0;
    most = 0;
    auto t0 = Clock::now();
    auto plan = svc.ClosureWith(qv::Context(), items, {}, {}, {"fabric"}, "1.20.1");
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!plan) {
      std::fprintf(stderr, "dependency check failed: %s\n", plan.error().message.c_str());
      ok = false;
      break;
    }
    best = std::min(best, s);
    std::printf(
        "round %d: %.3f s, %d requests (at most %d at once), %zu files (%zu added as "
        "dependencies)\n",
        r + 1, s, requests.load(), most.load(), plan->files.size(),
        static_cast<size_t>(std::count_if(plan->files.begin(), plan->files.end(),
                                          [](const auto& f) { return f.from_dep; })));
  }
  api.stop();
  fs::remove_all(dir);
  if (!ok) return 1;
  std::printf("best: %.3f s (limit 2 s)\n", best);
  return best <= 2.0 ? 0 : 1;
}
