/*
 * Builds a size-limited Chinese text about one server out of the JSON answers of registry
 * operations. Pack looks the server up in the instance list first, and a failure there ends the
 * call; the later reads are optional, and when one fails its part is left out or filled with a
 * default. Sections go into one string in a fixed order, and the mod ids gathered from the
 * diagnosis decide at the end which jars are described. The small JSON getters turn absent or
 * mistyped fields into empty values, so the formatting code needs few checks.
 */
#include "assistant/pack.h"

#include <fmt/format.h>

#include <set>

#include "base/ascii.h"
#include "base/json.h"
#include "diag/diag.h"

namespace qv::assistant {
namespace {

using J = nlohmann::json;

// One read operation as a model's tool call would run it; its result as a generic record.
Result<J> Read(const Context& ctx, ops::Registry& reg, std::string_view op, const J& args,
               const ops::Caller& caller) {
  // Null args become empty argument text, since dump() would turn them into the word "null".
  auto r = reg.Do(ctx, op, args.is_null() ? ops::Args() : args.dump(), caller);
  if (!r) return Fail(r.error());
  // A proposal asks for confirmation instead of delivering data, so the read counts as failed
  // before any parsing.
  if (r->proposal) return Fail(Error(500, "读取操作变成了确认卡片"));
  auto parsed = ParseJsonNamed<J>(r->DataText(), kJsonStoredMax, "读取的结果", kJsonOwnMaxDepth);
  if (!parsed) return Fail(Error(500, parsed.error().message));
  return parsed;
}

std::string Str(const J& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-numeric field gives 0, and a float loses its fraction: 4096.7 reads as 4096.
int64_t Int(const J& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_float() ? static_cast<int64_t>(it->get<double>()) : it->get<int64_t>();
}

// The reference points into o or at a shared empty array, so o must outlive its use. Callers can
// loop over the result without testing for the field.
const J& Arr(const J& o, const char* k) {
  static const J empty = J::array();
  auto it = o.find(k);
  return it != o.end() && it->is_array() ? *it : empty;
}

std::string TrimWS(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

std::string CutBytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  // text[cut] is the first byte to be dropped; while it is a UTF-8 continuation byte, the cut
  // moves back to where that character starts. With two three-byte characters and n = 4, byte 4 is
  // a continuation, so the cut lands on 3. The marker is added on top of n.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\n……（后面太长，没有给出）";
}

std::string FitLines(const std::vector<std::string>& lines, size_t budget) {
  size_t sum = 0;
  size_t first = lines.size();  // index of the first kept line
  while (first > 0) {
    // The extra byte pays for the line feed. The walk goes from the newest line back and stops at
    // the first that does not fit, so the kept lines have no gaps. The note about dropped lines is
    // not charged to the budget.
    size_t add = lines[first - 1].size() + 1;
    if (sum + add > budget) break;
    sum += add;
    --first;
  }
  std::string out;
  if (first > 0) out = fmt::format("……（前面还有 {} 行，太长没有给出）\n", first);
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string ModLine(const J& m) {
  std::string line = fmt::format("{} {}（{}）", Str(m, "id"), Str(m, "version"), Str(m, "file"));
  if (auto it = m.find("disabled"); it != m.end() && it->is_boolean() && it->get<bool>()) {
    line += "，已禁用";
  }
  std::vector<std::string> parts;
  for (const auto& d : Arr(m, "deps")) {
    if (!d.is_object()) continue;
    // An incompatibility is listed whatever its required flag says; other dependencies need
    // required to be true, so optional ones are left out.
    if (Str(d, "kind") == "incompatible") {
      parts.push_back(Str(d, "id") + " 不兼容");
    } else if (auto r = d.find("required"); r != d.end() && r->is_boolean() && r->get<bool>()) {
      // The trim removes the space that an empty range would leave after the id.
      parts.push_back(TrimWS(Str(d, "id") + " " + Str(d, "range")) + "（必需）");
    }
  }
  if (!parts.empty()) {
    line += "：依赖 ";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) line += "、";
      line += parts[i];
    }
  }
  return line;
}

Result<std::string> Pack(const Context& ctx, ops::Registry& reg, std::string_view inst,
                         const ops::Caller& caller) {
  auto list = Read(ctx, reg, "instance.list", nullptr, caller);
  if (!list) return Fail(list.error());
  J srv;
  if (list->is_array()) {
    for (const auto& s : *list) {
      if (s.is_object() && Str(s, "name") == inst) {
        srv = s;
        break;
      }
    }
  }
  // srv is still null when no entry has this exact name or when the answer is not an array, and
  // both give 404.
  if (srv.is_null()) return Fail(Errorf(404, "服务器「{}」不存在", inst));

  J app = J::object();
  if (auto a = Read(ctx, reg, "app.info", nullptr, caller); a && a->is_object()) {
    app = *a;
  }
  J inst_arg = {{"inst", std::string(inst)}};
  std::string online = "（未设置）";
  if (auto p = Read(ctx, reg, "instance.props.get", inst_arg, caller); p && p->is_object()) {
    for (const auto& pair : Arr(*p, "pairs")) {
      if (pair.is_object() && Str(pair, "key") == "online-mode") {
        online = Str(pair, "value");
        break;
      }
    }
  }
  auto mods = Read(ctx, reg, "instance.mods.list", inst_arg, caller);
  bool mods_ok = mods.has_value() && mods->is_object();

  std::string out;
  // Puts a blank line before every section but the first, which relies on each section ending its
  // text with a line feed.
  auto heading = [&](std::string_view title) {
    if (!out.empty()) out += "\n";
    out += "## ";
    out += title;
    out += "\n";
  };

  heading("实例信息");
  std::string build = Str(srv, "build");
  out += fmt::format("名称：{}；核心：{}{}（Minecraft {}）；状态：{}\n", Str(srv, "name"),
                     Str(srv, "core"), build.empty() ? "" : " " + build, Str(srv, "mc"),
                     Str(srv, "status"));
  std::string src = Str(srv, "javaSource");
  std::string origin = src == "portable" ? "Quarvane 便携版" : src == "local" ? "本机安装的" : "";
  out += fmt::format("Java：{}（{}）；内存：最大 {} MB、最小 {} MB；本机内存 {} MB，可用 {} MB\n",
                     Int(srv, "javaMajor"), origin, Int(srv, "xmxMb"), Int(srv, "xmsMb"),
                     Int(app, "ramMb"), Int(app, "availRamMb"));
  if (const J& jvm = Arr(srv, "extraJvm"); !jvm.empty()) {
    std::string args;
    for (const auto& a : jvm) {
      if (!a.is_string()) continue;
      if (!args.empty()) args += ' ';
      args += a.get<std::string>();
    }
    out += fmt::format("JVM 参数：{}\n", args);
  }
  // The line feed waits until after the mod counts, which are added to this same line when the
  // mods list could be read.
  out += fmt::format("端口：{}；online-mode：{}", Int(srv, "port"), online);
  if (mods_ok)
    out += fmt::format("；模组 {} 个（禁用 {} 个）", Int(*mods, "count"), Int(*mods, "disabled"));
  out += "\n";
  std::string os = Str(app, "os");
  out += fmt::format("系统：{}；Quarvane {}\n", os.empty() ? "Windows" : os, Str(app, "version"));

  heading("Quarvane 本地规则的结论");
  std::vector<std::string> blamed;
  J findings = J::array();
  if (auto d = Read(ctx, reg, "instance.diag", inst_arg, caller); d && d->is_object()) {
    // Copied out because d ends with this block while the findings are used after it.
    findings = Arr(*d, "findings");
  }
  if (findings.empty()) {
    out += "没有认出已知的问题。\n";
  } else {
    int n = 0;
    for (const auto& f : findings) {
      if (!f.is_object()) continue;
      out += fmt::format("{}. {}：{}\n", ++n, Str(f, "title"), Str(f, "summary"));
      for (const auto& d : Arr(f, "details")) {
        if (d.is_string()) out += "   - " + d.get<std::string>() + "\n";
      }
      for (const auto& m : Arr(f, "mods")) {
        if (m.is_string()) blamed.push_back(m.get<std::string>());
      }
    }
  }

  J tail_args = {{"inst", std::string(inst)}, {"since", "start"}, {"lines", 3000}};
  if (auto t = Read(ctx, reg, "instance.console.tail", tail_args, caller); t && t->is_object()) {
    std::vector<std::string> lines;
    for (const auto& l : Arr(*t, "lines")) {
      if (l.is_string()) lines.push_back(l.get<std::string>());
    }
    if (!lines.empty()) {
      heading("控制台（最近一次启动以来，只留 WARN / ERROR、异常和最后几行）");
      // Condense picks the interesting lines first, then FitLines drops the oldest of those if
      // they exceed 30000 bytes, half of kPackMax.
      out += FitLines(diag::Condense(lines, 120), 30000) + "\n";
    }
  }

  if (auto c = Read(ctx, reg, "instance.crashes", inst_arg, caller); c && c->is_object()) {
    std::set<std::string> kinds;
    for (const auto& r : Arr(*c, "reports")) {
      if (!r.is_object()) continue;
      auto ts = r.find("thisStart");
      if (ts == r.end() || !ts->is_boolean() || !ts->get<bool>()) continue;
      std::string kind = Str(r, "kind");
      // The first report listed for a kind wins, so getting the newest one depends on the
      // operation listing newest first. Reports from earlier starts were skipped above and do not
      // use up their kind.
      if (!kinds.insert(kind).second) continue;
      std::string name = Str(r, "name");
      J args = {{"inst", std::string(inst)}, {"file", name}};
      auto s = Read(ctx, reg, "instance.crashes", args, caller);
      if (!s || !s->is_object()) continue;
      std::string summary = Str(*s, "summary");
      if (summary.empty()) continue;
      if (kind == "jvm") {
        heading(fmt::format("Java 虚拟机崩溃日志 {}（开头的摘要）", name));
        out += CutBytes(summary, 4000) + "\n";
      } else {
        heading(fmt::format("崩溃报告 {}（节选）", name));
        out += CutBytes(summary, 12000) + "\n";
      }
    }
  }

  if (mods_ok) {
    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (auto& id : blamed) {
      // The set filters repeats while the vector keeps the order in which the findings named the
      // mods.
      if (!id.empty() && seen.insert(id).second) ids.push_back(id);
    }
    std::vector<std::string> lines;
    for (const auto& id : ids) {
      // Counts output lines, not ids, and is checked before each query: with 7 lines so far, an id
      // found in two jars still brings the total to 9.
      if (lines.size() >= 8) break;
      J q = {{"inst", std::string(inst)}, {"q", id}, {"detail", true}};
      auto r = Read(ctx, reg, "instance.mods.list", q, caller);
      if (!r || !r->is_object()) continue;
      bool any = false;
      for (const auto& m : Arr(*r, "mods")) {
        // The query may also return other mods, such as "ab" for "a", so the id is compared
        // exactly.
        if (m.is_object() && Str(m, "id") == id) {
          lines.push_back(ModLine(m));
          any = true;
        }
      }
      // Reached after a successful read without a match; a failed read was skipped above, so it is
      // not reported as an absent mod.
      if (!any) lines.push_back(id + "：mods 目录里没有");
    }
    if (!lines.empty()) {
      heading("相关模组");
      std::string body;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i) body += '\n';
        body += lines[i];
      }
      out += CutBytes(body, 6000) + "\n";
    }
  }
  // Trimming first removes the last section's line feed. The cut takes text from the end, so the
  // related mods are the first to go, and the marker may push the result slightly past kPackMax.
  return CutBytes(TrimWS(out), kPackMax);
}

}  // namespace qv::assistant
