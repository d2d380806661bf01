/*
 * Decides whether a caller who is not at the host may run an operation with the given arguments. A
 * local caller passes at once; for others the JSON is parsed and its keys are compared with a set
 * of host-only settings. JVM options are collected from whatever shape they come in, split at
 * blanks and judged one by one. A new server's folder must resolve to a place within one of the
 * given roots. The first rule broken ends the check with a 403.
 */
#include "web/host_only.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/json.h"
#include "base/nlohmann.h"
#include "procutil/jvmopts.h"

namespace qv::web {

namespace fs = std::filesystem;

namespace {

// Resolves links and ".." in both paths before comparing, and works for a folder that does not
// exist yet. With root /s, the path /s/a/../../x resolves to /x, whose relative form ../x starts
// with "..", so it is outside. The root itself gives "." and counts as inside. A path that cannot
// be resolved counts as outside.
bool Inside(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(p, ec);
  if (ec) return false;
  fs::path b = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto rel = a.lexically_relative(b);
  return !rel.empty() && *rel.begin() != "..";
}

// Every string anywhere in the value (JVM options may come as one text or as a list), walked
// with a list of its own rather than the stack.
void Strings(const nlohmann::json& root, std::vector<std::string>& out) {
  std::vector<const nlohmann::json*> todo{&root};
  while (!todo.empty()) {
    const nlohmann::json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      out.push_back(v->get<std::string>());
    } else if (v->is_array() || v->is_object()) {
      // Children are pushed in reverse so that they are popped in document order.
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.push_back(&*it);
    }
  }
}

Error Refuse(std::string msg) { return Error(403, std::move(msg)); }

}  // namespace

bool DangerousJvmOption(std::string_view text) {
  std::string t = Lower(text);
  for (std::string_view bad : {"-xx:onoutofmemoryerror", "-xx:onerror", "-javaagent", "-agentlib",
                               "-agentpath"}) {
    if (t.find(bad) != std::string::npos) return true;
  }
  return false;
}

Status CheckHostOnlyArgs(std::string_view op, const Caller& caller, const std::string& args,
                         const std::vector<fs::path>& roots) {
  if (caller.local) return Ok();
  if (op == "app.update.apply") return Fail(Refuse("「应用更新」仅支持在本机操作"));
  // The depth is checked on the raw text, before the parser has to deal with the nesting.
  if (!JsonDepthWithin(args)) return Fail(JsonTooDeep());
  auto v = ParseJsonOrDiscarded(args, args.size());
  if (!v.is_object()) return Ok();  // the registry refuses it anyway
  // Null and "" count as not set, so a form that sends the field empty is not refused. A value of
  // another type counts as set.
  auto has = [&](const char* key) {
    auto it = v.find(key);
    return it != v.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty());
  };
  if (op == "app.config.set" && has("updateRepo")) {
    return Fail(Refuse("更新来源只能在本机修改"));
  }
  // This and the JVM option check do not look at `op`, so they hold for whatever operation carries
  // these keys.
  if (has("javaPath")) return Fail(Refuse("Java 路径只能在本机设置"));
  for (const char* key : {"extraJvm", "jvmArgs", "jvmOptions"}) {
    auto it = v.find(key);
    if (it == v.end()) continue;
    std::vector<std::string> texts;
    Strings(*it, texts);
    // Only options that name no file, class, module or agent (an allowlist: what options can
    // do grows with every Java release).
    for (auto& t : texts) {
      // One text can hold several options: "-Xmx4G  -XX:+UseG1GC" gives two, and the run of blanks
      // between them gives none. A single option that is not on the allowlist refuses the whole
      // request.
      std::string_view rest = t;
      while (!rest.empty()) {
        auto start = rest.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        auto end = rest.find_first_of(" \t\r\n");
        std::string_view opt = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (!procutil::JvmOptionSafeForRemote(opt)) {
          return Fail(Refuse("会运行命令或加载代理的 JVM 参数只能在本机设置"));
        }
      }
    }
  }
  if (op == "instance.create" && has("root")) {
    auto it = v.find("root");
    if (!it->is_string()) return Ok();
    fs::path root = it->get<std::string>();
    // A relative path would depend on the process's current folder, so it is refused before any
    // root is compared. With no roots, every folder named here is refused.
    bool ok = root.is_absolute() &&
              std::any_of(roots.begin(), roots.end(), [&](auto& r) { return Inside(root, r) || root == r; });
    if (!ok) return Fail(Refuse("只能在本机把服务器建在服务器文件夹以外的位置"));
  }
  return Ok();
}

}  // namespace qv::web
