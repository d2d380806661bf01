/*
 * Asks the JSON services of PaperMC, Purpur, Leaves and Mohist for versions and builds, and turns
 * one chosen build into an Artifact ready to download. Private helpers fetch and decode the
 * replies, mostly into small structs sorted by descending build number; the public functions map
 * these to BuildInfo or pick one. An Artifact is returned after its file name and the presence of
 * a checksum have been checked. JSON exceptions are caught inside each public call and become a
 * failed Result with a message naming the step. Nothing is cached here, so a repeated call asks
 * the service again.
 */
#include "mcsrc/builds.h"

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "dl/fetch.h"
#include "mcsrc/hosts.h"
#include "winname/winname.h"

namespace qv::mcsrc {
namespace {

using json = nlohmann::json;

// An empty build means the same as "latest", so callers need not fill in a default.
bool IsLatest(const std::string& build) { return build.empty() || build == "latest"; }

Status CheckName(const std::string& name) { return CheckFileName(name); }

// Refuses an artifact for which the service gave no checksum. Str turns a missing checksum into an
// empty string, and this is where that finally stops the download; each Artifact function calls it
// as its last step.
Status NeedDigest(const Artifact& a, const std::string& what) {
  if (a.HasDigest()) return Ok();
  return Fail(Internal(fmt::format("{} 没有给出校验值，为安全起见不下载、不运行这个文件", what)));
}

Result<json> Get(const Context& ctx, const std::string& url) { return dl::FetchJSON(ctx, {url}); }

// For optional fields: a missing key, a value that is not a string, or a j that is not an object
// gives "" instead of an exception. Required fields are read with at() and do throw.
std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// ---- PaperMC ----

struct FillDownload {
  // An empty url or sha256 means that the service did not give it; FillArtifact rejects both
  // cases.
  std::string name, url, sha256;
};
// One build of a PaperMC project, with its downloads under the service's own keys, such as
// "server:default".
struct FillBuild {
  long long id = 0;
  std::string channel;
  std::map<std::string, FillDownload> downloads;
};

// Throws json::exception when the id is missing or not a number, so it must be called inside a try
// block. Missing downloads or checksums are tolerated and leave empty values, so one incomplete
// build does not spoil the list.
FillBuild DecodeFillBuild(const json& b) {
  FillBuild f;
  f.id = b.at("id").get<long long>();
  f.channel = Str(b, "channel");
  if (auto d = b.find("downloads"); d != b.end() && d->is_object()) {
    for (auto it = d->begin(); it != d->end(); ++it) {
      FillDownload fd{Str(*it, "name"), Str(*it, "url"), ""};
      if (auto c = it->find("checksums"); c != it->end() && c->is_object()) {
        fd.sha256 = Str(*c, "sha256");
      }
      f.downloads[it.key()] = fd;
    }
  }
  return f;
}

// The project goes into the path as it stands, so it must be a plain project name; the version is
// escaped separately by the callers.
std::string PaperBase(const std::string& project) {
  return GetHosts().paper_api + "/v3/projects/" + project;
}

// An empty array is a valid answer here and gives an empty list, unlike the Leaves and Mohist
// lists, which report it as not found. Callers must not take the first element unchecked.
Result<std::vector<FillBuild>> FillBuildList(const Context& ctx, const std::string& project,
                                             const std::string& mc) {
  auto doc = Get(ctx, PaperBase(project) + "/versions/" + PathEscape(mc) + "/builds");
  if (!doc) return Fail(Wrap(fmt::format("获取 {} 构建列表失败: ", project), doc.error()));
  std::vector<FillBuild> out;
  try {
    // get_ref throws when the document is not an array, so an unexpected reply ends in the catch
    // below.
    for (const auto& b : doc->get_ref<const json::array_t&>()) out.push_back(DecodeFillBuild(b));
  } catch (const json::exception& e) {
    return Fail(
        Wrap(fmt::format("获取 {} 构建列表失败: ", project), Internal(JsonExceptionText(e))));
  }
  // Highest number first: FillBuilds marks the first entry as the latest.
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id > b.id; });
  return out;
}

// ---- Leaves / Mohist ----

struct LeavesBuild {
  long long build = 0;
  std::string channel, name, sha256;
};

// A successful result holds at least one build, sorted by descending number; LeavesArtifact relies
// on that when it takes the front.
Result<std::vector<LeavesBuild>> LeavesBuildList(const Context& ctx, const std::string& mc) {
  auto doc = Get(
      ctx, GetHosts().leaves_api + "/v2/projects/leaves/versions/" + PathEscape(mc) + "/builds");
  if (!doc) return Fail(Wrap("获取 Leaves 构建列表失败: ", doc.error()));
  std::vector<LeavesBuild> out;
  try {
    for (const auto& b : doc->at("builds")) {
      LeavesBuild l;
      l.build = b.at("build").get<long long>();
      l.channel = Str(b, "channel");
      if (auto d = b.find("downloads"); d != b.end() && d->is_object()) {
        // Without this entry the name stays empty. The build is still listed, and LeavesArtifact
        // refuses it if it is chosen.
        if (auto a = d->find("application"); a != d->end() && a->is_object()) {
          l.name = Str(*a, "name");
          l.sha256 = Str(*a, "sha256");
        }
      }
      out.push_back(l);
    }
  } catch (const json::exception& e) {
    return Fail(Wrap("获取 Leaves 构建列表失败: ", Internal(JsonExceptionText(e))));
  }
  if (out.empty()) return Fail(NotFound(fmt::format("MC {} 暂无 Leaves 构建", mc)));
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.build > b.build; });
  return out;
}

// The date is the plain "YYYY-MM-DD" made by Rfc3339Date; sha256 is empty when the service gives
// none.
struct MohistBuild {
  long long id = 0;
  std::string sha256, date;
};

// "YYYY-MM-DD" of an RFC 3339 time, in the zone the text gives; nullopt when it is not one.
std::optional<std::string> Rfc3339Date(const std::string& s) {
  int y, mo, d, h, mi, sec;
  char t;
  // Seven conversions cover the date, the separator and the time. Fractions of a second and the
  // zone are not read here; the checks below deal with the zone.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &t, &h, &mi, &sec) != 7) {
    return std::nullopt;
  }
  if (t != 'T' && t != 't' && t != ' ') return std::nullopt;
  // A range check and not a calendar check: day 31 passes in a 30-day month. Second 60 is allowed
  // for leap seconds.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  // Date and time take 19 characters, so a text with a zone has at least 20.
  if (s.size() < 20) return std::nullopt;
  char last = s.back();
  // A numeric zone has its sign at index 19 or later: in "2024-05-06T07:08:09+08:00" the plus is
  // at 19. When the zone is missing, the last sign found is the dash of the date at index 7, and
  // the text is rejected.
  if (last != 'Z' && last != 'z' && s.find_last_of("+-") < 19) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", y, mo, d);
}

// Like the Leaves list, a success is never empty and starts with the highest id. The id and the
// build date are required; the checksum may be missing until a build is chosen.
Result<std::vector<MohistBuild>> MohistBuildList(const Context& ctx, const std::string& project,
                                                 const std::string& mc) {
  auto doc =
      Get(ctx, GetHosts().mohist_api + "/project/" + project + "/" + PathEscape(mc) + "/builds");
  auto fail = [&](Error e) {
    return Fail(Wrap(fmt::format("获取 {} 构建列表失败: ", project), e));
  };
  if (!doc) return fail(doc.error());
  std::vector<MohistBuild> out;
  try {
    for (const auto& b : doc->get_ref<const json::array_t&>()) {
      MohistBuild m;
      m.id = b.at("id").get<long long>();
      m.sha256 = Str(b, "file_sha256");
      auto date = Rfc3339Date(b.at("build_date").get<std::string>());
      // One unreadable date fails the whole list instead of skipping that build.
      if (!date) return fail(Internal("build_date 不是 RFC 3339 时间"));
      m.date = *date;
      out.push_back(m);
    }
  } catch (const json::exception& e) {
    return fail(Internal(JsonExceptionText(e)));
  }
  if (out.empty()) return Fail(NotFound(fmt::format("MC {} 暂无 {} 构建", mc, project)));
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.id > b.id; });
  return out;
}

// Serves both the build list and the lookup of the latest build; the callers add their own error
// text.
Result<json> PurpurVersionDoc(const Context& ctx, const std::string& mc) {
  return Get(ctx, GetHosts().purpur_api + "/v2/purpur/" + PathEscape(mc));
}

}  // namespace

// Without `game` the ids come back in the service's order, with nothing removed.
Result<std::vector<std::string>> FillVersions(const Context& ctx, const std::string& project,
                                              bool game) {
  auto doc = Get(ctx, PaperBase(project) + "/versions");
  auto fail = [&](Error e) {
    return Fail(Wrap(fmt::format("获取 {} 版本列表失败: ", project), e));
  };
  if (!doc) return fail(doc.error());
  std::vector<std::string> ids;
  try {
    // The assignment to a string throws when the id is of another type, which the catch turns into
    // a failure.
    for (const auto& v : doc->at("versions")) ids.push_back(v.at("version").at("id"));
  } catch (const json::exception& e) {
    return fail(Internal(JsonExceptionText(e)));
  }
  if (!game) return ids;
  // Matches by substring, so "1.21-rc1" and "1.20-pre2" go while "1.21.4" stays.
  std::erase_if(ids, [](const std::string& id) {
    return id.find("-rc") != std::string::npos || id.find("-pre") != std::string::npos ||
           id.find("snapshot") != std::string::npos;
  });
  return OrderAndFloor(ctx, ids);
}

Result<std::vector<BuildInfo>> FillBuilds(const Context& ctx, const std::string& project,
                                          const std::string& mc) {
  auto list = FillBuildList(ctx, project, mc);
  if (!list) return Fail(list.error());
  std::vector<BuildInfo> out;
  // out is still empty when the first entry is made, so exactly that one gets the latest flag: ids
  // 130 and 129 give true and false.
  for (const auto& b : *list) out.push_back({std::to_string(b.id), b.channel, out.empty()});
  return out;
}

// The latest build has an endpoint of its own and needs one small request. A given number is
// searched in the full list, so an unknown one is reported as not found.
Result<Artifact> FillArtifact(const Context& ctx, const std::string& project, const std::string& mc,
                              const std::string& build) {
  FillBuild chosen;
  if (IsLatest(build)) {
    auto doc = Get(ctx, PaperBase(project) + "/versions/" + PathEscape(mc) + "/builds/latest");
    if (!doc) return Fail(Wrap(fmt::format("获取 {} 最新构建失败: ", project), doc.error()));
    try {
      chosen = DecodeFillBuild(*doc);
    } catch (const json::exception& e) {
      return Fail(
          Wrap(fmt::format("获取 {} 最新构建失败: ", project), Internal(JsonExceptionText(e))));
    }
  } else {
    auto list = FillBuildList(ctx, project, mc);
    if (!list) return Fail(list.error());
    // Compared as text, so the number must be written as the service has it: "0130" does not find
    // build 130.
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const FillBuild& b) { return std::to_string(b.id) == build; });
    if (it == list->end()) {
      return Fail(NotFound(fmt::format("未找到 {} 构建 #{}", project, build)));
    }
    chosen = *it;
  }
  // An entry with an empty url is treated like a missing one, as there would be nothing to fetch.
  auto d = chosen.downloads.find("server:default");
  if (d == chosen.downloads.end() || d->second.url.empty()) {
    return Fail(NotFound(fmt::format("{} 构建 #{} 缺少服务端下载信息", project, chosen.id)));
  }
  // The values are positional: the third is the SHA-256 and the fourth the MD5. The address and
  // file name come from the reply, so the name is checked before it is handed on.
  Artifact a{{d->second.url}, "", d->second.sha256, "", d->second.name, 262144};
  if (auto st = CheckName(a.file_name); !st) return Fail(st.error());
  if (auto st = NeedDigest(a, fmt::format("{} 构建 #{}", project, chosen.id)); !st) {
    return Fail(st.error());
  }
  return a;
}

Result<std::vector<std::string>> PurpurVersions(const Context& ctx) {
  auto doc = Get(ctx, GetHosts().purpur_api + "/v2/purpur");
  if (!doc) return Fail(Wrap("获取 Purpur 版本列表失败: ", doc.error()));
  std::vector<std::string> ids;
  try {
    // Throws if a single element is not a string, so a list is returned complete or not at all.
    ids = doc->at("versions").get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return Fail(Wrap("获取 Purpur 版本列表失败: ", Internal(JsonExceptionText(e))));
  }
  return OrderAndFloor(ctx, ids);
}

// Walks "all" backwards, so the last build named by the service comes first. The flag compares
// with the service's "latest" and not with the position: for "2000", "2001" and latest "2001", the
// result starts with "2001", flagged.
Result<std::vector<BuildInfo>> PurpurBuilds(const Context& ctx, const std::string& mc) {
  auto doc = PurpurVersionDoc(ctx, mc);
  if (!doc) return Fail(Wrap("获取 Purpur 构建列表失败: ", doc.error()));
  std::vector<BuildInfo> out;
  try {
    const auto& b = doc->at("builds");
    std::string latest = Str(b, "latest");
    auto all = b.at("all").get<std::vector<std::string>>();
    for (auto it = all.rbegin(); it != all.rend(); ++it) out.push_back({*it, "", *it == latest});
  } catch (const json::exception& e) {
    return Fail(Wrap("获取 Purpur 构建列表失败: ", Internal(JsonExceptionText(e))));
  }
  return out;
}

// "latest" is first resolved to a real build number, because that number goes into the address,
// the file name and the messages. A second request then reads the build's own document, which
// holds the checksum.
Result<Artifact> PurpurArtifact(const Context& ctx, const std::string& mc,
                                const std::string& build) {
  std::string b = build;
  if (IsLatest(b)) {
    auto doc = PurpurVersionDoc(ctx, mc);
    if (!doc) return Fail(Wrap("获取 Purpur 最新构建失败: ", doc.error()));
    try {
      b = doc->at("builds").at("latest").get<std::string>();
    } catch (const json::exception& e) {
      return Fail(Wrap("获取 Purpur 最新构建失败: ", Internal(JsonExceptionText(e))));
    }
  }
  std::string base = GetHosts().purpur_api + "/v2/purpur/" + PathEscape(mc) + "/" + PathEscape(b);
  auto info = Get(ctx, base);
  if (!info) return Fail(Wrap("获取 Purpur 构建信息失败: ", info.error()));
  // The checksum here is an MD5, so it goes into the fourth place and the SHA-256 stays empty. The
  // file name is composed from version and build, such as purpur-1.21.4-2400.jar; as both can come
  // from the caller, it is checked below.
  Artifact a{{base + "/download"},
             "",
             "",
             Str(*info, "md5"),
             fmt::format("purpur-{}-{}.jar", mc, b),
             1048576};
  if (auto st = CheckName(a.file_name); !st) return Fail(st.error());
  if (auto st = NeedDigest(a, fmt::format("Purpur 构建 #{}", b)); !st) return Fail(st.error());
  return a;
}

Result<std::vector<std::string>> LeavesVersions(const Context& ctx) {
  auto doc = Get(ctx, GetHosts().leaves_api + "/v2/projects/leaves");
  if (!doc) return Fail(Wrap("获取 Leaves 版本列表失败: ", doc.error()));
  std::vector<std::string> ids;
  try {
    ids = doc->at("versions").get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return Fail(Wrap("获取 Leaves 版本列表失败: ", Internal(JsonExceptionText(e))));
  }
  return OrderAndFloor(ctx, ids);
}

Result<std::vector<BuildInfo>> LeavesBuilds(const Context& ctx, const std::string& mc) {
  auto list = LeavesBuildList(ctx, mc);
  if (!list) return Fail(list.error());
  std::vector<BuildInfo> out;
  // The list is sorted by descending number, so the first entry is the newest and gets the flag.
  for (const auto& b : *list) out.push_back({std::to_string(b.build), b.channel, out.empty()});
  return out;
}

// Both "latest" and a given number go through the list, because it carries the file name and
// checksum the artifact needs. chosen points into list, which must stay alive and unchanged until
// the function returns.
Result<Artifact> LeavesArtifact(const Context& ctx, const std::string& mc,
                                const std::string& build) {
  auto list = LeavesBuildList(ctx, mc);
  if (!list) return Fail(list.error());
  const LeavesBuild* chosen = nullptr;
  if (IsLatest(build)) {
    // Valid because LeavesBuildList fails on an empty list.
    chosen = &list->front();
  } else {
    for (const auto& b : *list) {
      // The search runs to the end, so if a number occurs twice the later entry is taken.
      if (std::to_string(b.build) == build) chosen = &b;
    }
  }
  if (!chosen) return Fail(NotFound(fmt::format("未找到 Leaves 构建 #{}", build)));
  if (chosen->name.empty()) {
    return Fail(NotFound(fmt::format("Leaves 构建 #{} 缺少下载信息", chosen->build)));
  }
  if (auto st = CheckName(chosen->name); !st) return Fail(st.error());
  // The name is escaped for the address, while the artifact keeps it unescaped as the file name.
  std::string url = fmt::format("{}/versions/{}/builds/{}/downloads/{}",
                                GetHosts().leaves_api + "/v2/projects/leaves", PathEscape(mc),
                                chosen->build, PathEscape(chosen->name));
  Artifact a{{url}, "", chosen->sha256, "", chosen->name, 1048576};
  if (auto st = NeedDigest(a, fmt::format("Leaves 构建 #{}", chosen->build)); !st) {
    return Fail(st.error());
  }
  return a;
}

Result<std::vector<std::string>> MohistVersions(const Context& ctx, const std::string& project) {
  auto doc = Get(ctx, GetHosts().mohist_api + "/project/" + project + "/versions");
  auto fail = [&](Error e) {
    return Fail(Wrap(fmt::format("获取 {} 版本列表失败: ", project), e));
  };
  if (!doc) return fail(doc.error());
  std::vector<std::string> ids;
  try {
    // The reply is an array of objects, and each must have a string "name"; otherwise the whole
    // call fails.
    for (const auto& v : doc->get_ref<const json::array_t&>()) ids.push_back(v.at("name"));
  } catch (const json::exception& e) {
    return fail(Internal(JsonExceptionText(e)));
  }
  return OrderAndFloor(ctx, ids);
}

Result<std::vector<BuildInfo>> MohistBuilds(const Context& ctx, const std::string& project,
                                            const std::string& mc) {
  auto list = MohistBuildList(ctx, project, mc);
  if (!list) return Fail(list.error());
  std::vector<BuildInfo> out;
  // The date takes the second field, where the Leaves and PaperMC lists put the channel.
  for (const auto& b : *list) out.push_back({std::to_string(b.id), b.date, out.empty()});
  return out;
}

// Works on the build list in the same way as LeavesArtifact, with chosen pointing into list, but
// the service's list gives no file name, so one is composed here.
Result<Artifact> MohistArtifact(const Context& ctx, const std::string& project,
                                const std::string& mc, const std::string& build) {
  auto list = MohistBuildList(ctx, project, mc);
  if (!list) return Fail(list.error());
  const MohistBuild* chosen = nullptr;
  if (IsLatest(build)) {
    chosen = &list->front();
  } else {
    for (const auto& b : *list) {
      if (std::to_string(b.id) == build) chosen = &b;
    }
  }
  if (!chosen) return Fail(NotFound(fmt::format("未找到 {} 构建 #{}", project, build)));
  // Uses the id of the chosen build, so a request for "latest" still gets the address of one fixed
  // build, and its checksum belongs to the same entry.
  std::string url = fmt::format("{}{}/{}/builds/{}/download", GetHosts().mohist_api + "/project/",
                                project, PathEscape(mc), chosen->id);
  // For project mohist, version 1.20.1 and id 900 the file is called mohist-1.20.1-900.jar.
  Artifact a{{url},  "", chosen->sha256, "", fmt::format("{}-{}-{}.jar", project, mc, chosen->id),
             1048576};
  if (auto st = CheckName(a.file_name); !st) return Fail(st.error());
  if (auto st = NeedDigest(a, fmt::format("{} 构建 #{}", project, chosen->id)); !st) {
    return Fail(st.error());
  }
  return a;
}

}  // namespace qv::mcsrc
