// Background tasks seen from the operations: cancelling, listing and following them; and the
// query of the operation log.
#include <algorithm>

#include "ops/catalog/cat.h"
#include "tasks/task.h"

namespace qv::catalog {

namespace {

// Lets callers cancel, list and follow background tasks and query the operation log. The task
// operations go through env.tasks, which may be null: listing then gives an empty array, while
// cancelling and viewing answer that the task does not exist. Nothing is stored here; answers are
// made from what the task manager and the log return at the time of the call.
struct IDArgs {
  std::string id;
  void Read(Fields& f) { f.Get("id", id); }
};

struct LogQueryArgs {
  std::string inst, src, op;
  // 64 bits wide so that a huge number survives binding and can be clamped in LogOps.
  int64_t limit = 0;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("src", src);
    f.Get("op", op);
    f.Get("limit", limit);
  }
};

ops::Schema IDSchema() { return ops::Object({{"id", ops::String("任务编号")}}, {"id"}); }

// Whether `id` has the shape of a task id ("t", five letters or digits, "-", a count) of another
// run than this one: a page kept over a restart still holds such addresses.
bool OfEarlierRun(const tasks::Manager& tm, std::string_view id) {
  // IdOf(1) serves just to learn this run's prefix and the place of its dash.
  const std::string ours = tm.IdOf(1);
  size_t dash = ours.find('-');
  // The length test must come before id[0] and id[dash] are read. With the dash at 6, an id has 8
  // to 25 characters, so the count has 1 to 18 digits and cannot be empty.
  if (dash == std::string_view::npos || id.size() <= dash + 1 || id.size() > dash + 19 ||
      id[0] != 't' || id[dash] != '-') {
    return false;
  }
  auto all = [](std::string_view s, bool (*ok)(char)) {
    return std::all_of(s.begin(), s.end(), ok);
  };
  bool tag = all(id.substr(1, dash - 1),
                 [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
  bool count = all(id.substr(dash + 1), [](char c) { return c >= '0' && c <= '9'; });
  // The shape fits but the tag differs: if this run's ids start with tab1c2, then tzz9k0-12 gives
  // true and tab1c2-99 gives false, being merely unknown.
  return tag && count && id.substr(0, dash) != std::string_view(ours).substr(0, dash);
}

}  // namespace

void Cat::TaskCancelOps() {
  auto self = shared_from_this();
  ops::Op op;
  op.name = "task.cancel";
  op.title = "取消创建任务";
  op.desc = "取消尚未完成的新建或整合包导入任务，等待清理半成品后结束。开始登记实例以后不能取消。";
  op.level = ops::Level::H;
  op.params = IDSchema();
  op.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<IDArgs>(args);
    if (!a) return Fail(a.error());
    tasks::Manager* tm = self->env.tasks;
    // An unknown task and one that can no longer be cancelled get different answers, so existence
    // is tested first.
    if (!tm || !tm->Get(a->id)) return Fail(NotFound("任务不存在"));
    if (!tm->Cancel(a->id)) {
      return Fail(Conflict("这个任务已经结束或正在完成登记，现在不能取消"));
    }
    // Sent once the request is accepted; the task ends later, after its clean-up.
    return ops::Json("正在取消，清理完成后任务会结束");
  };
  reg->Register(std::move(op));
}

void Cat::TaskViewOps() {
  auto self = shared_from_this();
  ops::Op list;
  list.name = "task.list";
  list.title = "查看后台任务";
  list.desc =
      "本次运行的新建实例、整合包导入、接管已有服务器、Java 下载、交接包导入导出任务，按创建时间从新到旧排列，"
      "包含已完成、失败和用户取消的任务。每个任务只给摘要（标题、是否结束、当前进度、出错原因、告警条数），"
      "步骤、日志和告警明细用 task.get 查。cancelled 为 true 的是用户取消的（error 里是一句说明，不是出错），"
      "cancelling 为 true 的正在取消、清理半成品。";
  list.level = ops::Level::R;
  list.run = [self](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    ops::Json out = ops::Json::array();
    if (self->env.tasks) {
      for (const auto& s : self->env.tasks->List()) out.push_back(tasks::ToJson(s));
    }
    return out;
  };
  reg->Register(std::move(list));

  ops::Op get;
  get.name = "task.get";
  get.title = "查看任务进度";
  get.desc = "新建实例、导入整合包、接管已有服务器、换 Java、交接包导入导出的后台任务：各步骤状态、下载进度、日志、告警。";
  get.level = ops::Level::R;
  get.params = IDSchema();
  get.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<IDArgs>(args);
    if (!a) return Fail(a.error());
    auto t = self->env.tasks ? self->env.tasks->Get(a->id) : nullptr;
    if (!t) {
      Error e = NotFound("任务不存在");
      // The manager is tested again because t is also null when there is none.
      if (self->env.tasks && OfEarlierRun(*self->env.tasks, a->id)) {
        e.WithHint("这个任务属于 Quarvane 之前的一次运行：程序重启后，之前的任务进度不再保留");
      }
      return Fail(std::move(e));
    }
    return tasks::ToJson(t->Snapshot());
  };
  reg->Register(std::move(get));
}

void Cat::LogOps() {
  auto self = shared_from_this();
  ops::Op op;
  op.name = "ops.log";
  op.title = "查看操作记录";
  op.desc =
      "谁在什么时候做了哪些修改（读操作不记），新的在前。来源：ui 本机界面、api 本机程序、lan 局域网设备、"
      "assistant 应用内助手、gamechat 游戏内 AI、companion AI 伙伴、schedule 定时任务、崩溃自动重启和隧道跟随"
      "实例自动启停。";
  op.level = ops::Level::R;
  op.params = ops::Object({
      {"inst", ops::String("只看这个实例")},
      {"src", ops::String("只看这个来源")},
      {"op", ops::String("只看这个操作（按前缀匹配，如 instance.players.）")},
      {"limit", ops::Integer("最多几条，默认 100，最多 1000")},
  });
  // In a plain cast to a 32-bit int, a limit of 4294967297 would become 1 and ask for a single
  // record; clamped, it reaches the log as 1001, still recognisable as too large.
  op.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<LogQueryArgs>(args);
    if (!a) return Fail(a.error());
    // The log clamps the limit itself; out-of-range numbers must not wrap on the way there.
    int limit = static_cast<int>(std::clamp<int64_t>(a->limit, -1, 1001));
    // The records as the file holds them, so numbers among the arguments keep their form.
    auto records = self->log->Query(a->inst, a->src, a->op, limit);
    if (!records) return Fail(records.error());
    // Joined as text: a size above 1 means that a record already follows the bracket. No records
    // give [].
    std::string out = "[";
    for (const auto& r : *records) {
      if (out.size() > 1) out += ',';
      out += r.ToJsonText();
    }
    return ops::RawJson(out + "]");
  };
  reg->Register(std::move(op));
}

}  // namespace qv::catalog
