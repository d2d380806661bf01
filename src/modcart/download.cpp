// Putting one Modrinth file into a server folder, and reading what the folder already holds.
// A download goes to a temporary file, is verified by SHA-1 and size, and is then placed without
// replacing anything: a name taken in between is left alone and reported as already there.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "atomicfile/pathlock.h"
#include "modcart/modcart.h"
#include "modcart/modrinth.h"
#include "modcart/util.h"
#include "platform/fs.h"
#include "winname/winname.h"

namespace qv::modcart {

Result<std::string> FileSHA1(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::ErrnoError(errno, "open " + path.string()));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(md);
      return Fail(platform::ErrnoError(err, "read " + path.string()));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

namespace {

bool SafeModrinthName(const std::string& n) {
  if (n.empty() || n.find_first_of("\\/:*?\"<>|") != std::string::npos || n[0] == '.') return false;
  for (unsigned char c : n) {
    if (c < 0x20) return false;
  }
  if (!Lower(n).ends_with(".jar") || fs::path(n).filename().string() != n) return false;
  return winname::OK(n);
}

// Scheme and host (without port) of an address; empty scheme when it does not parse.
std::pair<std::string, std::string> SchemeHost(const std::string& url) {
  auto p = url.find("://");
  if (p == std::string::npos || p == 0) return {};
  std::string scheme = Lower(url.substr(0, p));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string rest = url.substr(p + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    host = host.substr(0, c);
  }
  if (host.empty() || host.find(' ') != std::string::npos) return {};
  return {scheme, host};
}

std::string Base(const fs::path& d) {
  auto n = d.filename().string();
  return n.empty() ? d.parent_path().filename().string() : n;
}

}  // namespace

Result<Service::Downloaded> Service::Download(const Context& ctx, const fs::path& folder,
                                              const dl::Progress& progress, const File& file) {
  if (!SafeModrinthName(file.file_name)) {
    return Fail(Error(
        502, fmt::format("Modrinth 给的文件名不对：{}", nlohmann::json(file.file_name).dump())));
  }
  if (file.sha1.size() != 40) {
    return Fail(Error(502, fmt::format("Modrinth 没给 {} 的 SHA-1，不下载", file.file_name)));
  }
  auto [scheme, host] = SchemeHost(file.url);
  if (scheme.empty() || (official_ && (scheme != "https" || host != kFileHost))) {
    return Fail(Error(502, fmt::format("Modrinth 给的 {} 的下载地址不对", file.file_name)));
  }
  fs::path target = folder / file.file_name;
  auto unlock = atomicfile::LockPathContext(ctx, target);
  if (!unlock) return Fail(unlock.error());
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return Downloaded{target, true};
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return Fail(Internal(fmt::format("创建 {} 文件夹失败：{}", Base(folder), SysText(ec.value()))));
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = folder / fmt::format(".quarvane-download-{:016x}.download", rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(platform::ErrnoError(errno, "create"));
  if (::close(fd) != 0) {
    int err = errno;
    fs::remove(tmp, ec);
    return Fail(platform::ErrnoError(err, "close"));
  }
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove(p, e);
    }
  } cleanup{tmp};
  dl::Request req;
  req.urls = {file.url};
  req.dest = tmp;
  req.sha1 = file.sha1;
  req.min_size = std::min<std::int64_t>(std::max<std::int64_t>(file.size, 1), 1024);
  // The empty temporary file exists so its name is ours; the downloader must not take it as done.
  fs::remove(tmp, ec);
  if (auto r = dl::Fetch(ctx, progress, req, tuning_.fetch); !r) {
    return Fail(Wrap(fmt::format("下载 {} 失败：", file.file_name), r.error(), 502));
  }
  if (auto fs_ok = platform::SyncFile(tmp); !fs_ok) {
    return Fail(Internal(fmt::format("放进 {} 失败（可能正被占用，停服后再试）：{}", Base(folder),
                                     fs_ok.error().message)));
  }
  if (tuning_.before_place) tuning_.before_place(target);
  auto placed = platform::PlaceNoReplace(tmp, target);
  if (!placed) {
    int err = platform::ErrnoOf(placed.error());
    return Fail(Internal(fmt::format("放进 {} 失败（可能正被占用，停服后再试）：{}", Base(folder),
                                     err ? SysText(err) : placed.error().message)));
  }
  // Something took the name while the file was on its way: it stays as it is.
  if (!*placed) return Downloaded{target, true};
  return Downloaded{target, false};
}

Local Service::ScanLocal(const Context& ctx, const fs::path& folder) {
  Local l;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    std::string n = it->path().filename().string();
    if (Lower(n).ends_with(".jar")) names.push_back(n);
  }
  if (ec) return Local{};
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> hash_of;
  std::vector<std::string> distinct;
  for (const auto& n : names) {
    l.jar_names.push_back(n);
    auto h = FileSHA1(folder / n);
    if (!h) continue;
    hash_of[n] = *h;
    if (!l.by_sha1.count(*h)) {
      l.by_sha1[*h] = n;
      distinct.push_back(*h);
    }
  }
  if (auto mods = modinfo::ReadDir(folder)) {
    for (const auto& m : *mods) {
      if (m.disabled || m.id.empty()) continue;
      l.mod_ids.push_back(m.id);
      for (const auto& a : m.also) l.mod_ids.push_back(a);
      l.mod_names.emplace(Lower(m.id), m.file);
    }
  }
  if (!distinct.empty()) {
    if (auto vf = VersionFiles(ctx, distinct)) {
      std::map<std::string, nlohmann::json> lower;
      for (auto& [k, v] : *vf) lower[Lower(k)] = v;
      for (const auto& n : l.jar_names) {
        auto h = hash_of.find(n);
        if (h == hash_of.end()) continue;
        auto v = lower.find(h->second);
        if (v == lower.end()) continue;
        std::string pid = S(v->second, "project_id");
        if (!pid.empty() && !l.by_project.count(pid)) l.by_project[pid] = n;
      }
    }
  }
  return l;
}

std::optional<std::string> Local::Has(const nlohmann::json& project,
                                      const std::string& file) const {
  std::string id = S(project, "id");
  if (auto it = by_project.find(id); !id.empty() && it != by_project.end()) return it->second;
  if (!file.empty()) {
    for (const auto& n : jar_names) {
      if (Lower(n) == Lower(file)) return n;
    }
  }
  std::string slug = S(project, "slug");
  if (!slug.empty()) {
    for (const auto& m : mod_ids) {
      if (Lower(m) == Lower(slug)) {
        std::string t = S(project, "title");
        return t.empty() ? slug : t;
      }
    }
  }
  return std::nullopt;
}

}  // namespace qv::modcart
