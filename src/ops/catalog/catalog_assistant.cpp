// The redactors of the AI-facing features: everything private of this machine and every secret
// the program holds, read afresh on each use so keys changed while running are masked too.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "app/config.h"
#include "app/datadir.h"
#include "assistant/redactor.h"
#include "assistant/service.h"
#include "ops/catalog/catalog.h"
#include "secret/secret.h"
#include "tunnel/tunnel.h"

namespace qv::catalog {
namespace {

std::string GetEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string PasswdField(bool home) {
  passwd pw{};
  passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || !res) return "";
  const char* v = home ? pw.pw_dir : pw.pw_name;
  return v ? v : "";
}

// The text form of every address of every interface that is not a loopback address.
std::vector<std::string> AllIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

std::shared_ptr<assistant::Redactor> NewRedactor(const std::string& token,
                                                 tunnel::CredentialSource* tunnels) {
  auto r = std::make_shared<assistant::Redactor>();
  r->Base = app::DataDir().string();
  // The environment and the password database may disagree (sudo, su, a service account):
  // both names and both home folders are this user's.
  auto both = [](std::string env, std::string pw, std::string& first,
                 std::vector<std::string>& more) {
    first = env.empty() ? pw : env;
    if (!env.empty() && !pw.empty() && pw != env) more.push_back(std::move(pw));
  };
  both(GetEnv("HOME"), PasswdField(true), r->Home, r->MoreHomes);
  both(GetEnv("USER"), PasswdField(false), r->User, r->MoreUsers);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    std::string full = host;
    r->Computer = full.substr(0, full.find('.'));
    if (r->Computer != full) r->MoreComputers.push_back(full);
  }
  r->IPs = AllIPs();
  std::filesystem::path store = app::DataDir() / "secrets.json";
  r->Secrets = [token, store, tunnels] {
    std::vector<std::string> out{token, app::CFKey(), app::GetConfig().access_password_hash};
    secret::Store s(store);
    for (const char* name :
         {"ai.key", "mcp.token", "tunnel.openfrp.authorization", "tunnel.sakura.token"}) {
      if (auto v = s.Get(name)) out.push_back(*v);
    }
    if (tunnels) {
      for (auto& c : tunnels->Credentials()) out.push_back(std::move(c));
    }
    return out;
  };
  return r;
}

std::shared_ptr<assistant::Service> NewAssistant(ops::Registry& reg,
                                                 std::shared_ptr<ai::Service> ai,
                                                 const std::string& token,
                                                 tunnel::CredentialSource* tunnels) {
  assistant::ServiceOptions o;
  o.reg = &reg;
  o.ai = std::move(ai);
  o.dir = app::DataDir() / "data" / "ai" / "sessions";
  o.redact = NewRedactor(token, tunnels);
  return std::make_shared<assistant::Service>(std::move(o));
}

}  // namespace qv::catalog
