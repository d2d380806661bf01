/*
 * Finds the newest release of a GitHub repository and decides whether it is newer than the running
 * program. The Check overloads end in the four-argument one, which reads the feed at FeedBase,
 * picks a release by channel, matches its assets to this build's suffix and lets FetchChecksum
 * look up the digest of the chosen file. CheckConfigured turns that result into a JSON reply,
 * while CheckOnStart only logs it. The feed address is the one piece of state that can be changed
 * at run time, and a mutex guards it.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <mutex>

#include "app/config.h"
#include "base/ascii.h"
#include "base/log.h"
#include "dl/client.h"
#include "dl/fetch.h"
#include "update/update.h"

namespace qv::update {
namespace {

// Guards base_setting. It is held just for the copy or the assignment, so no request runs under
// it.
std::mutex base_mu;
std::string base_setting;

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

struct FeedAsset {
  std::string name, url;
  std::int64_t size = 0;
};

struct FeedRelease {
  std::string tag, body;
  bool draft = false, prerelease = false;
  std::vector<FeedAsset> assets;
};

// A missing key, a null, a value of the wrong type and a parent that is no object all give def.
// One malformed member therefore does not discard the release: a "size" of "12" in quotes reads as
// 0.
template <class T>
T Field(const nlohmann::json& j, const char* key, T def) {
  if (!j.is_object()) return def;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return def;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return def;
  }
}

// The names ReadRelease reads; the feed's keys match them without regard to letter case.
dl::BytesOptions ReleaseKeys() {
  dl::BytesOptions o;
  o.keys = {"tag_name", "name", "body", "draft", "prerelease", "assets", "browser_download_url",
            "size"};
  return o;
}

// Never fails. Input that is no object gives an empty tag, which both channels of Check turn down:
// "latest" through the tag pattern, "stable" through its test for an empty tag.
FeedRelease ReadRelease(const nlohmann::json& j) {
  FeedRelease r;
  r.tag = Field<std::string>(j, "tag_name", "");
  r.body = Field<std::string>(j, "body", "");
  r.draft = Field<bool>(j, "draft", false);
  r.prerelease = Field<bool>(j, "prerelease", false);
  if (j.is_object() && j.contains("assets") && j["assets"].is_array()) {
    for (const auto& a : j["assets"]) {
      r.assets.push_back({Field<std::string>(a, "name", ""),
                          Field<std::string>(a, "browser_download_url", ""),
                          Field<std::int64_t>(a, "size", 0)});
    }
  }
  return r;
}

// A feed that answered 404 was reached: the repository, or its release, is not there.
Error Unreachable(Error cause, std::string_view repo) {
  if (dl::HttpStatusOf(cause) == 404) {
    return Wrap(fmt::format("检查更新失败：GitHub 上没有找到仓库 {} 的发布版本（仓库名写对了吗？）：", repo),
                std::move(cause), 404);
  }
  // Every failure other than a 404 counts as a gateway error, including an answer that is not a
  // list.
  return Wrap("检查更新失败（连不上 GitHub）：", std::move(cause), 502);
}

Error NoRelease() { return Error(404, "这个仓库还没有任何发布版本"); }

const RE2& TagPattern() {
  // Three numbers are required, with an optional v in front and pre-release and build parts
  // behind: "v1.2.3-beta.1" matches, "1.2" and "nightly" do not. The pattern is compiled once, on
  // first use.
  static const RE2 re(R"(^[vV]?\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  return re;
}

}  // namespace

std::string CurrentVersion() { return QV_VERSION; }

// Kept in lower case, because Check compares it with the lower-cased asset name.
std::string AssetSuffix() {
#if defined(__aarch64__)
  return "-linux-arm64";
#else
  return "-linux-x64";
#endif
}

// The value from SetFeedBase wins, then the environment variable, then the public API; an empty
// string counts as unset at each stage. Trailing slashes are cut because the callers append
// "/repos/...".
std::string FeedBase() {
  std::string b;
  {
    std::lock_guard lock(base_mu);
    b = base_setting;
  }
  if (b.empty()) {
    if (const char* e = std::getenv("QUARVANE_UPDATE_API"); e && *e) b = e;
  }
  if (b.empty()) b = "https://api.github.com";
  while (b.ends_with('/')) b.pop_back();
  return b;
}

// Takes effect at the next Check, which reads the base anew. An empty string goes back to the
// environment variable or the default.
void SetFeedBase(std::string base) {
  std::lock_guard lock(base_mu);
  base_setting = std::move(base);
}

nlohmann::ordered_json Release::ToJSON() const {
  nlohmann::ordered_json j;
  j["tag"] = tag;
  j["notes"] = notes;
  j["sizeBytes"] = size_bytes;
  j["prerelease"] = prerelease;
  return j;
}

// Returns the digest listed for file_name, or an empty string on any failure. The digest's form is
// not examined here; Apply refuses an empty or malformed one before it downloads.
std::string FetchChecksum(const Context& ctx, const std::string& url, std::string_view file_name) {
  constexpr size_t kMax = 1 << 20;
  std::string body;
  dl::HttpRequest req;
  req.url = url;
  req.timeout = std::chrono::seconds(60);
  int status = 0;
  dl::Sink sink;
  sink.on_headers = [&](const dl::HttpResponse& r) -> Status {
    status = r.status;
    if (status != 200) return Fail(dl::HttpStatusError(status));
    return Ok();
  };
  // The list is read up to 1 MiB; what lies beyond is not looked at.
  sink.on_data = [&](std::span<const char> d) -> Status {
    // The subtraction cannot wrap, since the stream is ended as soon as the body reaches kMax.
    // With 1,048,000 bytes held, a chunk of 1,000 adds its first 576.
    body.append(d.data(), std::min(d.size(), kMax - body.size()));
    // An error is the way to end the stream early; its code lets the caller tell this deliberate
    // stop from a real failure.
    if (body.size() >= kMax) return Fail(Error(200, "enough").WithCode("update.enough"));
    return Ok();
  };
  auto r = dl::SharedClient()->Stream(ctx, req, sink);
  if (!r && !r.error().Is("update.enough")) return "";
  if (status != 200) return "";

  size_t start = 0;
  while (start <= body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view line(body.data() + start,
                          (nl == std::string::npos ? body.size() : nl) - start);
    // Going one past the end finishes the loop after a last line that has no newline.
    start = nl == std::string::npos ? body.size() + 1 : nl + 1;
    std::vector<std::string_view> fields;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) fields.push_back(line.substr(i, j - i));
      i = j;
    }
    // A line needs a digest and a name, so a file that holds a bare digest matches nothing.
    if (fields.size() < 2) continue;
    std::string_view name = fields.back();
    // sha256sum puts an asterisk before the name of a file read in binary mode.
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == file_name) return std::string(fields.front());
  }
  return "";
}

Result<CheckResult> Check(const Context& ctx, std::string_view repo) {
  return Check(ctx, repo, app::UpdateChannel(), CurrentVersion());
}

Result<CheckResult> Check(const Context& ctx, std::string_view repo_in, std::string_view channel,
                          std::string_view current) {
  std::string_view repo = TrimBlanks(repo_in);
  while (repo.starts_with('/')) repo.remove_prefix(1);
  while (repo.ends_with('/')) repo.remove_suffix(1);
  // The outer slashes are gone by now, so a remaining one separates owner and name: " /a/b/ " has
  // become "a/b", while "/a/" has become "a" and is refused.
  if (repo.empty() || repo.find('/') == std::string_view::npos) {
    return Fail(BadRequest("未配置更新仓库（在全局设置填写，如 yourname/Quarvane）"));
  }
  const std::string base = FeedBase();
  FeedRelease chosen;
  std::string chan;
  // Any channel value other than "latest" is handled as stable.
  if (channel == "latest") {
    chan = "latest";
    auto list = dl::FetchJSON(ctx, {fmt::format("{}/repos/{}/releases?per_page=30", base, repo)},
                              ReleaseKeys());
    if (!list) return Fail(Unreachable(list.error(), repo));
    if (!list->is_array()) return Fail(Unreachable(Error(502, "返回的不是发布列表"), repo));
    bool have = false;
    for (const auto& item : *list) {
      FeedRelease r = ReadRelease(item);
      if (r.draft) continue;
      std::string tag(TrimBlanks(r.tag));
      // Tags that are not versions cannot be ordered, so they are passed over rather than
      // compared.
      if (!RE2::FullMatch(tag, TagPattern())) continue;
      // Of equal versions the first in the feed's order stays.
      if (!have || Compare(r.tag, chosen.tag) > 0) {
        chosen = std::move(r);
        have = true;
      }
    }
    if (!have) return Fail(NoRelease());
  } else {
    chan = "stable";
    auto one = dl::FetchJSON(ctx, {fmt::format("{}/repos/{}/releases/latest", base, repo)},
                             ReleaseKeys());
    if (!one) return Fail(Unreachable(one.error(), repo));
    chosen = ReadRelease(*one);
    if (chosen.tag.empty()) return Fail(NoRelease());
  }

  CheckResult out;
  Release& rel = out.release;
  rel.tag = chosen.tag;
  rel.notes = chosen.body;
  rel.channel = chan;
  // Either sign is enough: the feed's flag or a pre-release part in the tag.
  rel.prerelease = chosen.prerelease || IsPre(chosen.tag);
  const std::string suffix = AssetSuffix();
  for (const auto& a : chosen.assets) {
    std::string name = Lower(a.name);
    // The suffix must end the name, so "quarvane-linux-x64.sha256" is not taken for the binary.
    if (name.ends_with(suffix)) {
      rel.asset_url = a.url;
      rel.asset_name = a.name;
      rel.size_bytes = a.size;
    }
    if (name == "sha256sums" || name.ends_with(".sha256")) rel.checksum_url = a.url;
  }
  // A release for several platforms may carry one ".sha256" per binary: ours wins.
  for (const auto& a : chosen.assets) {
    if (!rel.asset_name.empty() && Lower(a.name) == Lower(rel.asset_name) + ".sha256") {
      rel.checksum_url = a.url;
    }
  }
  // A missing digest does not fail the check. The release is still reported with sha256 empty, and
  // only Apply refuses it.
  if (!rel.asset_url.empty() && !rel.checksum_url.empty()) {
    rel.sha256 = FetchChecksum(ctx, rel.checksum_url, rel.asset_name);
  }
  out.newer = Compare(rel.tag, current) > 0;
  return out;
}

nlohmann::ordered_json CheckReply(const CheckResult& r, std::string_view current) {
  nlohmann::ordered_json j;
  j["current"] = std::string(current);
  j["latest"] = r.release.ToJSON();
  j["hasUpdate"] = r.newer;
  j["channel"] = r.release.channel;
  j["prerelease"] = r.release.prerelease;
  j["currentPrerelease"] = IsPre(current);
  // Tells a program newer than the channel's release from one that is equal, as hasUpdate is false
  // for both. Running 1.3.0 against a latest of 1.2.0 gives ahead true.
  j["ahead"] = Compare(current, r.release.tag) > 0;
  return j;
}

Result<nlohmann::ordered_json> CheckConfigured(const Context& ctx) {
  // The 30 seconds cover the feed request and the checksum download together.
  auto r = Check(ctx.WithTimeout(std::chrono::seconds(30)), app::GetConfig().update_repo);
  if (!r) {
    Error e = r.error();
    // Replaces the more specific codes of Check, such as 400 for a bad repository name or 404 for
    // no release.
    e.status = 502;
    return Fail(std::move(e));
  }
  return CheckReply(*r, CurrentVersion());
}

void CheckOnStart(const Context& ctx) {
  auto cfg = app::GetConfig();
  if (!cfg.check_update_on_start || cfg.update_repo.empty()) return;
  // A failed check is dropped without a message, so being offline does not disturb the start.
  auto r = Check(ctx.WithTimeout(std::chrono::seconds(30)), cfg.update_repo);
  if (r && r->newer) {
    log::Printf("发现新版本 {}（当前 v{}），可在设置中一键更新", r->release.tag, CurrentVersion());
  }
}

}  // namespace qv::update
