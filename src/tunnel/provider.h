// The frpc programs of the three tunnel platforms: where each lives (runtimes/frpc/<id> of the
// data folder), how it is obtained when missing (OpenFrp's build and standard frp are
// downloaded and unpacked; SakuraFrp's is placed by hand), and the command line and
// environment each gets.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "procutil/console.h"

namespace qv::tunnel {

struct Tunnel;

// The standard frp release the custom tunnels use.
inline constexpr std::string_view kFrpVersion = "0.61.1";
// Code of the "frpc 不见了" error: an frpc that was there, or was just unpacked, is gone.
inline constexpr std::string_view kFrpcGone = "tunnel.frpc_gone";
Error ErrFrpcGone();

struct ProviderEnv {
  std::filesystem::path runtimes_dir;  // empty: the data folder's "runtimes"
  std::filesystem::path cache_dir;     // empty: the data folder's "cache"
  // Release download folder of standard frp (ends in "/"); empty: QUARVANE_FRP_RELEASE_URL,
  // else the project's release of kFrpVersion on its code host.
  std::string frp_release;
  // Base address of the OpenFrp API; empty: QUARVANE_OPENFRP_API_URL, else the platform's.
  std::string openfrp_api;
  // "amd64" or "arm64"; empty: this machine's.
  std::string arch;

  // The same with every empty value filled.
  ProviderEnv Filled() const;
};

struct LaunchSpec {
  std::vector<std::string> args;
  std::vector<std::string> env;  // NAME=value entries added to frpc's environment
};

class Provider {
 public:
  virtual ~Provider() = default;
  // Makes sure frpc exists and gives its path; writes progress lines to the console.
  virtual Result<std::filesystem::path> EnsureFrpc(procutil::Console& console) = 0;
  virtual std::string ID() const = 0;
  // The arguments and extra environment for a tunnel whose credential is plain text.
  virtual Result<LaunchSpec> Launch(const Tunnel& t) = 0;
};

// The provider of an id ("openfrp", "natfrp", "custom"), or null.
std::unique_ptr<Provider> ProviderOf(std::string_view id, const ProviderEnv& env);

std::filesystem::path FrpcDir(const ProviderEnv& env, std::string_view id);
// "frpc", then "frpc_linux_<arch>", then the first regular file that looks like frpc; empty
// when there is none. The folder is reached through the data folder's door: one another user
// could change is refused in its words.
Result<std::filesystem::path> FindExe(const std::filesystem::path& dir, std::string_view arch);
bool IsFrpcExeName(std::string_view name);

// Every character as \uXXXX or \UXXXXXXXX; invalid UTF-8 becomes U+FFFD.
std::string TomlEscape(std::string_view text);

// Unpacks a .tar.gz archive flat into the folder: regular entries only, named by the last
// element of their path, never overwriting a file that is there; all or nothing. The names
// placed, in archive order.
Result<std::vector<std::string>> ExtractFlat(const std::filesystem::path& archive,
                                             const std::filesystem::path& dir);

// The hint that replaces an error which says an antivirus program (or anything else) took
// frpc away; empty when the error is not of that kind.
std::string FrpcBlockedHint(const Error& err, const std::filesystem::path& dir);
// The same hint when the frpc at that path no longer exists; else empty.
std::string FrpcGoneHint(const std::filesystem::path& exe);

}  // namespace qv::tunnel
