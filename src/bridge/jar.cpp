#include "bridge/jar.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "atomicfile/pathlock.h"
#include "base/ascii.h"
#include "bridge/jar_digests.h"
#include "bridge/props.h"

namespace qv::bridge {

std::string_view BuiltInMainJar();
std::string_view BuiltInJavafmlJar();

namespace fs = std::filesystem;

namespace {

std::mutex g_test_mu;
std::function<std::string_view(std::string_view)> g_test_bytes;

std::string Sha256Hex(std::string_view b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(b.data(), b.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string Normalize(std::string_view v) { return v.empty() ? "main" : std::string(v); }

const char* PinnedDigest(const std::string& v) {
  if (v == "main") return kMainJarSHA256;
  if (v == "javafml") return kJavafmlJarSHA256;
  return nullptr;
}

std::string_view RawBytes(const std::string& v) {
  {
    std::lock_guard lk(g_test_mu);
    if (g_test_bytes) return g_test_bytes(v);
  }
  return v == "main" ? BuiltInMainJar() : BuiltInJavafmlJar();
}

const char* kDamaged = "自带的桥接模组文件校验没通过。这个 Quarvane 可能已损坏，请重新下载。";

}  // namespace

void SetJarBytesForTest(std::function<std::string_view(std::string_view)> f) {
  std::lock_guard lk(g_test_mu);
  g_test_bytes = std::move(f);
}

nlohmann::json JarStatusJSON(const JarStatus& s) {
  nlohmann::json j = {{"installed", s.installed}};
  if (!s.file.empty()) j["file"] = s.file;
  if (!s.variant.empty()) j["variant"] = s.variant;
  j["current"] = s.current;
  if (!s.others.empty()) j["others"] = s.others;
  j["version"] = s.version;
  return j;
}

std::string JarName(std::string_view variant) {
  std::string v = Normalize(variant);
  if (v == "main") return "quarvane-voicebridge-0.2.0.jar";
  if (v == "javafml") return "quarvane-voicebridge-javafml-0.2.0.jar";
  return "";
}

bool IsBridgeJarName(std::string_view name) {
  std::string l = Lower(std::string(name));
  return l.starts_with("quarvane-voicebridge") && l.ends_with(".jar");
}

Result<std::string_view> Jar(std::string_view variant) {
  std::string v = Normalize(variant);
  const char* pinned = PinnedDigest(v);
  if (!pinned) {
    return Fail(
        BadRequest(fmt::format("未知的加载方式 {}", nlohmann::json(std::string(variant)).dump())));
  }
  std::string_view b = RawBytes(v);
  if (Sha256Hex(b) != pinned) return Fail(Internal(kDamaged));
  return b;
}

Result<JarStatus> InspectJar(const fs::path& mods_dir) {
  JarStatus st;
  std::error_code ec;
  if (!fs::exists(mods_dir, ec)) return st;
  fs::directory_iterator it(mods_dir, ec);
  if (ec) return Fail(Errorf(500, "读取 mods 文件夹失败：{}", ec.message()));
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code e2;
    if (e.is_directory(e2)) continue;
    std::string name = e.path().filename().string();
    if (IsBridgeJarName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    st.installed = true;
    bool identified = false;
    if (st.file.empty()) {
      for (const char* v : {"main", "javafml"}) {
        if (name != JarName(v)) continue;
        auto bytes = ReadWholeFile(mods_dir / name);
        if (bytes && Sha256Hex(*bytes) == PinnedDigest(v)) {
          st.file = name;
          st.variant = v;
          identified = true;
        }
      }
    }
    if (!identified) st.others.push_back(name);
  }
  std::sort(st.others.begin(), st.others.end());
  st.current = !st.file.empty() && st.others.empty();
  return st;
}

Result<InstallResult> InstallJar(const fs::path& mods_dir, std::string_view variant) {
  auto bytes = Jar(variant);
  if (!bytes) return Fail(bytes.error());
  std::string v = Normalize(variant);
  std::string name = JarName(v);
  fs::path target = mods_dir / name;
  auto unlock_dir = atomicfile::LockPath(mods_dir / ".quarvane-voicebridge-install");
  auto unlock_target = atomicfile::LockPath(target);
  struct Release {
    atomicfile::Unlock& a;
    atomicfile::Unlock& b;
    ~Release() {
      b();
      a();
    }
  } release{unlock_dir, unlock_target};

  const std::string pinned = PinnedDigest(v);
  if (Sha256Hex(*bytes) != pinned) return Fail(Internal("桥接模组的文件校验没通过，没有安装。"));
  std::error_code ec;
  fs::create_directories(mods_dir, ec);
  if (ec) return Fail(Errorf(500, "创建 mods 文件夹失败：{}", ec.message()));

  auto existing = ReadWholeFile(target);
  if (!existing || *existing != *bytes) {
    auto st = atomicfile::WriteChecked(target, *bytes, 0644, [&](const fs::path& tmp) -> Status {
      auto back = ReadWholeFile(tmp);
      if (!back || Sha256Hex(*back) != pinned) {
        return Fail(Internal("写进 mods 的桥接模组校验失败，没有安装"));
      }
      return Ok();
    });
    if (!st) {
      return Fail(
          Wrap(fmt::format("安装桥接模组失败（{} 可能正被占用，停服后再试）：", name), st.error()));
    }
  }

  InstallResult out;
  fs::directory_iterator it(mods_dir, ec);
  if (ec) return Fail(Errorf(500, "读取 mods 文件夹失败：{}", ec.message()));
  std::vector<std::string> stale;
  for (const auto& e : it) {
    std::error_code e2;
    if (e.is_directory(e2)) continue;
    std::string n = e.path().filename().string();
    if (IsBridgeJarName(n) && n != name) stale.push_back(n);
  }
  std::sort(stale.begin(), stale.end());
  std::vector<std::string> failures;
  for (const auto& n : stale) {
    std::error_code e3;
    if (fs::remove(mods_dir / n, e3) && !e3) {
      out.outcome.removed.push_back(n);
    } else {
      failures.push_back(fmt::format("删不掉旧版本 {}（可能正被服务器占用，停服后再试）：{}", n,
                                     e3 ? e3.message() : "文件不见了"));
    }
  }
  auto status = InspectJar(mods_dir);
  if (!status) return Fail(status.error());
  out.outcome.status = *status;
  if (!failures.empty()) {
    std::string text;
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i) text += "\n";
      text += failures[i];
    }
    out.partial = Internal(text);
  }
  return out;
}

}  // namespace qv::bridge
