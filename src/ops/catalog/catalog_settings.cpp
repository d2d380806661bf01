// What a server is configured to do: memory, console encoding and extra JVM arguments (and so
// its launch scripts), "server.properties", and the crash-restart switch with the daily tasks.
// Previews pin the current values, so a proposal cannot be confirmed over somebody's change.
#include <fmt/format.h>

#include "atomicfile/serverfolder.h"
#include "inst/control.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "inst/schedule.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

struct InstArgs {
  std::string inst;
  void Read(Fields& f) { f.Get("inst", inst); }
};

struct SettingsArgs {
  std::string inst;
  int xmx_mb = 0;
  // A minimum that makes no sense becomes min(1024, maximum): 100 sent with a maximum of 4096 is
  // stored as 1024.
  int xms_mb = 0;
  std::string console_encoding;
  // Absent and empty differ: without a value the stored arguments stay, while an empty list
  // replaces them like any other list. A plain vector could not tell the two apart.
  std::optional<std::vector<std::string>> extra_jvm;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("xmxMb", xmx_mb);
    f.Get("xmsMb", xms_mb);
    f.Get("consoleEncoding", console_encoding);
    f.Get("extraJvm", extra_jvm);
  }
};

// Read has no return value, so a malformed list is recorded in bad and turned into an error by
// BindProps. Bind this type through that function, or the pairs read before the bad entry would
// pass as the complete list.
struct PropsArgs {
  std::string inst;
  std::vector<inst::KV> pairs;
  void Read(Fields& f) {
    f.Get("inst", inst);
    const auto* list = f.Find("pairs");
    if (!list || !f.ok()) return;
    if (!list->is_array()) {
      bad = true;
      return;
    }
    for (const auto& e : *list) {
      if (e.is_null()) continue;
      if (!e.is_object()) {
        bad = true;
        return;
      }
      Fields item(e);
      inst::KV kv;
      item.Get("key", kv.key);
      item.Get("value", kv.value);
      if (!item.ok()) {
        bad = true;
        return;
      }
      pairs.push_back(std::move(kv));
    }
  }
  bool bad = false;
};

// Used by both preview and run of instance.props.set, so they refuse the same input. The pairs are
// checked as sent, before CleanProp, so a pair whose key would later be skipped can still fail the
// request.
Result<PropsArgs> BindProps(const ops::Args& args) {
  auto a = Bind<PropsArgs>(args);
  if (!a) return Fail(a.error());
  if (a->bad) return Fail(Error(400, "参数 pairs 应为键值对列表"));
  for (const auto& kv : a->pairs) {
    if (auto st = inst::CheckPropValue(kv.key, kv.value); !st) return Fail(st.error());
  }
  return a;
}

// A new level-name is walked through the server folder's door: a link inside the folder on
// its way that leads out would have the game write the world there.
Status WorldStaysInside(const std::filesystem::path& dir, const std::vector<inst::KV>& pairs) {
  // The list may name level-name more than once, so the loop does not stop at the first. The key
  // is trimmed as CleanProp trims it; otherwise one with blanks around it would be written without
  // having been checked.
  for (const auto& kv : pairs) {
    if (Trim(kv.key) != "level-name") continue;
    // An empty one is the game's "world".
    std::string level = Trim(kv.value).empty() ? std::string("world") : kv.value;
    if (auto st = inst::CheckWorldPath(dir, level); !st) return st;
  }
  return Ok();
}

struct PolicyArgs {
  std::string inst;
  inst::PolicyPatch patch;
};

// The arguments are read twice: DecodePolicyPatch needs the raw object, and Bind takes just the
// instance name. A patch that cannot be decoded gets status 400 whatever the decoder set, because
// the input is at fault.
Result<PolicyArgs> BindPolicies(const ops::Args& args) {
  auto obj = ParseObject(args);
  if (!obj) return Fail(obj.error());
  auto a = Bind<InstArgs>(args);
  if (!a) return Fail(a.error());
  auto patch = inst::DecodePolicyPatch(*obj);
  if (!patch) {
    Error e = patch.error();
    e.status = 400;
    return Fail(std::move(e));
  }
  return PolicyArgs{a->inst, std::move(*patch)};
}

// A list as Go's %q prints it: ["a" "b"], quotes, backslashes and control characters escaped.
std::string QuoteList(const std::vector<std::string>& list) {
  // The quotes keep the boundaries between arguments: a single argument a b gives ["a b"], two
  // arguments give ["a" "b"], while Join prints a b for both. The settings preview pins this form,
  // so regrouping the same words is noticed.
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += '"';
    // unsigned matters: as negative signed values, the bytes of UTF-8 text would pass the test for
    // values below 0x20 and come out as escapes. As it is, bytes from 0x80 up are copied
    // unchanged.
    for (unsigned char c : list[i]) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

std::string Join(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + list[i];
  return out;
}

// The pair as it may be written, or an empty key when it must be skipped. Keys that the
// game's properties reader would take differently from the editor (a ":", a blank or a
// backslash inside, a comment mark in front) are skipped as well: written, they would set some
// other key than the one shown.
inst::KV CleanProp(const inst::KV& kv) {
  inst::KV out{Trim(kv.key), kv.value};
  if (out.key.empty() || out.key.find_first_of("=\n\r \t\f\\") != std::string::npos ||
      out.key.front() == '#' || out.key.front() == '!' || !inst::CheckPropKey(out.key)) {
    out.key.clear();
  }
  // A line break in the value would end the property's line and start another entry, so each one
  // becomes a blank: "a\nb" is written as "a b", and "\r\n" gives two blanks.
  for (char& c : out.value) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Gives text such as "04:05 backup；23:59 command：say bye", in list order. The policies preview
// also compares these texts to decide whether the schedules changed, so a field left out here
// would hide its changes there.
std::string SchedText(const std::vector<inst::Schedule>& list) {
  if (list.empty()) return "无";
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += "；";
    out += list[i].at + " " + list[i].type;
    if (!list[i].args.empty()) out += "：" + list[i].args;
  }
  return out;
}

// A full disk keeps its own status: the page tells the user to make room rather than to retry.
Error Status500(Error e) {
  // A link that leads out of the server folder is the folder's state, not the program's fault.
  if (e.status != 507 && !e.Is(atomicfile::kCodeOutside)) e.status = 500;
  return e;
}

}  // namespace

// Builds one Op after another and moves it into reg; a moved Op must not be used again. The
// callbacks capture self by value, so the Cat they use lives as long as they do.
void Cat::SettingsOps() {
  auto self = shared_from_this();

  ops::Op set;
  set.name = "instance.settings.set";
  set.title = "修改内存与启动参数";
  set.desc = "改最大 / 最小内存、控制台编码、自定义 JVM 参数，并重新生成启动脚本；下次启动生效。";
  set.level = ops::Level::W;
  set.params = WithInst({
      {"xmxMb", HeapSchema("最大内存（MB），1024 到本机内存减去 2048（至少可以填 2048）；不传就不改")},
      {"xmsMb", ops::Integer("最小内存（MB）；不合理时按 min(1024, 最大内存) 算")},
      {"consoleEncoding", ops::String("控制台编码：auto、utf-8、gbk；空表示不改")},
      {"extraJvm",
       ops::Array(
           ops::String("一个参数"),
           "自定义 JVM 参数，一行一个，传了就整体替换（老版本的 log4shell 缓解参数始终保留）")},
  });
  set.preview = [self](const Context&, const ops::Caller&,
                       const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<SettingsArgs>(args);
    if (!a) return Fail(a.error());
    auto i = self->GetInst(a->inst);
    if (!i) return Fail(i.error());
    auto mem = (*i)->MemSnapshot();
    auto extra = (*i)->ExtraJVMSnapshot();
    ops::Plan plan;
    plan.summary = fmt::format("修改「{}」的运行参数（下次启动生效）", a->inst);
    // Pins the four settings in one string, such as 1536/1024//[] with an empty encoding. The
    // minimum is part of it although no change line is made for it, so a different minimum is
    // noticed too.
    plan.pre["运行参数"] =
        fmt::format("{}/{}/{}/{}", mem.xmx_mb, mem.xms_mb, mem.console_encoding, QuoteList(extra));
    if (a->xmx_mb > 0 && a->xmx_mb != mem.xmx_mb) {
      plan.changes.push_back(
          {"最大内存（MB）", std::to_string(mem.xmx_mb), std::to_string(a->xmx_mb)});
    }
    if (!a->console_encoding.empty() && a->console_encoding != mem.console_encoding) {
      plan.changes.push_back({"控制台编码", mem.console_encoding, a->console_encoding});
    }
    if (a->extra_jvm && *a->extra_jvm != extra) {
      plan.changes.push_back({"JVM 参数", Join(extra), Join(*a->extra_jvm)});
    }
    return plan;
  };
  set.run = [self](const Context&, const ops::Caller& caller,
                   const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<SettingsArgs>(args);
    if (!a) return Fail(a.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    // Each element stays one argument all the way into run.bat and run.sh, which quote every
    // argument for their own interpreter; options that run programs need a caller at the host.
    auto st = (*m)->UpdateSettings(a->inst, a->xmx_mb, a->xms_mb, a->console_encoding, a->extra_jvm,
                                   caller.local);
    if (!st) {
      // A server that is not there is a wrong argument of this change, not a missing route.
      Error e = st.error();
      if (e.status == 404) e.status = 400;
      return Fail(std::move(e));
    }
    return ops::Json("ok");
  };
  reg->Register(std::move(set));

  ops::Op get;
  get.name = "instance.props.get";
  get.title = "读取 server.properties";
  get.desc =
      "server.properties "
      "的全部键值（按文件里的顺序），以及服务器是否在运行（运行中改的要重启才生效）。";
  get.level = ops::Level::R;
  get.params = WithInst({});
  get.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<InstArgs>(args);
    if (!a) return Fail(a.error());
    auto i = self->GetInst(a->inst);
    if (!i) return Fail(i.error());
    auto props = inst::LoadProps((*i)->Dir() / "server.properties");
    if (!props) return Fail(Status500(props.error()));
    ops::Json pairs = ops::Json::array();
    for (const auto& kv : props->Pairs()) pairs.push_back({{"key", kv.key}, {"value", kv.value}});
    ops::Json out = ops::Json::object();
    out["pairs"] = std::move(pairs);
    out["running"] = (*i)->Status() != "stopped";
    return out;
  };
  reg->Register(std::move(get));

  ops::Op pset;
  pset.name = "instance.props.set";
  pset.title = "修改 server.properties";
  pset.desc = "改 server.properties 里的若干项（其余保持原样）；服务器运行中改的要重启才生效。";
  pset.level = ops::Level::W;
  ops::Schema pair = ops::Object({{"key", ops::String("键名，如 max-players")},
                                  {"value", ops::String("新的值（一律写成字符串）")}},
                                 {"key", "value"});
  pset.params = WithInst({{"pairs", ops::Array(std::move(pair), "要改的键值对")}});
  pset.preview = [self](const Context&, const ops::Caller&,
                        const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = BindProps(args);
    if (!a) return Fail(a.error());
    auto i = self->GetInst(a->inst);
    if (!i) return Fail(i.error());
    // Refused before a proposal exists; run repeats the check, as links in the folder may have
    // changed by then.
    if (auto st = WorldStaysInside((*i)->Dir(), a->pairs); !st) return Fail(st.error());
    auto file = (*i)->Dir() / "server.properties";
    auto props = inst::LoadProps(file);
    if (!props) return Fail(Status500(props.error()));
    ops::Plan plan;
    plan.summary = fmt::format("修改「{}」的 server.properties", a->inst);
    // Pins the whole file, so an edit to any line, even one this proposal does not touch, voids
    // it.
    plan.pre["server.properties"] = FileHash((*i)->Dir(), "server.properties");
    for (const auto& raw : a->pairs) {
      auto kv = CleanProp(raw);
      if (kv.key.empty()) continue;
      auto [cur, found] = props->Get(kv.key);
      if (!found || cur != kv.value) plan.changes.push_back({kv.key, found ? cur : "", kv.value});
    }
    if ((*i)->Status() != "stopped") plan.warning = "服务器正在运行，改动要重启后才生效";
    return plan;
  };
  pset.run = [self](const Context& ctx, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = BindProps(args);
    if (!a) return Fail(a.error());
    auto i = self->GetInst(a->inst);
    if (!i) return Fail(i.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    // The hold on the instance has to come before the second world check and the write, and last
    // until both are done.
    auto use = (*m)->UseWorldInstance(*i, "保存设置");
    if (!use) return Fail(use.error());
    // Gives the hold back on each way out below, early error returns included. Keep it right after
    // the check of use: a return in between would leave the instance held. r may be empty, hence
    // the test.
    struct Done {
      inst::Release r;
      ~Done() {
        if (r) r();
      }
    } done{*use};
    if (auto st = WorldStaysInside((*i)->Dir(), a->pairs); !st) return Fail(st.error());
    auto pairs = a->pairs;
    // The changes are made on the properties handed to the callback, not on a copy loaded for the
    // preview. The callback holds pairs by reference, so it has to finish before run returns.
    auto st = inst::UpdatePropsContext(ctx, (*i)->Dir() / "server.properties",
                                       [&pairs](inst::Props& p) -> Status {
                                         for (const auto& raw : pairs) {
                                           // The same cleaning as in the preview; if the two
                                           // differed, the file would get other values than those
                                           // confirmed.
                                           auto kv = CleanProp(raw);
                                           if (!kv.key.empty()) p.Set(kv.key, kv.value);
                                         }
                                         return Ok();
                                       });
    if (!st) return Fail(Status500(st.error()));
    return ops::Json("ok");
  };
  reg->Register(std::move(pset));

  ops::Op pget;
  pget.name = "instance.policies.get";
  pget.title = "查看崩溃重启与定时任务";
  pget.level = ops::Level::R;
  pget.params = WithInst({});
  pget.run = [self](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<InstArgs>(args);
    if (!a) return Fail(a.error());
    auto i = self->GetInst(a->inst);
    if (!i) return Fail(i.error());
    return ops::Json(inst::ToJson((*i)->PoliciesSnapshot()));
  };
  reg->Register(std::move(pget));

  ops::Op polset;
  polset.name = "instance.policies.set";
  polset.title = "修改崩溃重启与定时任务";
  polset.desc =
      "只改传了的：crashRestart 给了才改；schedules 给了就整张替换定时任务（重启、命令、备份）；"
      "removeSchedules、addSchedules "
      "按条删、加（删的是类型、时刻、命令都一样的那一条，找不到不算错）。"
      "先整张替换，再删，再加。";
  polset.level = ops::Level::W;
  ops::Schema sched = ops::Object({
      {"type", ops::String("restart（重启）、command（执行命令）、backup（备份）")},
      {"at", ops::String("每天几点，HH:MM")},
      {"args", ops::String("type 为 command 时要执行的命令")},
  });
  polset.params = WithInst({
      {"crashRestart", ops::Boolean("崩溃后自动重启（10 / 30 / 60 秒退避，连续 3 次放弃）")},
      {"schedules", ops::Array(sched, "定时任务（给了就整张替换）")},
      {"removeSchedules", ops::Array(sched, "要删掉的定时任务，每项删一条完全相同的")},
      {"addSchedules", ops::Array(sched, "要加上的定时任务")},
  });
  polset.preview = [self](const Context&, const ops::Caller&,
                          const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = BindPolicies(args);
    if (!a) return Fail(a.error());
    auto i = self->GetInst(a->inst);
    if (!i) return Fail(i.error());
    auto cur = (*i)->PoliciesSnapshot();
    // Works on the copy in cur, and next serves just to show the outcome. With a 04:05 backup and
    // a 23:59 command stored, removing the backup and adding a 06:00 restart leaves the command
    // first and the restart last.
    auto next = a->patch.Apply(cur.crash_restart, cur.schedules);
    if (!next) return Fail(next.error());
    ops::Plan plan;
    plan.summary = fmt::format("修改「{}」的崩溃重启与定时任务", a->inst);
    plan.pre["运维策略"] = inst::ToJson(cur).dump();
    auto onoff = [](bool b) { return std::string(b ? "开" : "关"); };
    if (next->crash_restart != cur.crash_restart) {
      plan.changes.push_back(
          {"崩溃自动重启", onoff(cur.crash_restart), onoff(next->crash_restart)});
    }
    std::string before = SchedText(cur.schedules), after = SchedText(next->schedules);
    // Order counts: removing the first of two different tasks and adding it again swaps them and
    // is listed, while doing so with a single task gives the same text and lists nothing.
    if (before != after) plan.changes.push_back({"定时任务", before, after});
    return plan;
  };
  polset.run = [self](const Context&, const ops::Caller&,
                      const ops::Args& args) -> Result<ops::Json> {
    auto a = BindPolicies(args);
    if (!a) return Fail(a.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    // The patch itself is handed over, not the result worked out in the preview.
    auto r = inst::PatchPolicies(**m, a->inst, a->patch);
    if (!r) return Fail(r.error());
    return ops::Json("ok");
  };
  reg->Register(std::move(polset));
}

}  // namespace qv::catalog
