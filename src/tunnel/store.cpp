// The tunnel list and its document "tunnels.json".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/fs.h"
#include "secret/secret.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;

// Narrows a half-open range from both ends, so text made of nothing but whitespace ends with b
// equal to e and comes back empty. The casts matter because isspace is undefined for negative char
// values, which the bytes of Chinese text can be.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Wraps a load failure as a 503 under one code, whichever cause it had. The "corrupt" flag in data
// is more than a detail for the user: the Manager constructor reads it to decide whether another
// attempt is worth the wait.
Error LoadError(bool corrupt, Error cause) {
  Error e = Wrap(
      corrupt
          ? "隧道配置文件 tunnels.json 的内容坏了，读不出里面的隧道。为了不盖掉原来的隧道和凭据，"
            "修好之前不能添加、修改、删除或启动隧道："
          : "隧道配置文件 tunnels.json 读不出来（可能被别的程序占着，或者没有读取权限）。"
            "为了不盖掉原来的隧道和凭据，读出来之前不能添加、修改、删除或启动隧道：",
      std::move(cause), 503);
  e.hint =
      corrupt
          ? "Quarvane 文件夹里的 tunnels.json 内容坏了。用记事本修好它，或者改名挪走后从空列表开始"
          : "Quarvane 文件夹里的 tunnels.json "
            "读不出来，可能被别的程序占着。关掉占用它的程序后会自动重读";
  e.code = kLoadError;
  e.data = {{"corrupt", corrupt}};
  return e;
}

Error SaveError(Error cause) {
  Error e =
      Wrap("隧道配置没能写进磁盘（tunnels.json），这次的改动没有保存：", std::move(cause), 500);
  e.hint = "隧道配置写不进磁盘，这次没有保存。请检查磁盘是否已满、Quarvane 所在的文件夹是否只读";
  e.code = kSaveError;
  return e;
}

// The cause of a save failure, for log lines.
const Error& SaveCause(const Error& e) { return e.code == kSaveError && e.cause ? *e.cause : e; }

// The providers whose tunnels must carry a credential. ValidateKeep, LoadLocked and ReplaceLocked
// all ask here, so a further provider of that kind has to be added here to be treated alike in the
// three.
bool NeedsCredential(const std::string& provider) {
  return provider == kOpenFrp || provider == kNatFrp;
}

void ClearUnusedPorts(Tunnel& t) {
  t.server_addr.clear();
  t.server_port = t.remote_port = t.local_port = 0;
}

// Checks a tunnel and rewrites it in place: trims name and credential, fills in defaults and
// clears the fields its provider does not use. keep_credential lets an empty credential pass
// because a stored one is to stay; whether one really is stored is checked later, in
// ReplaceLocked.
Status ValidateKeep(Tunnel& t, bool keep_credential) {
  t.name = Trim(t.name);
  t.credential = Trim(t.credential);
  if (t.name.empty()) return Fail(BadRequest("请填写隧道名称"));
  if (t.purpose.empty()) t.purpose = "game";
  if (t.purpose != "game" && t.purpose != "voice") {
    return Fail(Errorf(400, "未知的用途：{}（可选 game 游戏、voice 语音）", t.purpose));
  }
  // Zero gets through this loop because it stands for a port not filled in; the custom branch
  // below then insists on positive ports. So -1 and 70000 fail here, for every provider.
  for (auto [what, port] : {std::pair{"服务器端口", t.server_port}, {"公网端口", t.remote_port},
                            {"本地端口", t.local_port}}) {
    if (port < 0 || port > 65535) {
      return Fail(Errorf(400, "{}要在 1 到 65535 之间（现在是 {}）", what, port));
    }
  }
  if (t.provider == kCustom) {
    if (t.proto.empty()) t.proto = "tcp";
    if (t.proto != "tcp" && t.proto != "udp")
      return Fail(BadRequest("自定义 frps 的协议只能是 tcp 或 udp"));
    // Normalised before the empty check and before it is stored, as ReplaceLocked later compares
    // server addresses in this form.
    t.server_addr = NormServerAddr(t.server_addr);
    if (t.server_addr.empty() || t.server_port <= 0 || t.remote_port <= 0) {
      return Fail(BadRequest("自定义 frps 需填写服务器地址、端口与公网远程端口"));
    }
    if (auto st = CheckServerAddr(t.server_addr); !st) return st;
    if (t.local_port <= 0) return Fail(BadRequest("请填写本地端口（MC 服务器端口）"));
    return Ok();
  }
  // Past this point the provider is not custom: the protocol is dropped, and ClearUnusedPorts
  // wipes the server address and ports, so leftovers from a form or an earlier provider are not
  // saved.
  t.proto.clear();
  if (NeedsCredential(t.provider)) {
    if ((t.credential.empty() && !keep_credential) || Trim(t.proxy_id).empty()) {
      return Fail(BadRequest("请填写凭据与隧道 ID（在服务商官网创建隧道后获取）"));
    }
    ClearUnusedPorts(t);
    return Ok();
  }
  return Fail(Errorf(400, "未知服务商: {}", t.provider));
}

// Keeps a custom tunnel from publishing the program's own web port. A guard of zero or less
// switches the check off. Run it after ValidateKeep, under mu_, since the callers pass
// guard_port_.
Status CheckGuardPort(const Tunnel& t, int guard) {
  if (guard > 0 && t.provider == kCustom && t.local_port == guard) {
    return Fail(Errorf(
        400,
        "本地端口 {} 是 Quarvane 自己的网页端口，不能映射到公网：要填的是 Minecraft 服务器的端口",
        guard));
  }
  return Ok();
}

Error ErrStarting(const char* verb) {
  return Errorf(409, "这条隧道正在启动，等它起来或停掉以后再{}", verb);
}

// A member of the wrong type names the entry and the member.
Error TypeError(size_t index, const std::string& key, const char* want) {
  return Errorf(400, "第 {} 条隧道的 {} 应该是{}", index + 1, key, want);
}

// Builds a tunnel from one entry of the file. Keys match whatever their case, a null member leaves
// the default, and keys matched by no branch are passed over, which means the next save drops
// them, as ToJson writes known members alone. The first member of a wrong type fails the whole
// entry.
Result<Tunnel> DecodeTunnel(const nlohmann::json& j, size_t index) {
  Tunnel t;
  if (!j.is_object()) return Fail(Errorf(400, "第 {} 条隧道不是 JSON 对象", index + 1));
  // items() walks the keys in sorted order, so if an entry has both "Name" and "name", the
  // lower-case one comes later and wins, unless it is null.
  for (const auto& [k, v] : j.items()) {
    std::string key = Lower(k);
    auto str = [&](std::string& out) -> Status {
      if (v.is_null()) return Ok();
      if (!v.is_string()) return Fail(TypeError(index, k, "文本"));
      out = v.get<std::string>();
      return Ok();
    };
    auto num = [&](int& out) -> Status {
      if (v.is_null()) return Ok();
      // The range test must come before the narrowing to int: 3000000000 is a valid JSON integer
      // but would not fit, so it is refused rather than stored as some other number.
      if (!v.is_number_integer() || v.get<long long>() < INT32_MIN ||
          v.get<long long>() > INT32_MAX) {
        return Fail(TypeError(index, k, "整数"));
      }
      out = v.get<int>();
      return Ok();
    };
    Status st;
    if (key == "id")
      st = str(t.id);
    else if (key == "provider")
      st = str(t.provider);
    else if (key == "name")
      st = str(t.name);
    else if (key == "credential")
      st = str(t.credential);
    else if (key == "proxyid")
      st = str(t.proxy_id);
    else if (key == "serveraddr")
      st = str(t.server_addr);
    else if (key == "serverport")
      st = num(t.server_port);
    else if (key == "remoteport")
      st = num(t.remote_port);
    else if (key == "localport")
      st = num(t.local_port);
    else if (key == "boundinstance")
      st = str(t.bound);
    else if (key == "autostart") {
      if (!v.is_null() && !v.is_boolean())
        st = Fail(TypeError(index, k, "true 或 false"));
      else if (v.is_boolean())
        t.auto_start = v.get<bool>();
    } else if (key == "publicaddr")
      st = str(t.public_addr);
    else if (key == "purpose")
      st = str(t.purpose);
    else if (key == "proto")
      st = str(t.proto);
    if (!st) return Fail(st.error());
  }
  return t;
}

}  // namespace

// Writes the form DecodeTunnel reads back, so a new field needs a line in both. Empty texts and
// zero ports are left out, which loses nothing because decoding starts from the same defaults. The
// credential goes out exactly as the tunnel holds it; callers decide whether that is the sealed
// text or a blank.
nlohmann::ordered_json ToJson(const Tunnel& t) {
  nlohmann::ordered_json j;
  j["id"] = t.id;
  j["provider"] = t.provider;
  j["name"] = t.name;
  j["credential"] = t.credential;
  if (!t.proxy_id.empty()) j["proxyId"] = t.proxy_id;
  if (!t.server_addr.empty()) j["serverAddr"] = t.server_addr;
  if (t.server_port) j["serverPort"] = t.server_port;
  if (t.remote_port) j["remotePort"] = t.remote_port;
  if (t.local_port) j["localPort"] = t.local_port;
  if (!t.bound.empty()) j["boundInstance"] = t.bound;
  j["autoStart"] = t.auto_start;
  if (!t.public_addr.empty()) j["publicAddr"] = t.public_addr;
  if (!t.purpose.empty()) j["purpose"] = t.purpose;
  if (!t.proto.empty()) j["proto"] = t.proto;
  return j;
}

// Adds the live state to the stored members. Flags that are false are omitted, except "running",
// so a reader must take a missing flag as false.
nlohmann::ordered_json ToJson(const TunnelStatus& s) {
  auto j = ToJson(static_cast<const Tunnel&>(s));
  j["running"] = s.running;
  if (!s.last_error.empty()) j["lastError"] = s.last_error;
  if (s.cred_broken) j["credBroken"] = true;
  if (s.online) j["online"] = true;
  if (s.has_credential) j["hasCredential"] = true;
  return j;
}

// Turns request parameters into a patch where an unset field means "leave as it is". Missing and
// null both stay unset, while an empty string is a real value that overwrites. Unlike the keys in
// the file, these must match in case.
Result<Patch> PatchFromJson(const nlohmann::json& j) {
  Patch p;
  if (!j.is_object()) return Fail(BadRequest("隧道参数应该是 JSON 对象"));
  auto str = [&](const char* key, std::optional<std::string>& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return Ok();
    if (!j[key].is_string()) return Fail(Errorf(400, "参数 {} 应该是文本", key));
    out = j[key].get<std::string>();
    return Ok();
  };
  auto num = [&](const char* key, std::optional<int>& out) -> Status {
    if (!j.contains(key) || j[key].is_null()) return Ok();
    if (!j[key].is_number_integer()) return Fail(Errorf(400, "参数 {} 应该是整数", key));
    out = j[key].get<int>();
    return Ok();
  };
  // The braced list runs all the calls, left to right, before the loop looks at one result. With
  // several bad parameters the first in this order is reported, and the partly filled patch is
  // thrown away.
  for (auto st : {str("provider", p.provider), str("name", p.name), str("credential", p.credential),
                  str("proxyId", p.proxy_id), str("serverAddr", p.server_addr),
                  num("serverPort", p.server_port), num("remotePort", p.remote_port),
                  num("localPort", p.local_port), str("boundInstance", p.bound),
                  str("purpose", p.purpose), str("proto", p.proto)}) {
    if (!st) return Fail(st.error());
  }
  if (j.contains("autoStart") && !j["autoStart"].is_null()) {
    if (!j["autoStart"].is_boolean())
      return Fail(BadRequest("参数 autoStart 应该是 true 或 false"));
    p.auto_start = j["autoStart"].get<bool>();
  }
  return p;
}

// Settles the folders, loads the list and cleans up the custom frpc files. data_dir has to be
// settled first, since the two provider folders and the path of tunnels.json derive from it. A
// failed load does not stop construction: the error stays in load_err_ and blocks saving.
Manager::Manager(ManagerOptions opt) : opt_(std::move(opt)) {
  if (opt_.data_dir.empty()) opt_.data_dir = app::DataDir();
  if (opt_.providers.runtimes_dir.empty()) opt_.providers.runtimes_dir = opt_.data_dir / "runtimes";
  if (opt_.providers.cache_dir.empty()) opt_.providers.cache_dir = opt_.data_dir / "cache";
  opt_.providers = opt_.providers.Filled();
  if (!opt_.bus) opt_.bus = &events::Default();
  file_ = opt_.data_dir / "tunnels.json";
  std::lock_guard lock(mu_);
  load_err_ = LoadLocked();
  // Up to three more attempts, four reads in all, and just for a file that could not be read: a
  // program holding it may let go, whereas damaged content will not mend by waiting.
  for (int i = 0; i < 3 && load_err_ && !load_err_->data.value("corrupt", false); ++i) {
    std::this_thread::sleep_for(opt_.load_retry);
    load_err_ = LoadLocked();
  }
  if (load_err_)
    log::Printf("隧道配置没读出来，读成之前不许保存（免得盖掉原文件）: {}", load_err_->message);
  ScrubCustomConfigs();
}

// Reads tunnels.json into memory; the caller holds mu_ and stores the result in load_err_.
// Everything is decoded into locals first, so a failure on the way leaves tunnels_, seq_ and
// broken_ untouched. A missing or blank file counts as an empty list, not as an error.
std::optional<Error> Manager::LoadLocked() {
  // Never through a link at the name, never waiting on a pipe there: a start that read a pipe
  // would wait for good. What stands there instead of a file stays until the user moves it.
  // The data folder itself must be there before a missing file is taken as an empty list.
  auto home = atomicfile::KeptAt(file_.parent_path());
  if (!home) {
    const int err = platform::ErrnoOf(home.error());
    if (err == ENOTDIR) {
      return LoadError(false, Errorf(500, "程序文件夹的位置上不是文件夹：{}",
                                     file_.parent_path().string()));
    }
    if (err != 0) {
      return LoadError(false,
                       Errorf(500, "程序文件夹访问不了：{}", atomicfile::WhyUnreadable(err)));
    }
    return LoadError(false, home.error());
  }
  const std::string name = file_.filename().string();
  auto read = home->Read(name, kJsonStoredMax);
  if (!read) {
    // "Not found" is the one read error that may lead to an empty list. Any other is reported, or
    // the next save would write an empty list over tunnels that are still there.
    if (!read.error().Is(code::kNotFound)) {
      return LoadError(atomicfile::NotADocument(read.error()), read.error());
    }
    // Looks a second time before believing the file is missing. If something stands at the name
    // now, the load fails as unreadable and can be retried, instead of starting empty and later
    // replacing it.
    auto there = home->Entry(name);
    if (!there) return LoadError(false, Wrap("tunnels.json ", there.error()));
    if (*there) {
      return LoadError(false, Error(500, "刚才读的时候说不存在，再看又在了，这次先不读"));
    }
    return std::nullopt;
  }
  std::string data = std::move(*read);
  // Drops a UTF-8 byte order mark before the blank test and the parser see the text. A file of
  // just those three bytes becomes empty and counts as no tunnels.
  if (data.size() > 2 && data.compare(0, 3, "\xEF\xBB\xBF") == 0) data.erase(0, 3);
  if (std::all_of(data.begin(), data.end(),
                  [](char c) { return std::isspace(static_cast<unsigned char>(c)); })) {
    log::Line("tunnels.json 是空的，按没有隧道处理");
    return std::nullopt;
  }
  auto parsed = ParseJsonNamed(data, kJsonStoredMax, "tunnels.json");
  if (!parsed) return LoadError(true, parsed.error());
  nlohmann::json doc = std::move(*parsed);
  std::vector<Tunnel> list;
  long long seq = 0;
  if (!doc.is_null()) {
    if (!doc.is_object()) return LoadError(true, Error(400, "文件内容不是一个 JSON 对象"));
    bool has_tunnels = false, other = false;
    for (const auto& [k, v] : doc.items()) {
      std::string key = Lower(k);
      if (key == "tunnels") {
        has_tunnels = true;
        if (v.is_null()) continue;
        if (!v.is_array()) return LoadError(true, Error(400, "\"tunnels\" 应该是一个列表"));
        for (size_t i = 0; i < v.size(); ++i) {
          // Null entries are skipped but still counted in i, so the number in an error message
          // matches the entry's position in the file.
          if (v[i].is_null()) continue;
          auto t = DecodeTunnel(v[i], i);
          if (!t) return LoadError(true, t.error());
          list.push_back(std::move(*t));
        }
      } else if (key == "seq") {
        if (v.is_null()) continue;
        if (!v.is_number_integer()) return LoadError(true, Error(400, "\"seq\" 应该是整数"));
        seq = v.get<long long>();
      } else {
        other = true;
      }
    }
    // A document with unknown keys but no "tunnels" probably had the key misspelt. Taking it as
    // empty would let the next save discard its entries, so {"tunnel":[]} is refused, while {} and
    // {"seq":4} load as empty lists.
    if (!has_tunnels && other) {
      return LoadError(true, Error(400, "文件里找不到 \"tunnels\" 这一项（键名是不是改错了）"));
    }
  }
  // Must be cleared before the write-back further down, because SaveLocked refuses as long as
  // load_err_ is set.
  load_err_.reset();
  tunnels_ = std::move(list);
  seq_ = seq;
  for (const auto& t : tunnels_) {
    // Raises seq_ to the highest number in use, so that Add cannot hand out an id already taken:
    // seq 3 with "tun12" in the list gives 12, and the next id is tun13. The limit of 18 digits
    // keeps stoll within long long, where it would otherwise throw. Ids of another shape, such as
    // "mine", are ignored.
    if (t.id.size() > 3 && t.id.size() <= 3 + 18 && t.id.starts_with("tun") &&
        std::all_of(t.id.begin() + 3, t.id.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      seq_ = std::max(seq_, std::stoll(t.id.substr(3)));
    }
  }
  broken_.clear();
  bool sealed_any = false;
  for (auto& t : tunnels_) {
    if (NeedsCredential(t.provider)) ClearUnusedPorts(t);
    // A credential found in plain text is sealed now. If sealing fails the text is kept, since
    // dropping it would lose the user's credential.
    if (!t.credential.empty() && !secret::IsSealed(t.credential)) {
      auto sealed = secret::Seal(t.credential);
      if (!sealed) {
        log::Printf("隧道「{}」的凭据加密失败，暂时保留明文: {}", t.name, sealed.error().message);
      } else {
        t.credential = *sealed;
        sealed_any = true;
      }
    } else if (!t.credential.empty() && !secret::Readable(t.credential)) {
      // Sealed, but not readable here. The tunnel stays in the list and is marked, until a new
      // credential is set, the old one is cleared or the tunnel is deleted.
      broken_.insert(t.id);
    }
  }
  if (sealed_any) {
    // A failed write-back does not fail the load: the list in memory is complete and already holds
    // the sealed form, which the next successful save writes out.
    if (auto st = SaveLocked(); !st) {
      log::Printf("隧道凭据加密后写回失败，文件里暂时还是明文，下次保存时再写: {}",
                  SaveCause(st.error()).message);
    }
  }
  return std::nullopt;
}

// Called first by LoadErr and by the methods that change the list, so a repaired file is picked up
// without a restart. After a successful load it returns at once and does not look at the file
// again.
std::optional<Error> Manager::RetryLoadLocked() {
  if (!load_err_) return std::nullopt;
  std::string before = load_err_->message;
  load_err_ = LoadLocked();
  if (load_err_) {
    // Logged when the reason changes; repeated calls with the same failure would otherwise fill
    // the log.
    if (load_err_->message != before) log::Printf("隧道配置还是没读出来: {}", load_err_->message);
    return load_err_;
  }
  log::Printf("隧道配置读出来了（{} 条隧道），恢复正常", tunnels_.size());
  return std::nullopt;
}

// Writes the whole list; the caller holds mu_ and has already changed tunnels_, so on failure it
// must undo that change itself. Refusing while load_err_ is set is what keeps an unread file from
// being overwritten.
Status Manager::SaveLocked() {
  if (load_err_) return Fail(*load_err_);
  nlohmann::ordered_json doc;
  doc["seq"] = seq_;
  doc["tunnels"] = nlohmann::ordered_json::array();
  for (const auto& t : tunnels_) doc["tunnels"].push_back(ToJson(t));
  std::string text;
  try {
    // Rendered to a string before the file is touched: dump throws on text that is not valid
    // UTF-8, and at this point nothing has been written yet.
    text = doc.dump(2);
  } catch (const nlohmann::json::exception&) {
    return Fail(SaveError(Internal("隧道列表里有不是 UTF-8 的文字，没法写进 tunnels.json")));
  }
  auto home = atomicfile::KeptAt(file_.parent_path());
  if (!home) return Fail(SaveError(home.error()));
  if (auto st = home->Write(file_.filename().string(), text, 0600, /*protect=*/true); !st)
    return Fail(SaveError(st.error()));
  return Ok();
}

// The pointer leads into tunnels_, so it holds just while mu_ is held and no element is added or
// removed. Null means there is no such id.
Tunnel* Manager::GetLocked(const std::string& id) {
  for (auto& t : tunnels_) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

// Takes mu_ itself, unlike the methods ending in Locked. Empty text erases the entry, which is how
// an error is cleared; other text is cut by ClipLastErr before it is kept.
void Manager::SetLastErr(const std::string& id, const std::string& text) {
  std::lock_guard lock(mu_);
  if (text.empty()) {
    last_err_.erase(id);
  } else {
    last_err_[id] = ClipLastErr(text);
  }
}

// Old versions wrote the frps token into the custom tunnels' files in the clear.
void Manager::ScrubCustomConfigs() {
  // Every failure here is skipped or logged, so an unreadable folder or file does not keep the
  // program from starting.
  fs::path dir = FrpcDir(opt_.providers, kCustom);
  auto folder = atomicfile::KeptAt(dir);
  if (!folder) return;
  // Each file is judged as it is read: one another user could change is left alone.
  auto entries = folder->List("", /*judge_each=*/false);
  if (!entries) return;
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    // Limited to regular files named like the tunnels' ids, such as tun1.toml. An frpc.toml in the
    // same folder is left alone.
    if (!n.starts_with("tun") || !n.ends_with(".toml") || e.kind != atomicfile::EntryKind::kFile)
      continue;
    auto read = folder->Read(n, kJsonStoredMax);
    if (!read) continue;
    std::string text = std::move(*read);
    // "auth.token" without ".Envs." means the token itself is in the file. With a template such as
    // {{ .Envs.NAME }} frpc takes it from the environment, so that file may stay.
    if (text.find("auth.token") != std::string::npos && text.find(".Envs.") == std::string::npos) {
      if (auto gone = folder->Remove(n); !gone) {
        log::Printf("删除带明文 token 的旧 frpc 配置失败（{}）: {}", (dir / n).string(),
                    gone.error().message);
      }
    }
  }
}

Status Manager::LoadErr() {
  std::lock_guard lock(mu_);
  if (auto e = RetryLoadLocked()) return Fail(*e);
  return Ok();
}

// Joins each stored tunnel with its entries in running_, last_err_ and broken_, all under one lock
// so they belong to the same moment. It does not retry a failed load, so the list may be empty
// while LoadErr reports why.
std::vector<TunnelStatus> Manager::List() {
  std::lock_guard lock(mu_);
  std::vector<TunnelStatus> out;
  for (const auto& t : tunnels_) {
    TunnelStatus s;
    static_cast<Tunnel&>(s) = t;
    auto run = running_.find(t.id);
    s.running = run != running_.end();
    // The test of s.running comes first because run may be the end iterator, which must not be
    // dereferenced.
    s.online = s.running && run->second->online;
    if (auto e = last_err_.find(t.id); e != last_err_.end()) s.last_error = e->second;
    s.cred_broken = broken_.contains(t.id);
    // Taken before the credential is blanked on the next line. Callers learn that one exists, but
    // get not even its sealed form.
    s.has_credential = !t.credential.empty();
    s.credential.clear();
    // Filled in on the copy alone; an entry loaded without a purpose stays that way in tunnels_
    // until an edit runs it through ValidateKeep.
    if (s.purpose.empty()) s.purpose = "game";
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Manager::Credentials() {
  std::vector<std::string> sealed;
  {
    // The lock covers just the copying, so other calls need not wait for the unsealing below.
    std::lock_guard lock(mu_);
    for (const auto& t : tunnels_) {
      if (!t.credential.empty()) sealed.push_back(t.credential);
    }
  }
  // Unsealing is slow and needs no lock.
  std::vector<std::string> out;
  for (auto& c : sealed) {
    auto plain = secret::Unseal(c);
    // A value that cannot be unsealed is returned as stored rather than left out.
    out.push_back(plain ? *plain : c);
  }
  return out;
}

// Validates and seals before taking mu_; the load retry and the port check need the shared state
// and follow under it. An id in the argument is overwritten, and the returned copy has its
// credential blanked.
Result<Tunnel> Manager::Add(Tunnel t) {
  if (auto st = ValidateKeep(t, false); !st) return Fail(st.error());
  auto sealed = secret::Seal(t.credential);
  if (!sealed) return Fail(Wrap("凭据：", sealed.error()));
  t.credential = *sealed;
  std::lock_guard lock(mu_);
  // Has to precede the numbering, since a load at this point replaces both tunnels_ and seq_.
  if (auto e = RetryLoadLocked()) return Fail(*e);
  if (auto st = CheckGuardPort(t, guard_port_); !st) return Fail(st.error());
  ++seq_;
  t.id = "tun" + std::to_string(seq_);
  tunnels_.push_back(t);
  if (auto st = SaveLocked(); !st) {
    // Undoes both changes, so a tunnel that was not saved neither shows up in the list nor uses up
    // a number.
    tunnels_.pop_back();
    --seq_;
    return Fail(st.error());
  }
  t.credential.clear();
  return t;
}

// Applies the patch to a copy, validates that as a whole and hands it to ReplaceLocked. A
// credential that is missing, empty or blank means "keep the stored one"; removing it takes
// clear_credential.
Status Manager::PatchOpt(const std::string& id, bool clear_credential, const Patch& patch) {
  std::string plain_new = Trim(patch.credential.value_or(""));
  auto sealed_new = secret::Seal(plain_new);
  if (!sealed_new) return Fail(Wrap("凭据：", sealed_new.error()));
  std::lock_guard lock(mu_);
  if (auto e = RetryLoadLocked()) return Fail(*e);
  Tunnel* cur = GetLocked(id);
  if (!cur) return Fail(NotFound("隧道不存在"));
  Tunnel merged = *cur;
  if (patch.provider) merged.provider = *patch.provider;
  if (patch.name) merged.name = *patch.name;
  if (patch.proxy_id) merged.proxy_id = *patch.proxy_id;
  if (patch.server_addr) merged.server_addr = *patch.server_addr;
  if (patch.server_port) merged.server_port = *patch.server_port;
  if (patch.remote_port) merged.remote_port = *patch.remote_port;
  if (patch.local_port) merged.local_port = *patch.local_port;
  if (patch.bound) merged.bound = *patch.bound;
  if (patch.auto_start) merged.auto_start = *patch.auto_start;
  if (patch.purpose) merged.purpose = *patch.purpose;
  if (patch.proto) merged.proto = *patch.proto;
  // Holds the plain text just for ValidateKeep to judge. ReplaceLocked overwrites it on each of
  // its paths with nothing, the new sealed text or the stored one, so the plain text does not
  // reach the file.
  merged.credential = plain_new;
  if (clear_credential) {
    // Judged by the provider after the merge, so one patch may switch a tunnel to custom and clear
    // its credential.
    if (merged.provider != kCustom) {
      return Fail(
          BadRequest("只有自定义 frps 的隧道能清除凭据，OpenFrp 和樱花穿透启动时必须带凭据"));
    }
    if (!plain_new.empty()) return Fail(BadRequest("要清除凭据，就不要同时填新的凭据"));
  }
  if (auto st = ValidateKeep(merged, !clear_credential && plain_new.empty()); !st) return st;
  return ReplaceLocked(id, plain_new.empty() ? "" : *sealed_new, clear_credential,
                       std::move(merged));
}

// Puts the merged tunnel in place of the stored one and saves. It needs mu_ held and a tunnel that
// went through ValidateKeep, because the address comparison below relies on its normalised form.
// Running and starting tunnels are refused.
Status Manager::ReplaceLocked(const std::string& id, const std::string& sealed_new, bool clear,
                              Tunnel merged) {
  if (auto st = CheckGuardPort(merged, guard_port_); !st) return st;
  if (running_.contains(id)) return Fail(Conflict("请先停止隧道再修改"));
  if (starting_.contains(id)) return Fail(ErrStarting("改"));
  Tunnel* cur = GetLocked(id);
  if (!cur) return Fail(NotFound("隧道不存在"));
  merged.id = id;
  if (clear) {
    merged.credential.clear();
  } else if (!sealed_new.empty()) {
    merged.credential = sealed_new;
  } else {
    // A kept credential belongs to the server it was entered for. Changing the provider, or a
    // custom tunnel's address or port, say from 7000 to 7001, calls for entering it again, or the
    // old token would go to a different server. The stored address is normalised first, as one
    // loaded from the file may not be.
    if (!cur->credential.empty() &&
        (merged.provider != cur->provider ||
         (merged.provider == kCustom && (NormServerAddr(cur->server_addr) != merged.server_addr ||
                                         cur->server_port != merged.server_port)))) {
      return Fail(BadRequest("换了服务商或 frps 地址、端口，要重新填一次凭据"));
    }
    // ValidateKeep accepted the empty credential on the promise that one is stored. Here it turns
    // out that none is.
    if (cur->credential.empty() && NeedsCredential(merged.provider)) {
      return Fail(BadRequest("请填写凭据与隧道 ID（在服务商官网创建隧道后获取）"));
    }
    merged.credential = cur->credential;
  }
  Tunnel old = *cur;
  *cur = merged;
  if (auto st = SaveLocked(); !st) {
    *GetLocked(id) = old;
    return st;
  }
  // A new or cleared credential ends the "unreadable" mark, but not before the save has succeeded.
  // An edit that keeps the old credential keeps the mark too.
  if (clear || !sealed_new.empty()) broken_.erase(id);
  return Ok();
}

// Removes a tunnel that is neither running nor starting. seq_ stays as it is, so the number of a
// deleted tunnel is not given out again.
Status Manager::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto e = RetryLoadLocked()) return Fail(*e);
  if (running_.contains(id)) return Fail(Conflict("请先停止隧道再删除"));
  if (starting_.contains(id)) return Fail(ErrStarting("删"));
  auto it =
      std::find_if(tunnels_.begin(), tunnels_.end(), [&](const Tunnel& t) { return t.id == id; });
  if (it == tunnels_.end()) return Fail(NotFound("隧道不存在"));
  // The whole list is copied, so a failed save brings the tunnel back in its old place.
  auto old = tunnels_;
  tunnels_.erase(it);
  if (auto st = SaveLocked(); !st) {
    tunnels_ = std::move(old);
    return st;
  }
  broken_.erase(id);
  return Ok();
}

// Creates the console on first request and returns the same one for that id afterwards. The id is
// not checked against the list.
std::shared_ptr<procutil::Console> Manager::Console(const std::string& id) {
  std::lock_guard lock(mu_);
  auto& c = consoles_[id];
  if (!c) c = procutil::NewConsole();
  return c;
}

// Takes effect for later calls of Add and PatchOpt; tunnels already in the list are not checked
// again.
void Manager::SetGuardPort(int port) {
  std::lock_guard lock(mu_);
  guard_port_ = port;
}

}  // namespace qv::tunnel
