/*
 * Takes the mod's jars from the user's folder, proves them against the manifest there, and puts
 * one into a server's mods folder. Jar gets its expectations from LoadPins and its bytes from
 * ReadBundled, which both refuse before anything is written. InstallJar then takes two locks,
 * checks the manifest again, writes and reads back the jar, and only then deletes the other bridge
 * jars; it ends with InspectJar, which tells what the folder now holds. The mods folder is listed,
 * read and changed through ModsDoor.
 */
#include "bridge/jar.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "app/trust.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/pathlock.h"
#include "atomicfile/serverfolder.h"
#include "base/ascii.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/syswords.h"
#include "bridge/props.h"

namespace qv::bridge {

namespace fs = std::filesystem;

namespace {

// A jar of the mod is far below this; a bigger file named like one is not read.
constexpr int64_t kMaxBundled = int64_t(64) << 20;

// Writes two digits per byte, high half first, so byte 0xa7 becomes "a7" and the 32 bytes become
// 64 characters. They are lower case because the result is compared as a plain string with
// Pin::sha256.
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

// Upper-case digits are refused here, since such a digest could never equal the output of
// Sha256Hex.
bool LowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Only the empty string is mapped. An unknown variant comes back unchanged, for Known or the name
// functions to turn down.
std::string Normalize(std::string_view v) { return v.empty() ? "main" : std::string(v); }

// The variants listed here must agree with JarName, BundledName and the loop in InspectJar.
bool Known(const std::string& v) { return v == "main" || v == "javafml"; }

// Without a folder (a service made without one) nothing is ever read from the working folder.
std::string Folder(const fs::path& bundle) {
  // This text goes into messages only; no path is built from it.
  return bundle.empty() ? std::string("数据文件夹的 runtimes/mods") : bundle.string();
}

// Gives problems of the user's folder the status 409; an unknown variant gets its 400 directly in
// Jar.
Error NotIncluded(std::string text) { return Conflict(std::move(text)); }

}  // namespace

// A file of the folder: a regular file of at most kMaxBundled bytes. Missing is NotFound.
Result<std::string> ReadBundled(const std::filesystem::path& p) {
  // An empty bundle joined with a file name gives a relative path, so this line is what keeps the
  // working folder out.
  if (p.is_relative()) return Fail(NotFound(p.filename().string()));
  std::error_code ec;
  // status follows links, so a link to a regular file passes. Any error here, not just absence, is
  // reported as NotFound.
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return Fail(NotFound(p.filename().string()));
  if (!fs::is_regular_file(st)) return Fail(Internal("不是普通文件"));
  auto size = fs::file_size(p, ec);
  if (ec) return Fail(Internal(SystemWords(ec)));
  // The size is tested before reading, so an oversized file never reaches memory. Exactly 64 MiB
  // still passes.
  if (static_cast<int64_t>(size) > kMaxBundled) return Fail(Internal("文件太大"));
  // What is copied from here runs inside the servers as the game.
  if (auto trusted = app::CheckRunnable("模组文件", p, "没有拿它装进服务器"); !trusted) {
    return Fail(trusted.error());
  }
  return ReadWholeFile(p);
}


nlohmann::json JarStatusJSON(const JarStatus& s) {
  nlohmann::json j = {{"installed", s.installed}};
  // Empty fields are left out of the object, while installed, current and version are always
  // there.
  if (!s.file.empty()) j["file"] = s.file;
  if (!s.variant.empty()) j["variant"] = s.variant;
  j["current"] = s.current;
  if (!s.others.empty()) j["others"] = s.others;
  j["version"] = s.version;
  return j;
}

std::string JarName(std::string_view variant) {
  std::string v = Normalize(variant);
  // The version is spelled out in these names and not taken from kBridgeVersion, so a new version
  // has to be entered in both places.
  if (v == "main") return "quarvane-voicebridge-0.2.0.jar";
  if (v == "javafml") return "quarvane-voicebridge-javafml-0.2.0.jar";
  return "";
}

// LoadPins demands exactly these names in the manifest's `file` fields. They carry no version,
// unlike the installed names.
std::string BundledName(std::string_view variant) {
  std::string v = Normalize(variant);
  if (v == "main") return "quarvane-voicebridge.jar";
  if (v == "javafml") return "quarvane-voicebridge-javafml.jar";
  return "";
}

bool IsBridgeJarName(std::string_view name) {
  // Lowering the case first lets "Quarvane-VoiceBridge-0.2.0.JAR" count as ours. A name ending in
  // ".jar.disabled" fails the second test and is left alone.
  std::string l = Lower(std::string(name));
  return l.starts_with("quarvane-voicebridge") && l.ends_with(".jar");
}

// One bad row rejects the whole manifest, even when the caller wants the other variant. Problems
// in the parsed fields are collected, so the user reads them all in one sentence.
Result<std::map<std::string, Pin>> LoadPins(const fs::path& bundle) {
  const std::string folder = Folder(bundle);
  auto bytes = ReadBundled(bundle / kBridgeManifest);
  if (!bytes) {
    if (bytes.error().status == 404 || bytes.error().Is(qv::code::kNotFound))
      return Fail(NotIncluded(fmt::format(
          "这个 Quarvane 没有附带语音桥模组的清单：把 {} 放进 {} 后再试", kBridgeManifest, folder)));
    // Another user's file is said as it is: its sentence names the chown or chmod to run.
    if (bytes.error().Is("not_own")) return Fail(bytes.error());
    return Fail(
        NotIncluded(fmt::format("语音桥模组的清单 {} 读不出来{}：把它重新放进 {} 后再试",
                                kBridgeManifest, Bracketed(bytes.error().message), folder)));
  }
  auto bad = [&](const std::string& why) {
    return Fail(NotIncluded(fmt::format("语音桥模组的清单 {} 不对{}：把正确的清单放进 {} 后再试",
                                        kBridgeManifest, Bracketed(why), folder)));
  };
  // The depth is tested before parsing, so too much nesting gets its own explanation and not the
  // one for invalid JSON.
  if (!JsonDepthWithin(*bytes)) return bad(JsonTooDeep(kBridgeManifest).message);
  auto j = ParseJsonOrDiscarded(*bytes, kJsonStoredMax);
  if (j.is_discarded() || !j.is_object()) return bad("不是合法的 JSON");
  std::vector<std::string> problems;
  // A missing key yields null, which fails the integer test and is shown as "null". A fractional
  // 1.0 is refused as well.
  auto schema = j.value("schema", nlohmann::json());
  if (!schema.is_number_integer() || schema.get<int64_t>() != 1)
    problems.push_back(fmt::format("格式版本是 {}，只认 1", schema.dump()));
  auto mod = j.value("mod", nlohmann::json::object());
  if (!mod.is_object() || mod.value("id", nlohmann::json()) != kBridgeModId)
    problems.push_back(fmt::format("mod 的 id 不是 {}", kBridgeModId));
  else if (mod.value("version", nlohmann::json()) != kBridgeVersion)
    problems.push_back(fmt::format("模组版本是 {}，这个 Quarvane 要 {}",
                                   mod.value("version", nlohmann::json()).dump(), kBridgeVersion));
  std::map<std::string, Pin> pins;
  auto jars = j.value("jars", nlohmann::json());
  if (!jars.is_array() || jars.empty()) problems.push_back("没有列出 jar");
  // When `jars` is no array, the loop runs over an empty one, as the problem has already been
  // noted.
  for (const auto& r : jars.is_array() ? jars : nlohmann::json::array()) {
    // Normalize is not applied here: an empty or missing variant is unknown, so the manifest must
    // write "main" out.
    std::string v = r.is_object() && r.value("variant", nlohmann::json()).is_string()
                        ? r["variant"].get<std::string>()
                        : "";
    if (!Known(v)) {
      problems.push_back(fmt::format("不认识的加载方式 {}", nlohmann::json(v).dump()));
      // Skipping is also what protects the lines below: a known variant proves that `r` is an
      // object, and value() throws on anything else.
      continue;
    }
    Pin pin;
    pin.file = r.value("file", nlohmann::json()).is_string() ? r["file"].get<std::string>() : "";
    // A field of the wrong type becomes 0 or an empty string, which the checks below then report.
    pin.size = r.value("size", nlohmann::json()).is_number_integer() ? r["size"].get<int64_t>() : 0;
    pin.sha256 =
        r.value("sha256", nlohmann::json()).is_string() ? r["sha256"].get<std::string>() : "";
    // Comparing the whole name also rules out paths: "../quarvane-voicebridge.jar" is refused.
    // Each row reports its first problem only, and a repeated variant is a problem, not a
    // replacement.
    if (pin.file != BundledName(v))
      problems.push_back(fmt::format("{} 的 file 应该是 {}", v, BundledName(v)));
    else if (pin.size <= 0 || pin.size > kMaxBundled || !LowerHex64(pin.sha256))
      problems.push_back(fmt::format("{} 的 size 或 sha256 不对", v));
    else if (!pins.emplace(v, pin).second)
      problems.push_back(fmt::format("{} 出现了两次", v));
  }
  if (!problems.empty()) {
    std::string why;
    for (size_t i = 0; i < problems.size(); ++i) why += (i ? "；" : "") + problems[i];
    return bad(why);
  }
  return pins;
}

Result<std::string> Jar(const fs::path& bundle, std::string_view variant) {
  std::string v = Normalize(variant);
  // Tested before the folder is looked at, so an unknown variant is status 400 even when the
  // folder is empty.
  if (!Known(v)) {
    return Fail(
        BadRequest(fmt::format("未知的加载方式 {}", nlohmann::json(std::string(variant)).dump())));
  }
  const std::string folder = Folder(bundle), name = BundledName(v);
  std::error_code ec;
  // These two answers only choose the right sentence for what is missing; an error from exists
  // counts as absent. A missing manifest beside a present jar is left to LoadPins.
  bool present = !bundle.empty() && fs::exists(bundle / name, ec);
  bool listed = !bundle.empty() && fs::exists(bundle / kBridgeManifest, ec);
  if (!present && !listed)
    return Fail(NotIncluded(fmt::format("这个 Quarvane 没有附带语音桥模组：把 {} 和 {} 放进 {} 后再试",
                                        name, kBridgeManifest, folder)));
  if (!present)
    return Fail(NotIncluded(
        fmt::format("这个 Quarvane 没有附带语音桥模组：把 {} 放进 {} 后再试", name, folder)));
  auto pins = LoadPins(bundle);
  if (!pins) return Fail(pins.error());
  auto pin = pins->find(v);
  if (pin == pins->end())
    return Fail(NotIncluded(fmt::format("语音桥模组的清单 {} 里没有 {}：把正确的清单放进 {} 后再试",
                                        kBridgeManifest, name, folder)));
  auto bytes = ReadBundled(bundle / name);
  if (!bytes) {
    // The jar can disappear between the exists test and this read; it then gets the same sentence
    // as a missing one.
    if (bytes.error().status == 404)
      return Fail(NotIncluded(
          fmt::format("这个 Quarvane 没有附带语音桥模组：把 {} 放进 {} 后再试", name, folder)));
    if (bytes.error().Is("not_own")) return Fail(bytes.error());
    return Fail(NotIncluded(fmt::format("语音桥模组 {} 读不出来{}：把它重新放进 {} 后再试", name,
                                        Bracketed(bytes.error().message), folder)));
  }
  // The length comes first, so a jar of the wrong size is refused without hashing it.
  if (static_cast<int64_t>(bytes->size()) != pin->second.size ||
      Sha256Hex(*bytes) != pin->second.sha256)
    return Fail(NotIncluded(fmt::format(
        "{} 里的 {} 和清单 {} 对不上（大小或校验值）：把正确的 {} 放进 {} 后再试", folder, name,
        kBridgeManifest, name, folder)));
  // Moved out, since the string may hold up to 64 MiB.
  return std::move(*bytes);
}

// Each call reads and hashes the whole jar and drops the bytes. An unknown variant also gives a
// sentence, the one for status 400.
std::optional<std::string> Unavailable(const fs::path& bundle, std::string_view variant) {
  auto b = Jar(bundle, variant);
  if (b) return std::nullopt;
  return b.error().message;
}

namespace {

// The mods folder is reached through the door of the server folder holding it: one that is a
// link leading out is refused in words, never read, written or cleaned through.
struct ModsDoor {
  atomicfile::ServerFolder sf;
  std::string rel;  // "mods"
  std::string In(std::string_view name) const { return rel + "/" + std::string(name); }
};

// For "/srv/a/mods" the door opens "/srv/a" and `rel` is "mods". The path must not end in a slash,
// because filename() would then be empty.
Result<ModsDoor> OpenMods(const fs::path& mods_dir) {
  auto sf = atomicfile::ServerFolder::Open(mods_dir.parent_path());
  if (!sf) return Fail(sf.error());
  return ModsDoor{std::move(*sf), mods_dir.filename().string()};
}

// The names of the non-folder entries of the mods folder that are bridge jars.
Result<std::vector<std::string>> BridgeJars(const ModsDoor& m) {
  auto list = m.sf.List(m.rel);
  if (!list) return Fail(list.error());
  std::vector<std::string> names;
  for (const auto& e : *list) {
    // A link to a folder counts as a folder; a link to anything else is kept as a candidate.
    bool dir = e.kind == atomicfile::EntryKind::kDir ||
               (e.kind == atomicfile::EntryKind::kLink && e.target == atomicfile::EntryKind::kDir);
    if (!dir && IsBridgeJarName(e.name)) names.push_back(e.name);
  }
  return names;
}

// Four times kMaxBundled, so a jar that Jar accepted also fits when it is read back from the
// server.
constexpr std::size_t kJarMax = 256u << 20;

}  // namespace

Result<JarStatus> InspectJar(const fs::path& bundle, const fs::path& mods_dir) {
  JarStatus st;
  auto m = OpenMods(mods_dir);
  if (!m) {
    // A server folder or mods folder that does not exist is an ordinary state: nothing is
    // installed.
    if (m.error().Is(qv::code::kNotFound)) return st;
    return Fail(m.error());
  }
  auto found = BridgeJars(*m);
  if (!found) {
    if (found.error().Is(qv::code::kNotFound)) return st;
    // Returned unwrapped, so the caller can tell a folder leading outside from a failed listing by
    // its code.
    if (found.error().Is(atomicfile::kCodeOutside)) return Fail(found.error());
    return Fail(Wrap("读取 mods 文件夹失败：", found.error(), 500));
  }
  std::vector<std::string> names = std::move(*found);
  std::map<std::string, Pin> pins;
  if (!names.empty()) {
    // A failure of LoadPins is dropped on purpose of reporting: `pins` stays empty and every jar
    // found ends up in `others`.
    if (auto p = LoadPins(bundle)) pins = std::move(*p);
  }
  for (const auto& name : names) {
    st.installed = true;
    bool identified = false;
    // Once one jar is identified, later names go straight to `others` without being read.
    if (st.file.empty()) {
      for (const char* v : {"main", "javafml"}) {
        auto pin = pins.find(v);
        // The name must match exactly, letter case included, before any bytes are read. A case
        // twin therefore lands in `others` even with the right contents.
        if (name != JarName(v) || pin == pins.end()) continue;
        auto bytes = m->sf.Read(m->In(name), kJarMax);
        if (bytes && Sha256Hex(*bytes) == pin->second.sha256) {
          st.file = name;
          st.variant = v;
          identified = true;
        }
      }
    }
    if (!identified) st.others.push_back(name);
  }
  std::sort(st.others.begin(), st.others.end());
  // True only when the identified jar is the sole bridge jar. The right main jar beside an old
  // 0.1.0 sets `file` but leaves this false.
  st.current = !st.file.empty() && st.others.empty();
  return st;
}

// The order matters: refusals come first, then the new jar is written and verified, and old copies
// go last, so a failed write does not cost the server its older versions.
Result<InstallResult> InstallJar(const fs::path& bundle, const fs::path& mods_dir,
                                 std::string_view variant) {
  auto bytes = Jar(bundle, variant);
  if (!bytes) return Fail(bytes.error());
  std::string v = Normalize(variant);
  std::string name = JarName(v);
  fs::path target = mods_dir / name;
  // This name is the same for both variants, so installs of main and javafml into one folder take
  // turns; otherwise each could delete the other's jar as stale. Keep the order of the two locks
  // the same for every caller.
  auto unlock_dir = atomicfile::LockPath(mods_dir / ".quarvane-voicebridge-install");
  auto unlock_target = atomicfile::LockPath(target);
  // Releases both locks on every return below, in reverse order. It holds references, so the two
  // unlock objects must be declared before it.
  struct Release {
    atomicfile::Unlock& a;
    atomicfile::Unlock& b;
    ~Release() {
      b();
      a();
    }
  } release{unlock_dir, unlock_target};

  // The manifest may have changed since the bytes were read; they are written only when they
  // still match it.
  auto pins = LoadPins(bundle);
  if (!pins) return Fail(pins.error());
  auto pin = pins->find(v);
  // If the row has vanished, the digest is empty, which no hash equals, so the install is refused.
  const std::string pinned = pin == pins->end() ? "" : pin->second.sha256;
  if (Sha256Hex(*bytes) != pinned) {
    return Fail(NotIncluded(fmt::format(
        "{} 里的 {} 和清单 {} 对不上（大小或校验值）：把正确的 {} 放进 {} 后再试",
        Folder(bundle), BundledName(v), kBridgeManifest, BundledName(v), Folder(bundle))));
  }
  auto m = OpenMods(mods_dir);
  if (!m) return Fail(m.error());
  // Created only after the last manifest check, so a refusal leaves no new mods folder behind.
  if (auto made = m->sf.MakeDirs(m->rel); !made) {
    if (made.error().Is(atomicfile::kCodeOutside)) return Fail(made.error());
    return Fail(Wrap("创建 mods 文件夹失败：", made.error(), 500));
  }

  auto existing = m->sf.Read(m->In(name), kJarMax);
  // Identical bytes are not written again, which keeps the file's modification time. A missing or
  // unreadable file counts as different.
  if (!existing || *existing != *bytes) {
    auto st = m->sf.Write(m->In(name), *bytes, 0644);
    if (st) {
      // Hashes what is actually stored. On a mismatch the file is removed, so the server does not
      // load a damaged jar, and `st` carries the failure to the branch below.
      auto back = m->sf.Read(m->In(name), kJarMax);
      if (!back || Sha256Hex(*back) != pinned) {
        (void)m->sf.Remove(m->In(name));
        st = Fail(Internal("写进 mods 的桥接模组校验失败，没有安装"));
      }
    }
    if (!st) {
      if (st.error().Is(atomicfile::kCodeOutside)) return Fail(st.error());
      return Fail(
          Wrap(fmt::format("安装桥接模组失败（{} 可能正被占用，停服后再试）：", name), st.error()));
    }
  }

  InstallResult out;
  auto found = BridgeJars(*m);
  if (!found) return Fail(Wrap("读取 mods 文件夹失败：", found.error(), 500));
  std::vector<std::string> stale;
  for (const auto& n : *found) {
    // Everything but the exact target name is stale, including the other variant and names
    // differing only in letter case.
    if (n != name) stale.push_back(n);
  }
  std::vector<std::string> failures;
  for (const auto& n : stale) {
    auto gone = m->sf.Remove(m->In(n));
    // Remove can succeed with false, meaning that the file was already gone; that is reported too.
    // One failure does not stop the remaining deletions.
    if (gone && *gone) {
      out.outcome.removed.push_back(n);
    } else {
      failures.push_back(fmt::format("删不掉旧版本 {}（可能正被服务器占用，停服后再试）：{}", n,
                                     gone ? std::string("文件不见了") : gone.error().message));
    }
  }
  // Runs while both locks are held, which works because InspectJar takes none itself. A copy that
  // could not be deleted shows up in `others` and makes `current` false.
  auto status = InspectJar(bundle, mods_dir);
  if (!status) return Fail(status.error());
  out.outcome.status = *status;
  // The new jar is in place by now, so leftover copies are reported beside the outcome and do not
  // fail the call.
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
