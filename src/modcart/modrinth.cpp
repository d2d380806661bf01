// The Modrinth v2 client of the mod cart: every request has its own 30-second limit, reads at
// most 16 MiB, and is tried twice, 1.5 s apart, on network failures, 429 and 5xx; every failure
// becomes an error with a Chinese message the page can show as it is.
#include "modcart/modrinth.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/timefmt.h"
#include "dl/client.h"
#include "modcart/modcart.h"
#include "modcart/util.h"

namespace qv::modcart {

namespace {

// The bound is handed to the HTTP client with each request. The text of the too-large error in
// DoJSON spells out 16 MiB by hand, so change both together.
constexpr std::int64_t kMaxBody = 16 << 20;

// Percent-encodes each byte outside the URL unreserved set, so a value holding "&", "=" or "/"
// cannot split the query or path it goes into. For example, ["a"] becomes %5B%22a%22%5D. The loop
// variable is unsigned because isalnum must not get a negative value, and so that UTF-8 bytes
// print as two hex digits.
std::string Esc(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Gives the JSON array text that Modrinth expects inside a single query parameter, such as
// ["fabric","quilt"]. It is not URL-escaped here, because GetJSON escapes each value; escaping it
// twice would corrupt it.
std::string JsonList(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }

}  // namespace

// A j that is not an object also gives "", so callers can pass on whatever a reply held, as
// LookupSHA1 does with "hashes", without checking its type first.
std::string S(const nlohmann::json& j, const char* k) {
  if (!j.is_object()) return {};
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Entries that are not text are skipped rather than failing the list: ["fabric", 3] gives just
// "fabric".
std::vector<std::string> SList(const nlohmann::json& j, const char* k) {
  std::vector<std::string> out;
  if (!j.is_object()) return out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Guards the ids that Versions and Version put into a URL path. "." and ".." are refused by name
// because they consist of allowed characters that Esc leaves alone, yet they mean a directory step
// in a path.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 100 || id == "." || id == "..") return false;
  for (unsigned char c : id) {
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  }
  return true;
}

// Walks the whole chain of causes, so a 404 still counts after a caller has wrapped it in another
// error. It relies on DoJSON keeping status 404 apart from the 502 it gives other failures.
bool IsNotFound(const Error& e) {
  for (const Error* x = &e; x; x = x->cause.get()) {
    if (x->status == 404) return true;
  }
  return false;
}

// Search refuses a category that is not in this list, so a new one must be added here before it
// can be used. Any kind other than "plugin" gets the second list.
std::vector<std::string> Categories(const std::string& kind) {
  if (kind == "plugin") {
    return {"management", "utility",        "optimization", "economy", "social",
            "minigame",   "game-mechanics", "worldgen",     "library"};
  }
  return {"optimization", "utility", "management", "worldgen", "adventure", "technology",
          "magic",        "mobs",    "equipment",  "storage",  "library"};
}

namespace {
// Tells a cancelled context from one that ran out of time; the latter becomes a 502 with a message
// for the page.
Error CtxErr(const Context& ctx) {
  if (ctx.Canceled()) return qv::Canceled();
  return Error(502, "连不上 Modrinth：等了太久没有回应");
}
}  // namespace

// The url must arrive already escaped, and a null body means the request carries none. out is
// assigned only after a 200 reply has parsed, so on failure it keeps its earlier value. Replies
// that another try would not mend (404, other statuses, unreadable JSON) return at once; the rest
// go round the loop.
Status Service::DoJSON(const Context& ctx, const std::string& method, const std::string& url,
                       const std::string* body, nlohmann::json& out) {
  Error remembered;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1 && !ctx.SleepFor(tuning_.retry_wait)) return Fail(CtxErr(ctx));
    if (ctx.Done()) return Fail(CtxErr(ctx));
    dl::HttpRequest req;
    req.method = method;
    req.url = url;
    req.headers = {{"User-Agent", std::string(dl::kUserAgent)}, {"Accept", "application/json"}};
    if (body) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = *body;
    }
    req.timeout = tuning_.request_timeout;
    // The time limit is derived from ctx afresh in each round, so a slow first attempt does not
    // eat into the second one's allowance, while the caller's own context still applies.
    auto res = dl::SharedClient()->Do(ctx.WithTimeout(tuning_.request_timeout), req, kMaxBody);
    if (!res) {
      // An oversized reply is not tried again, since the same request would most likely bring the
      // same body.
      if (res.error().Is(dl::code::kTooLarge)) {
        return Fail(Error(502, "Modrinth 的回复看不懂：回复超过 16 MiB"));
      }
      // This asks the caller's context, not the one made for the attempt. If only the attempt
      // timed out, ctx is still live and the loop may retry; if the caller's context has ended,
      // retrying is pointless.
      if (ctx.Done()) return Fail(CtxErr(ctx));
      remembered = Error(502, "连不上 Modrinth：" + res.error().message);
      continue;
    }
    int st = res->status;
    // Kept as a 404, unlike the other failures here, so that IsNotFound can recognise it.
    if (st == 404) return Fail(Error(404, "Modrinth 上没有这个（HTTP 404）"));
    if (st == 429 || st >= 500) {
      remembered = Error(502, fmt::format("Modrinth 暂时不可用（HTTP {}），稍后再试", st));
      continue;
    }
    if (st != 200) return Fail(Error(502, fmt::format("Modrinth 返回了 HTTP {}", st)));
    auto parsed = ParseJsonNamed(res->body, kJsonReplyMax, "Modrinth 的回复");
    if (!parsed) return Fail(Error(502, fmt::format("Modrinth 的回复看不懂：{}", parsed.error().message)));
    out = std::move(*parsed);
    return Ok();
  }
  // Reached only when both attempts ended in continue, so remembered is set and holds the error of
  // the second one.
  return Fail(remembered);
}

// Escapes the query names and values but joins path as it is, so callers must escape any id inside
// it, as Versions and Version do.
Status Service::GetJSON(const Context& ctx, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& query,
                        nlohmann::json& out) {
  std::string url = api_ + path;
  for (std::size_t i = 0; i < query.size(); ++i) {
    url += (i ? "&" : "?") + Esc(query[i].first) + "=" + Esc(query[i].second);
  }
  return DoJSON(ctx, "GET", url, nullptr, out);
}

namespace {
Error Shape(std::string_view what) {
  return Error(502, fmt::format("Modrinth 的回复看不懂：{}", what));
}
}  // namespace

// Asks in batches of 100, so 250 ids make requests of 100, 100 and 50, and an empty list makes
// none. One failed batch fails the whole call. Entries that are not objects are dropped, so match
// results by id and not by position.
Result<std::vector<nlohmann::json>> Service::Projects(const Context& ctx,
                                                      const std::vector<std::string>& ids) {
  std::vector<nlohmann::json> out;
  for (std::size_t i = 0; i < ids.size(); i += 100) {
    std::vector<std::string> batch(ids.begin() + i, ids.begin() + std::min(ids.size(), i + 100));
    nlohmann::json doc;
    if (auto st = GetJSON(ctx, "/projects", {{"ids", JsonList(batch)}}, doc); !st)
      return Fail(st.error());
    if (!doc.is_array()) return Fail(Shape("项目列表应是数组"));
    for (auto& p : doc) {
      if (p.is_object()) out.push_back(std::move(p));
    }
  }
  return out;
}

Result<std::vector<nlohmann::json>> Service::Versions(const Context& ctx,
                                                      const std::string& project,
                                                      const std::vector<std::string>& loaders,
                                                      const std::string& mc) {
  if (!ValidID(project)) return Fail(NotFound(fmt::format("项目 ID「{}」不对", project)));
  std::vector<std::pair<std::string, std::string>> q = {{"loaders", JsonList(loaders)}};
  // With no game version the parameter is left out altogether, which leaves the list unfiltered by
  // version; an empty string would be sent as a version to match.
  if (!mc.empty()) q.push_back({"game_versions", JsonList({mc})});
  nlohmann::json doc;
  if (auto st = GetJSON(ctx, "/project/" + Esc(project) + "/version", q, doc); !st)
    return Fail(st.error());
  if (!doc.is_array()) return Fail(Shape("版本列表应是数组"));
  std::vector<nlohmann::json> out;
  for (auto& v : doc) {
    if (v.is_object()) out.push_back(std::move(v));
  }
  return out;
}

Result<nlohmann::json> Service::Version(const Context& ctx, const std::string& id) {
  if (!ValidID(id)) return Fail(NotFound(fmt::format("版本 ID「{}」不对", id)));
  nlohmann::json doc;
  if (auto st = GetJSON(ctx, "/version/" + Esc(id), {}, doc); !st) return Fail(st.error());
  if (!doc.is_object()) return Fail(Shape("版本应是对象"));
  return doc;
}

// The result is keyed by the hashes as the reply writes them, and a hash the reply lacks is simply
// absent. The list goes out as a single request; splitting it is the caller's job, which
// LookupSHA1 does.
Result<std::map<std::string, nlohmann::json>> Service::VersionFiles(
    const Context& ctx, const std::vector<std::string>& hashes) {
  std::map<std::string, nlohmann::json> out;
  if (hashes.empty()) return out;
  nlohmann::ordered_json body = {{"algorithm", "sha1"}, {"hashes", hashes}};
  std::string text = body.dump();
  nlohmann::json doc;
  if (auto st = DoJSON(ctx, "POST", api_ + "/version_files", &text, doc); !st)
    return Fail(st.error());
  if (!doc.is_object()) return Fail(Shape("应是对象"));
  for (auto& [k, v] : doc.items()) {
    if (v.is_object()) out[k] = v;
  }
  return out;
}

Result<SearchResult> Service::Search(const Context& ctx, const std::string& query,
                                     const std::string& kind,
                                     const std::vector<std::string>& loaders, const std::string& mc,
                                     const std::string& category, int offset, bool toolbox) {
  if (!category.empty()) {
    auto cats = Categories(kind);
    if (std::find(cats.begin(), cats.end(), category) == cats.end()) {
      return Fail(BadRequest(fmt::format("没有「{}」这个类别", category)));
    }
  }
  // Modrinth joins the outer groups with AND and the entries inside a group with OR. Mods for
  // fabric or quilt on 1.20.1 give
  // [["project_type:mod"],["categories:fabric","categories:quilt"],["versions:1.20.1"]], plus the
  // groups added below.
  nlohmann::json facets = nlohmann::json::array();
  facets.push_back({"project_type:" + kind});
  nlohmann::json lc = nlohmann::json::array();
  for (const auto& l : loaders) lc.push_back("categories:" + l);
  facets.push_back(lc);
  if (!mc.empty()) facets.push_back({"versions:" + mc});
  bool hide_client = kind == "mod" && !toolbox;
  if (hide_client) facets.push_back({"server_side!=unsupported"});
  if (!category.empty()) facets.push_back({"categories:" + category});
  // Snaps the offset to a page start between 0 and 80: 47 becomes 40, 200 becomes 80 and -5
  // becomes 0. The result reports this value, not the one passed in.
  offset = std::clamp(offset, 0, 80) / 20 * 20;
  nlohmann::json doc;
  if (auto st = GetJSON(ctx, "/search",
                        {{"query", query},
                         {"limit", "20"},
                         {"offset", std::to_string(offset)},
                         {"index", "downloads"},
                         {"facets", facets.dump()}},
                        doc);
      !st) {
    return Fail(st.error());
  }
  if (!doc.is_object()) return Fail(Shape("搜索结果应是对象"));
  SearchResult r;
  r.offset = offset;
  if (auto t = doc.find("total_hits"); t != doc.end() && t->is_number_integer())
    r.total = t->get<std::int64_t>();
  bool any = false;
  if (auto hs = doc.find("hits"); hs != doc.end() && hs->is_array()) {
    for (const auto& h : *hs) {
      if (!h.is_object()) continue;
      // Set before the filter below, so a page whose hits are all hidden can still lead on to the
      // next one.
      any = true;
      if (hide_client && S(h, "server_side") == "unsupported") continue;
      if (r.hits.size() >= 20) continue;
      Hit x;
      x.project_id = S(h, "project_id");
      x.slug = S(h, "slug");
      x.title = S(h, "title");
      x.description = S(h, "description");
      if (auto d = h.find("downloads"); d != h.end() && d->is_number())
        x.downloads = d->get<std::int64_t>();
      x.icon_url = S(h, "icon_url");
      x.license = S(h, "license");
      r.hits.push_back(std::move(x));
    }
  }
  // At offset 40, a total of 61 leaves more to show and a total of 60 does not. Offset 80 is the
  // last page whatever the total, matching the clamp above.
  r.more = any && offset + 20 < r.total && offset < 80;
  return r;
}

// Hashes are trimmed, lower-cased and de-duplicated, and those not 40 characters long are dropped.
// Versions are fetched first, then their projects in one call to Projects, and the two are joined.
// The result is keyed by the lower-case hash; unknown hashes are absent.
Result<std::map<std::string, SHA1Match>> Service::LookupSHA1(const Context& ctx,
                                                             const std::vector<std::string>& list) {
  std::vector<std::string> hashes;
  for (const auto& e : list) {
    std::string h = Lower(Trim(e));
    if (h.size() != 40 || std::find(hashes.begin(), hashes.end(), h) != hashes.end()) continue;
    hashes.push_back(h);
  }
  std::map<std::string, SHA1Match> out;
  if (hashes.empty()) return out;
  std::map<std::string, nlohmann::json> found;
  for (std::size_t i = 0; i < hashes.size(); i += 100) {
    std::vector<std::string> batch(hashes.begin() + i,
                                   hashes.begin() + std::min(hashes.size(), i + 100));
    auto r = VersionFiles(ctx, batch);
    if (!r) return Fail(r.error());
    // The keys are lower-cased to agree with the file hashes, which are lower-cased before the
    // comparison below.
    for (auto& [k, v] : *r) found[Lower(k)] = std::move(v);
  }
  if (found.empty()) return out;
  std::vector<std::string> pids;
  for (const auto& [h, v] : found) {
    std::string p = S(v, "project_id");
    if (!p.empty() && std::find(pids.begin(), pids.end(), p) == pids.end()) pids.push_back(p);
  }
  auto projects = Projects(ctx, pids);
  if (!projects) return Fail(projects.error());
  for (const auto& [h, v] : found) {
    auto files = v.find("files");
    if (files == v.end() || !files->is_array() || files->empty()) continue;
    // A version may carry several files. The one with the requested hash wins, then the one marked
    // primary, then the first, which exists because empty lists were skipped above. The pointer
    // refers into found, which must not change during this loop.
    const nlohmann::json* pick = nullptr;
    for (const auto& f : *files) {
      if (f.is_object() && f.contains("hashes") && Lower(S(f["hashes"], "sha1")) == h) {
        pick = &f;
        break;
      }
    }
    if (!pick) {
      for (const auto& f : *files) {
        if (f.is_object() && f.value("primary", false)) {
          pick = &f;
          break;
        }
      }
    }
    if (!pick) pick = &(*files)[0];
    SHA1Match m;
    m.project_id = S(v, "project_id");
    m.version_id = S(v, "id");
    m.version_number = S(v, "version_number");
    m.file_name = S(*pick, "filename");
    m.url = S(*pick, "url");
    if (auto s = pick->find("size"); s != pick->end() && s->is_number())
      m.size = s->get<std::int64_t>();
    // The check has to come first: operator[] on a const JSON object is undefined for a key that
    // is not there.
    if (pick->contains("hashes")) {
      m.sha1 = Lower(S((*pick)["hashes"], "sha1"));
      m.sha512 = Lower(S((*pick)["hashes"], "sha512"));
    }
    for (const auto& p : *projects) {
      // Ids are compared exactly, slugs without regard to case. The empty-slug test stops a
      // project without a slug from matching a version without a project id. If nothing matches,
      // the entry is still returned, without the project's details.
      if (S(p, "id") == m.project_id ||
          (!S(p, "slug").empty() && Lower(S(p, "slug")) == Lower(m.project_id))) {
        m.slug = S(p, "slug");
        m.title = S(p, "title");
        m.server_side = S(p, "server_side");
        m.client_side = S(p, "client_side");
        break;
      }
    }
    out[h] = std::move(m);
  }
  return out;
}

// One shared loader is enough. Names and game versions are compared as exact text, so "1.20" does
// not fit a version listing only "1.20.1".
bool Compatible(const std::vector<std::string>& loaders, const std::string& mc,
                const nlohmann::json& v) {
  auto files = v.find("files");
  if (files == v.end() || !files->is_array() || files->empty()) return false;
  auto vl = SList(v, "loaders");
  bool loader = std::any_of(vl.begin(), vl.end(), [&](const std::string& l) {
    return std::find(loaders.begin(), loaders.end(), l) != loaders.end();
  });
  if (!loader) return false;
  if (mc.empty()) return true;
  auto gv = SList(v, "game_versions");
  return std::find(gv.begin(), gv.end(), mc) != gv.end();
}

namespace {
// Seconds since the epoch of an RFC 3339 time; the earliest time when it cannot be read.
long double ParseTime(const std::string& s) {
  int y, mo, d, h, mi;
  double sec;
  char tail[16] = {0};
  // The six numbers are required and the zone tail is optional. The width of 15 leaves room for
  // the terminating zero in tail.
  if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%lf%15s", &y, &mo, &d, &h, &mi, &sec, tail) < 6) {
    return -1e30L;
  }
  // UtcSeconds is given 0 seconds, so they are added here in two steps: for 30.25, first the 0.25,
  // then the 30.
  long double t = static_cast<long double>(UtcSeconds(y, mo, d, h, mi, 0)) + sec -
                  static_cast<int>(sec);
  t += static_cast<int>(sec);
  std::string z = tail;
  if (!z.empty() && (z[0] == '+' || z[0] == '-')) {
    int zh = 0, zm = 0;
    if (std::sscanf(z.c_str() + 1, "%d:%d", &zh, &zm) >= 1) {
      long double off = zh * 3600 + zm * 60;
      // A zone ahead of UTC is subtracted: 12:00+02:00 loses 7200 seconds and becomes 10:00 UTC. A
      // tail of "Z" causes no shift.
      t += z[0] == '+' ? -off : off;
    }
  }
  return t;
}
}  // namespace

// The result points into versions, so it is valid only while that vector lives unchanged.
const nlohmann::json* PickVersion(const std::vector<nlohmann::json>& versions,
                                  const std::vector<std::string>& loaders, const std::string& mc) {
  const nlohmann::json* best = nullptr;
  int best_rank = 0;
  long double best_time = 0;
  for (const auto& v : versions) {
    if (!Compatible(loaders, mc, v)) continue;
    std::string t = S(v, "version_type");
    // Any type other than release or beta, including a missing one, shares the last rank.
    int rank = t == "release" ? 0 : t == "beta" ? 1 : 2;
    long double when = ParseTime(S(v, "date_published"));
    // Rank is decided before date, so an old release beats a newer beta. The strict comparison
    // keeps the earlier entry on equal dates, and an unreadable date loses to a readable one of
    // the same rank.
    if (!best || rank < best_rank || (rank == best_rank && when > best_time)) {
      best = &v;
      best_rank = rank;
      best_time = when;
    }
  }
  return best;
}

}  // namespace qv::modcart
