/*
 * Finds or fetches the frpc client of a tunnel provider and works out the arguments and
 * environment it is launched with. ProviderOf picks the provider by id. Its EnsureFrpc first looks
 * in the provider's own folder with FindExe; failing that, the custom and OpenFrp ones download an
 * archive into the cache and unpack it with ExtractFlat, while the natfrp one asks for a manual
 * copy. Launch then turns a Tunnel into a LaunchSpec. Each provider keeps its own copy of
 * ProviderEnv, and the kFrpcGone error code ties a vanished client to the hints at the end.
 */
#include "tunnel/provider.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/stream.h"
#include "base/ascii.h"
#include "base/syswords.h"
#include "base/utf8.h"
#include "diskguard/diskguard.h"
#include "dl/fetch.h"
#include "platform/fs.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMinArchive = 1 << 20;
// Counted over all entry headers, including folders and files that are skipped, so it also bounds
// an archive that would place nothing.
constexpr int64_t kMaxEntries = 1'000'000;
// One deadline for a whole fetch: the version or checksum request and the archive download share
// the same context.
constexpr auto kDownloadLimit = std::chrono::seconds(300);

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool EndsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.substr(s.size() - suf.size()) == suf;
}

std::string EnvOr(const char* name, std::string def) {
  const char* v = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : def;
}

// Maps the kernel's machine name to the one used in release file names, so aarch64 becomes arm64.
// Other names pass through unchanged and are refused later by CheckArch; a failed uname counts as
// amd64.
std::string MachineArch() {
  utsname u{};
  if (::uname(&u) != 0) return "amd64";
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return "amd64";
  if (m == "aarch64" || m == "arm64") return "arm64";
  return m;
}

// Called just before a download, after FindExe found nothing, so a client placed by hand still
// works on other processors.
Status CheckArch(const std::string& arch) {
  if (arch == "amd64" || arch == "arm64") return Ok();
  return Fail(Errorf(500, "这台电脑的处理器（{}）没有现成的 frpc 可以下载，请自己准备 frpc", arch));
}

// findExe, then the "just unpacked but gone" and "nothing usable" failures.
Result<fs::path> FrpcAfterExtract(const fs::path& dir, const std::vector<std::string>& placed,
                                  std::string_view arch, Error fallback) {
  auto p = FindExe(dir, arch);
  if (!p) return Fail(p.error());
  if (!p->empty()) return *p;
  // The archive did place a client, yet FindExe no longer sees it, so something removed it in
  // between. That gets the kFrpcGone code, while an archive without a client gets the caller's
  // fallback error.
  for (const auto& n : placed) {
    if (IsFrpcExeName(n)) return Fail(Wrap(fmt::format("解压出来的 {}：", n), ErrFrpcGone()));
  }
  return Fail(std::move(fallback));
}

class CustomProvider : public Provider {
 public:
  explicit CustomProvider(ProviderEnv env) : env_(std::move(env)) {}
  std::string ID() const override { return kCustom; }

  Result<fs::path> EnsureFrpc(procutil::Console& console) override {
    fs::path dir = FrpcDir(env_, kCustom);
    auto found = FindExe(dir, env_.arch);
    if (!found) return Fail(found.error());
    if (!found->empty()) return *found;
    console.Append("[Quarvane] 下载标准版 frp 客户端 ...");
    auto fail = [&](Error e) {
      return Fail(Wrap(fmt::format("下载 frp 客户端失败（可手动将 frpc 放入 {}）: ", dir.string()),
                       std::move(e)));
    };
    if (auto st = CheckArch(env_.arch); !st) return fail(st.error());
    std::string archive = fmt::format("frp_{}_linux_{}.tar.gz", kFrpVersion, env_.arch);
    Context ctx = Context().WithTimeout(kDownloadLimit);
    // The digest comes from the release itself, never through a mirror: a mirror may serve
    // the archive, but cannot also vouch for it.
    dl::BytesOptions bo;
    // The checksum list is held in memory, so its size is capped at 1 MiB.
    bo.max_body = 1 << 20;
    auto sums = dl::FetchBytes(ctx, {env_.frp_release + "frp_sha256_checksums.txt"}, bo);
    if (!sums) return fail(sums.error());
    std::string digest;
    std::istringstream in(*sums);
    std::string line;
    // Each line is a digest followed by a file name. The name must match in full and the digest
    // must be 64 hex digits, the length of a SHA-256; other lines are skipped.
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string hex, name;
      ls >> hex >> name;
      if (name == archive && hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
          })) {
        digest = hex;
        break;
      }
    }
    // Without a digest there is nothing to check a mirror's archive against, so this stops before
    // downloading it.
    if (digest.empty()) {
      return fail(Errorf(502, "frp 发布的校验值里没有 {}", archive));
    }
    dl::Request req;
    req.urls = dl::GHMirrors(env_.frp_release + archive);
    req.dest = env_.cache_dir / "frpc" / archive;
    req.sha256 = digest;
    req.min_size = kMinArchive;
    if (auto st = dl::Fetch(ctx, nullptr, req); !st) return fail(st.error());
    auto placed = ExtractFlat(req.dest, dir);
    // Returned without the "download failed" prefix, because by now the download has succeeded.
    if (!placed) return Fail(placed.error());
    return FrpcAfterExtract(dir, *placed, env_.arch, Internal("frp 解压后未找到 frpc"));
  }

  Result<LaunchSpec> Launch(const Tunnel& t) override {
    std::string addr = NormServerAddr(t.server_addr);
    if (auto st = CheckServerAddr(addr); !st) return Fail(st.error());
    std::string text;
    // The file holds just a reference to the token. frpc fills the template from its environment
    // before it parses the TOML, so the secret itself is not written to disk here.
    if (!t.credential.empty()) text += "auth.token = \"{{ .Envs.QUARVANE_FRP_TOKEN }}\"\n";
    // dump() adds the quotes and escapes what is inside, so a quote or backslash in the address
    // cannot end the TOML string early.
    text += fmt::format("serverAddr = {}\n", nlohmann::json(addr).dump());
    text += fmt::format("serverPort = {}\n", t.server_port);
    // With loginFailExit off, frpc keeps retrying when its first login fails instead of exiting.
    text += "loginFailExit = false\n\n[[proxies]]\n";
    text += fmt::format("name = {}\n", nlohmann::json("quarvane-" + t.id).dump());
    text += fmt::format("type = \"{}\"\n", t.proto == "udp" ? "udp" : "tcp");
    text += "localIP = \"127.0.0.1\"\n";
    text += fmt::format("localPort = {}\nremotePort = {}\n", t.local_port, t.remote_port);
    fs::path dir = FrpcDir(env_, kCustom);
    auto folder = atomicfile::KeptAt(dir, /*make=*/true);
    if (!folder) return Fail(Wrap(fmt::format("创建文件夹 {} 失败：", dir.string()), folder.error()));
    // One file per tunnel id, rewritten at each launch, so tunnels do not overwrite each other's
    // settings and edits to a tunnel take effect at its next start.
    const std::string name = t.id + ".toml";
    if (auto st = folder->Write(name, text, 0600); !st) return Fail(st.error());
    LaunchSpec spec;
    spec.args = {"-c", (dir / name).string()};
    if (!t.credential.empty()) spec.env.push_back("QUARVANE_FRP_TOKEN=" + TomlEscape(t.credential));
    return spec;
  }

 private:
  ProviderEnv env_;
};

class NatfrpProvider : public Provider {
 public:
  explicit NatfrpProvider(ProviderEnv env) : env_(std::move(env)) {}
  std::string ID() const override { return kNatFrp; }

  // Does not download: it succeeds if FindExe finds a client, and otherwise returns instructions
  // naming the processor and the folder.
  Result<fs::path> EnsureFrpc(procutil::Console&) override {
    fs::path dir = FrpcDir(env_, kNatFrp);
    auto found = FindExe(dir, env_.arch);
    if (!found) return Fail(found.error());
    if (!found->empty()) return *found;
    // Made for the person to put the client in; one that cannot be made says why.
    if (auto folder = atomicfile::KeptAt(dir, /*make=*/true); !folder) return Fail(folder.error());
    return Fail(Errorf(
        400,
        "首次使用需手动放置樱花 frpc：登录 SakuraFrp 管理面板 → 软件下载 → 下载「frpc」Linux {} "
        "版，把它以 frpc 为名放入 {} 文件夹，并给它执行权限（chmod +x frpc）后重试（仅需一次）。"
        "放过以后又不见了的，多半是被别的程序删了，再放一次即可",
        env_.arch, dir.string()));
  }

  // The key travels in the environment, which the client reads in place of "-f"; a command
  // line is readable by every user of the machine.
  Result<LaunchSpec> Launch(const Tunnel& t) override {
    LaunchSpec spec;
    spec.env = {"NATFRP_TOKEN=" + t.credential, "NATFRP_TARGET=" + Trim(t.proxy_id)};
    return spec;
  }

 private:
  ProviderEnv env_;
};

// The version text becomes part of both a download path and a cache file name. Refusing slashes
// keeps it to one path segment, and refusing names made of dots alone keeps out "." and "..".
bool OpenfrpFullOK(std::string_view full) {
  if (full.empty() || full.size() > 80) return false;
  if (std::all_of(full.begin(), full.end(), [](char c) { return c == '.'; })) return false;
  return std::all_of(full.begin(), full.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

class OpenfrpProvider : public Provider {
 public:
  explicit OpenfrpProvider(ProviderEnv env) : env_(std::move(env)) {}
  std::string ID() const override { return kOpenFrp; }

  Result<fs::path> EnsureFrpc(procutil::Console& console) override {
    fs::path dir = FrpcDir(env_, kOpenFrp);
    auto found = FindExe(dir, env_.arch);
    if (!found) return Fail(found.error());
    if (!found->empty()) return *found;
    console.Append("[Quarvane] 下载 OpenFrp 定制版 frpc ...");
    if (auto st = CheckArch(env_.arch); !st) return Fail(st.error());
    Context ctx = Context().WithTimeout(kDownloadLimit);
    auto meta = dl::FetchJSON(ctx, {env_.openfrp_api + "/commonQuery/get?key=software"});
    if (!meta) return Fail(Wrap("获取 OpenFrp 客户端版本失败: ", meta.error()));
    auto urls = Urls(*meta);
    if (!urls) return Fail(urls.error());
    auto& [full, list] = *urls;
    std::string name = fmt::format("frpc_linux_{}.tar.gz", env_.arch);
    // A source S with version v1 on arm64 gives S/v1/frpc_linux_arm64.tar.gz. Urls has already cut
    // the slashes at the joints, so none is doubled.
    for (auto& u : list) u += "/" + full + "/" + name;
    dl::Request req;
    req.urls = list;
    // The version is part of the cache name, so an archive cached for an older version is not
    // taken for the new one.
    req.dest =
        env_.cache_dir / "frpc" / fmt::format("openfrp-frpc-{}-linux_{}.tar.gz", full, env_.arch);
    req.min_size = kMinArchive;
    dl::ClientOptions co;
    co.min_tls = dl::TlsVersion::k13;
    // The connect and header limits are shorter than the 300 seconds of the whole fetch, so one
    // silent source need not use up all of it.
    co.connect_timeout = std::chrono::seconds(15);
    co.header_timeout = std::chrono::seconds(60);
    co.redirect = dl::HTTPSRedirect;
    req.client = std::make_shared<dl::Client>(co);
    // On failure the folder is still created, because the message asks the person to put the
    // client there.
    if (auto st = dl::Fetch(ctx, nullptr, req); !st) {
      (void)atomicfile::KeptAt(dir, /*make=*/true);
      return Fail(Wrap(fmt::format("下载 OpenFrp frpc 失败（可手动从 OpenFrp 下载 {}，把里面的 "
                                   "frpc_linux_{} 放入 {} 文件夹后重试）: ",
                                   name, env_.arch, dir.string()),
                       st.error()));
    }
    // A download that unpacks to nothing usable is not kept for the next try.
    const auto drop = [&] {
      if (auto cache = atomicfile::KeptAt(req.dest.parent_path())) {
        (void)cache->Remove(req.dest.filename().string());
      }
    };
    auto placed = ExtractFlat(req.dest, dir);
    if (!placed) {
      drop();
      return Fail(placed.error());
    }
    auto exe =
        FrpcAfterExtract(dir, *placed, env_.arch, Internal("OpenFrp frpc 解压后未找到可执行文件"));
    // When the client vanished after unpacking, the archive itself was usable, so it stays cached
    // and the next try need not download it again.
    if (!exe && !exe.error().Is(kFrpcGone)) drop();
    return exe;
  }

  // OpenFrp's client is only known to take its key as "-u".
  Result<LaunchSpec> Launch(const Tunnel& t) override {
    LaunchSpec spec;
    spec.args = {"-u", t.credential, "-p", Trim(t.proxy_id)};
    return spec;
  }

  // (version folder, accepted source addresses).
  static Result<std::pair<std::string, std::vector<std::string>>> Urls(const nlohmann::json& meta) {
    // Fields that are absent or of the wrong type are treated as missing, so a malformed answer
    // ends in a 502 error and not in a JSON exception.
    const nlohmann::json* data =
        meta.is_object() && meta.contains("data") ? &meta["data"] : nullptr;
    std::string full;
    if (data && data->is_object() && data->contains("latest_full") &&
        (*data)["latest_full"].is_string()) {
      full = Trim((*data)["latest_full"].get<std::string>());
    }
    while (!full.empty() && full.front() == '/') full.erase(0, 1);
    while (!full.empty() && full.back() == '/') full.pop_back();
    const nlohmann::json* sources =
        data && data->is_object() && data->contains("source") && (*data)["source"].is_array()
            ? &(*data)["source"]
            : nullptr;
    Error empty = Error(502, "OpenFrp 客户端源信息为空");
    if (full.empty() || !sources || sources->empty()) return Fail(empty);
    if (!OpenfrpFullOK(full)) {
      return Fail(Errorf(502, "OpenFrp 给的客户端版本 {} 里有不认识的字符，不下载",
                         nlohmann::json(full).dump()));
    }
    std::vector<std::string> ok, rejected;
    for (const auto& s : *sources) {
      if (!s.is_object() || !s.contains("value") || !s["value"].is_string()) continue;
      std::string v = Trim(s["value"].get<std::string>());
      while (!v.empty() && v.back() == '/') v.pop_back();
      if (v.empty()) continue;
      auto scheme_end = v.find("://");
      // Cuts the host name out of the address: after the scheme, "u@h:8443/x" becomes "u@h:8443",
      // then "h:8443", then "h". Without "://" the host stays empty and the source is rejected.
      std::string host = scheme_end == std::string::npos ? "" : v.substr(scheme_end + 3);
      host = host.substr(0, host.find_first_of("/?#"));
      if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
      std::string hostname = host;
      if (!hostname.empty() && hostname[0] == '[') {
        // A bracketed IPv6 host contains colons, so it is cut at the bracket: "[::1]:80" gives
        // "[::1]". With no closing bracket, find returns npos, npos + 1 wraps to 0, and the host
        // comes out empty.
        hostname = hostname.substr(0, hostname.find(']') + 1);
        if (hostname == "[]") hostname.clear();
      } else {
        hostname = hostname.substr(0, hostname.find(':'));
      }
      if (scheme_end != std::string::npos && Lower(v.substr(0, scheme_end)) == "https" &&
          !hostname.empty()) {
        ok.push_back(v);
      } else {
        rejected.push_back(v);
      }
    }
    // One https source is enough, and the rejected ones are then dropped silently. They are listed
    // in the error when no source was accepted.
    if (!ok.empty()) return std::pair{full, ok};
    if (!rejected.empty()) {
      std::string joined;
      for (size_t i = 0; i < rejected.size(); ++i) joined += (i ? "、" : "") + rejected[i];
      return Fail(Errorf(502, "OpenFrp 给的下载地址都不是 https 的，不下载：{}", joined));
    }
    return Fail(empty);
  }

 private:
  ProviderEnv env_;
};

struct ArchiveCloser {
  // Frees the reader on every return path of ExtractFlat.
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

// Callers recognise this case by its code, so the message can be wrapped with more text.
Error ErrFrpcGone() { return Error(500, "frpc 不见了").WithCode(kFrpcGone); }

// Returns a copy with the blanks filled in. A field that is already set wins; for the two
// addresses an environment variable comes next, and the built-in default last.
ProviderEnv ProviderEnv::Filled() const {
  ProviderEnv e = *this;
  if (e.runtimes_dir.empty()) e.runtimes_dir = app::RuntimesDir();
  if (e.cache_dir.empty()) e.cache_dir = app::CacheDir();
  if (e.frp_release.empty()) {
    e.frp_release =
        EnvOr("QUARVANE_FRP_RELEASE_URL",
              fmt::format("https://github.com/fatedier/frp/releases/download/v{}/", kFrpVersion));
  }
  // File names are appended directly to frp_release, so it must end in a slash. Paths added to
  // openfrp_api begin with one, so its trailing slashes are removed below.
  if (!e.frp_release.empty() && e.frp_release.back() != '/') e.frp_release += '/';
  if (e.openfrp_api.empty())
    e.openfrp_api = EnvOr("QUARVANE_OPENFRP_API_URL", "https://api.openfrp.net");
  while (!e.openfrp_api.empty() && e.openfrp_api.back() == '/') e.openfrp_api.pop_back();
  if (e.arch.empty()) e.arch = MachineArch();
  return e;
}

// An unknown id gives a null pointer, which the caller must check for.
std::unique_ptr<Provider> ProviderOf(std::string_view id, const ProviderEnv& env) {
  if (id == kCustom) return std::make_unique<CustomProvider>(env);
  if (id == kNatFrp) return std::make_unique<NatfrpProvider>(env);
  if (id == kOpenFrp) return std::make_unique<OpenfrpProvider>(env);
  return nullptr;
}

// Each provider has its own folder, so FindExe cannot pick up another provider's build of frpc.
fs::path FrpcDir(const ProviderEnv& env, std::string_view id) {
  return env.runtimes_dir / "frpc" / std::string(id);
}

// Judges by name alone and ignores case: "frpc_linux_amd64" passes, while
// "frpc_linux_amd64.tar.gz" and "frpc.toml" do not. ExtractFlat also uses this to decide which
// files get execute permission.
bool IsFrpcExeName(std::string_view name) {
  std::string n = Lower(name);
  if (n.find("frpc") == std::string::npos) return false;
  static const char* kNot[] = {".toml", ".ini", ".json", ".yaml", ".yml",   ".conf", ".cfg",
                               ".txt",  ".md",  ".log",  ".tar",  ".gz",    ".tgz",  ".zip",
                               ".xz",   ".bz2", ".7z",   ".part", ".script"};
  for (const char* suf : kNot) {
    if (EndsWith(n, suf)) return false;
  }
  return true;
}

// An empty path means that no client was found and is not an error; a folder that does not exist
// yet counts the same. Callers must test for both failure and emptiness.
Result<fs::path> FindExe(const fs::path& dir, std::string_view arch) {
  auto folder = atomicfile::KeptAt(dir);
  if (!folder) {
    if (platform::ErrnoOf(folder.error()) == ENOENT) return fs::path();
    return Fail(folder.error());
  }
  // The exact names are tried first, plain frpc before the one with the processor name, so the
  // choice does not depend on listing order when several files match.
  for (const std::string& n : {std::string("frpc"), "frpc_linux_" + std::string(arch)}) {
    auto there = folder->Entry(n);
    if (!there) return Fail(there.error());
    if (*there && (*there)->kind != atomicfile::EntryKind::kDir) return dir / n;
  }
  auto entries = folder->List("", /*judge_each=*/false);
  if (!entries) return fs::path();
  for (const auto& e : *entries) {
    if (e.kind == atomicfile::EntryKind::kFile && IsFrpcExeName(e.name)) return dir / e.name;
  }
  return fs::path();
}

// Escapes every code point, plain letters included, so no quote, backslash or line break can stand
// raw in the TOML string. Invalid bytes go through DecodeOrReplace, and len says how far to
// advance.
std::string TomlEscape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    uint32_t cp = utf8::DecodeOrReplace(text, i, &len);
    out += cp > 0xFFFF ? fmt::format("\\U{:08X}", cp) : fmt::format("\\u{:04X}", cp);
    i += len;
  }
  return out;
}

// Unpacks in two steps: files are first written under temporary names, then renamed once the whole
// archive has been read, so a damaged archive leaves nothing under a final name. Folder paths
// inside the archive are dropped. Returns just the names placed by this call; files that were
// already there are kept and not listed.
Result<std::vector<std::string>> ExtractFlat(const fs::path& archive_path, const fs::path& dir) {
  auto cache = atomicfile::KeptAt(archive_path.parent_path());
  if (!cache) return Fail(cache.error());
  auto opened = cache->OpenRegular(archive_path.filename().string(), O_RDONLY);
  if (!opened) return Fail(Wrap("打开压缩包失败: ", opened.error()));
  const atomicfile::Fd in(*opened);
  // Declared after the descriptor, so it is destroyed first, while the descriptor it reads from is
  // still open.
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), in.Get(), 64 * 1024) != ARCHIVE_OK) {
    return Fail(Errorf(500, "打开压缩包失败: {}", ArchiveWords(archive_errno(a.get()))));
  }
  auto lease = diskguard::Acquire(Context(), dir, {.allow_unknown = true});
  if (!lease) return Fail(lease.error());
  auto folder = atomicfile::KeptAt(dir, /*make=*/true);
  if (!folder) {
    return Fail(Wrap(fmt::format("创建文件夹 {} 失败：", dir.string()), folder.error()));
  }
  // Clears temporary files left by a run that was cut off. Both prefix and suffix must match, and
  // a failure here is ignored because it is mere cleanup.
  if (auto left = folder->List("", /*judge_each=*/false)) {
    for (const auto& e : *left) {
      if (e.name.starts_with(".quarvane-unzip-") && EndsWith(e.name, ".part") &&
          e.kind != atomicfile::EntryKind::kDir) {
        (void)folder->Remove(e.name);
      }
    }
  }

  struct Part {
    std::string tmp;
    std::string name;
  };
  std::vector<Part> parts;
  std::vector<std::string> placed;
  // Removes both the temporary files and those already renamed into place, so a failed call takes
  // back its own work and leaves older files alone.
  auto undo = [&] {
    for (auto& p : parts) (void)folder->Remove(p.tmp);
    for (auto& p : placed) (void)folder->Remove(p);
  };

  archive_entry* entry = nullptr;
  int64_t count = 0;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still delivers a usable entry, so it does not end the unpacking.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      undo();
      return Fail(Errorf(500, "读取压缩包失败: {}", ArchiveWords(archive_errno(a.get()))));
    }
    if (++count > kMaxEntries) {
      undo();
      return Fail(Error(400, "压缩包里的文件太多了"));
    }
    if (auto st = (*lease)->Check(0); !st) {
      undo();
      return Fail(st.error());
    }
    // Folders, symbolic links and devices are skipped, so just regular file contents are written.
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string path = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    std::replace(path.begin(), path.end(), '\\', '/');
    // Keeps the last path part: "frp/frpc" gives "frpc", and so does "frp\frpc" after the
    // replacement above. A path ending in a slash gives an empty name and is skipped.
    std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (name.empty() || name == "." || name.find("..") != std::string::npos) continue;
    auto there = folder->Entry(name);
    if (!there) {
      undo();
      return Fail(there.error());
    }
    // A file already there wins over the archive's, so a client or config placed by hand survives.
    if (*there) continue;

    std::string tmp;
    // Created in the target folder itself, so the later rename stays within one folder.
    auto made = folder->CreateBeside(name, ".quarvane-unzip-", ".part", tmp);
    if (!made) {
      undo();
      return Fail(Wrap("创建临时文件失败：", made.error()));
    }
    const int fd = made->Get();
    atomicfile::FdWriter raw(fd);
    auto w = (*lease)->Writer(raw);
    int64_t written = 0;
    std::optional<Error> err;
    const void* buf;
    size_t size;
    la_int64_t off;
    int r;
    while ((r = archive_read_data_block(a.get(), &buf, &size, &off)) == ARCHIVE_OK) {
      auto res = w->Write({static_cast<const char*>(buf), size});
      written += static_cast<int64_t>(res.n);
      if (!res.ok()) {
        err = *res.err;
        break;
      }
    }
    // A normal end is ARCHIVE_EOF. After a failed write r is still ARCHIVE_OK, so err is tested
    // first to keep the real cause.
    if (!err && r != ARCHIVE_EOF) {
      err = Errorf(500, "解压 {} 失败: {}", path, ArchiveWords(archive_errno(a.get())));
    }
    // Set on the open descriptor before the rename, so the client does not appear under its final
    // name without the execute bit.
    if (!err) ::fchmod(fd, IsFrpcExeName(name) ? 0755 : 0644);
    // close can report a write error that came late, so its result counts. Release gives up
    // ownership first, which keeps the descriptor from being closed twice.
    if (::close(made->Release()) != 0 && !err) {
      err = Errorf(500, "写入 {} 失败：{}", name, SystemWords(errno));
    }
    // When the header carries no size, the written count is compared with itself and the check
    // passes.
    int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : written;
    if (!err && written != declared) {
      err = Errorf(500, "{} 解压出来的大小不对（{} / {} 字节）", name, written, declared);
    }
    if (err) {
      (void)folder->Remove(tmp);
      undo();
      return Fail(*err);
    }
    // Flattening can bring two files to the same name. They are compared without case, so "a/Frpc"
    // and "b/frpc" collide, and the later entry replaces the earlier one.
    auto same = std::find_if(parts.begin(), parts.end(),
                             [&](const Part& p) { return Lower(p.name) == Lower(name); });
    if (same != parts.end()) {
      (void)folder->Remove(same->tmp);
      *same = {tmp, name};
    } else {
      parts.push_back({tmp, name});
    }
  }

  std::vector<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Never over a file that is there meanwhile.
    if (auto st = folder->Rename(parts[i].tmp, parts[i].name, /*replace=*/false); !st) {
      if (platform::ErrnoOf(st.error()) == EEXIST) {
        (void)folder->Remove(parts[i].tmp);
        // The file that appeared meanwhile stays, and its name is left out of the result because
        // this call did not place it.
        continue;
      }
      // Copied before the erase below, which shifts the parts and would leave index i pointing at
      // another one.
      const std::string failed = parts[i].name;
      // Parts before i have no temporary file any more. With four parts and a failure at i = 2,
      // undo removes the temporary files of parts 2 and 3, and finds the renamed ones through
      // placed.
      parts.erase(parts.begin(), parts.begin() + static_cast<long>(i));
      undo();
      return Fail(Errorf(500, "放置 {} 失败：{}", failed,
                         SystemWords(platform::ErrnoOf(st.error()))));
    }
    placed.push_back(parts[i].name);
    names.push_back(parts[i].name);
  }
  return names;
}

// Returns advice for a missing client or one without execute permission, followed by the folder;
// an empty string means there is no hint for this error.
std::string FrpcBlockedHint(const Error& err, const fs::path& dir) {
  std::string head;
  if (err.Is(kFrpcGone)) {
    head =
        "frpc 不见了，多半是被杀毒软件或别的程序删掉了。把 frpc "
        "放回去（或删掉这个文件夹里剩下的文件让 "
        "Quarvane 重新下载），然后再启动隧道";
  } else if (err.Is("tunnel.frpc_noexec")) {
    head = "frpc 没有执行权限。给它加上执行权限（chmod +x），然后再启动隧道";
  } else {
    return "";
  }
  return head + "。frpc 在这个文件夹：" + dir.string();
}

// Looks at the disk to tell whether the client has vanished: either its folder does not exist, or
// the folder opens and has no such entry. Any other failure proves nothing about the file, so it
// gives no hint.
std::string FrpcGoneHint(const fs::path& exe) {
  auto folder = atomicfile::KeptAt(exe.parent_path());
  bool gone = !folder && platform::ErrnoOf(folder.error()) == ENOENT;
  if (folder) {
    auto there = folder->Entry(exe.filename().string());
    gone = there && !there->has_value();
  }
  return gone ? FrpcBlockedHint(ErrFrpcGone(), exe.parent_path()) : "";
}

}  // namespace qv::tunnel
