/*
 * Keeps one process-wide set of service base addresses behind a mutex. The first GetHosts call
 * fills it from the built-in defaults and the environment, unless SetHosts has stored a set
 * already; after that GetHosts no longer looks at the environment. Callers receive copies, so a
 * set taken earlier does not follow a later SetHosts.
 */
#include "mcsrc/hosts.h"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace qv::mcsrc {
namespace {

std::string Env(const char* name, std::string def) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset and gives the default.
  if (!v || !*v) return def;
  // Trailing slashes are cut because callers append paths that start with one: "host//" becomes
  // "host".
  std::string s = v;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

struct State {
  std::mutex mu;
  std::optional<Hosts> hosts;
};
// A function-local static is built on first use, and C++ makes that initialization thread-safe.
State& TheState() {
  static State s;
  return s;
}

}  // namespace

Hosts DefaultHosts() {
  Hosts h;
  h.mirror = Env("QUARVANE_MIRROR_URL", "https://bmclapi2.bangbang93.com");
  h.mojang_meta_host = Env("QUARVANE_MOJANG_META_HOST", "piston-meta.mojang.com");
  h.mojang_data_host = Env("QUARVANE_MOJANG_DATA_HOST", "piston-data.mojang.com");
  h.launcher_meta_host = Env("QUARVANE_LAUNCHER_META_HOST", "launchermeta.mojang.com");
  h.launcher_host = Env("QUARVANE_LAUNCHER_HOST", "launcher.mojang.com");
  h.fabric_meta = Env("QUARVANE_FABRIC_META_URL", "https://meta.fabricmc.net");
  h.forge_files = Env("QUARVANE_FORGE_FILES_URL", "https://files.minecraftforge.net");
  h.forge_maven = Env("QUARVANE_FORGE_MAVEN_URL", "https://maven.minecraftforge.net");
  h.neoforge_maven = Env("QUARVANE_NEOFORGE_MAVEN_URL", "https://maven.neoforged.net");
  h.paper_api = Env("QUARVANE_PAPER_API_URL", "https://fill.papermc.io");
  h.purpur_api = Env("QUARVANE_PURPUR_API_URL", "https://api.purpurmc.org");
  h.leaves_api = Env("QUARVANE_LEAVES_API_URL", "https://api.leavesmc.org");
  h.mohist_api = Env("QUARVANE_MOHIST_API_URL", "https://api.mohistmc.com");
  h.tuna = Env("QUARVANE_TUNA_URL", "https://mirrors.tuna.tsinghua.edu.cn");
  h.adoptium_api = Env("QUARVANE_ADOPTIUM_API_URL", "https://api.adoptium.net");
  return h;
}

Hosts GetHosts() {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  if (!s.hosts) s.hosts = DefaultHosts();
  return *s.hosts;
}

void SetHosts(Hosts h) {
  State& s = TheState();
  std::lock_guard lock(s.mu);
  s.hosts = std::move(h);
}

}  // namespace qv::mcsrc
