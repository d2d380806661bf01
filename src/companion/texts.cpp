/*
 * Builds the Chinese phrases for companion tasks, states and results, and decides whether a
 * version lies in a range. Task arguments are loosely typed JSON, so they are read through helpers
 * that give an empty string or no value when a field is missing or has the wrong type. ResultText
 * joins the pieces: TaskArgs parses the stored arguments, ActionTitle names the task, and the
 * result word and details follow. Range checks break the range into intervals and leave every
 * ordering decision to CompareVersion. No state is kept between calls.
 */
#include "companion/texts.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "base/json.h"

namespace qv::companion {

namespace {

using Json = nlohmann::json;

// Numeric strings count as numbers only when the whole string parses: "12" gives 12, while "12a"
// and " 12" give no value.
std::optional<double> Num(const Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    auto s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec == std::errc() && p == s.data() + s.size()) return d;
  }
  return std::nullopt;
}

std::string Text(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Keeps a missing argument apart from 0, so a count of 0 is still printed.
std::optional<double> NumArg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  return Num(*it);
}

}  // namespace

std::string FmtNum(double v) {
  // Whole values lose the decimal part, so 3.0 becomes "3". The 1e15 limit keeps the cast within
  // int64_t; infinities and NaN fail this test and go to the format below.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  // printf rounds halfway cases of the binary value to even, as the texts expect.
  return fmt::format("{:.1f}", v);
}

// Other namespaces stay visible, since dropping them could make two different ids look alike.
std::string ShortID(std::string_view id) {
  if (id.rfind("minecraft:", 0) == 0) return std::string(id.substr(10));
  return std::string(id);
}

// A null task, empty text, broken JSON or a non-object all give an empty object, so callers can
// look up keys without checking first.
Json TaskArgs(const Task* t) {
  Json out = Json::object();
  if (!t || t->args.empty()) return out;
  Json j = ParseJsonOrDiscarded<Json>(t->args);
  if (j.is_object()) out = j;
  return out;
}

std::string TaskTitle(const Task* t) {
  if (!t) return "任务";
  return ActionTitle(t->op, TaskArgs(t));
}

std::string ActionTitle(const std::string& op, const Json& in) {
  // The conditional produces a temporary, either a copy of the input or an empty object, and
  // binding it to the reference keeps it alive until the function returns.
  const Json& a = in.is_object() ? in : Json::object();
  if (op == "say") return "说话";
  if (op == "give") {
    std::string s = "交出 " + ShortID(Text(a, "item"));
    if (auto c = NumArg(a, "count")) s += " ×" + FmtNum(*c);
    if (auto p = Text(a, "player"); !p.empty()) s += " 给 " + p;
    return s;
  }
  if (op == "goto") {
    auto f = [&](const char* k) {
      auto v = NumArg(a, k);
      return v ? FmtNum(*v) : std::string();
    };
    // The presence of y picks the form: x 1 and z 2 alone give "去 (1, 2)".
    if (NumArg(a, "y")) return fmt::format("去 ({}, {}, {})", f("x"), f("y"), f("z"));
    return fmt::format("去 ({}, {})", f("x"), f("z"));
  }
  if (op == "stop") return "停下";
  if (op == "attack") {
    std::string s = "打 " + ShortID(Text(a, "mob"));
    if (auto c = NumArg(a, "count")) s += " ×" + FmtNum(*c);
    if (auto d = NumArg(a, "duration")) s += "（守 " + FmtNum(*d) + " 秒）";
    return s;
  }
  if (op == "follow") {
    auto p = Text(a, "player");
    return p.empty() ? "跟着主人" : "跟着 " + p;
  }
  if (op == "status") return "看状态";
  if (op == "collect") {
    std::string s = "采集 " + ShortID(Text(a, "item"));
    if (auto c = NumArg(a, "count")) s += " ×" + FmtNum(*c);
    return s;
  }
  return op;
}

std::string PosText(const std::string& dim, double x, double y, double z) {
  return fmt::format("{} {}, {}, {}", ShortID(dim), FmtNum(x), FmtNum(y), FmtNum(z));
}

// An unknown result becomes "failed", so nothing but an exact "done" reads as success.
std::string KnownResult(const std::string& r) {
  for (const char* k : {"done", "failed", "timeout", "cancelled", "incomplete", "superseded"})
    if (r == k) return r;
  return "failed";
}

// An unknown state counts as busy, so a companion is not shown as free on the strength of a word
// this code does not know.
std::string KnownState(const std::string& s) {
  if (s == "starting" || s == "idle" || s == "busy") return s;
  return "busy";
}

std::string StateText(const std::string& s) {
  auto k = KnownState(s);
  if (k == "idle") return "空闲";
  if (k == "starting") return "准备中";
  return "忙";
}

// For example, an incomplete give of 5 oak_log with given 3, want 5, have 2 and 4.6 seconds reads
// "交出 oak_log ×5 没做够：交出了 3 个（要 5 个），背包里还有 2 个，用时 5 秒。"
std::string ResultText(const Event& e) {
  const Task* t = e.task ? &*e.task : nullptr;
  std::string title = TaskTitle(t);
  std::string r = KnownResult(e.result);
  std::string word = r == "done"         ? "做完了"
                     : r == "timeout"    ? "超时了"
                     : r == "cancelled"  ? "停下了"
                     : r == "incomplete" ? "没做够"
                     : r == "superseded" ? "被新任务换掉了"
                                         : "失败了";
  std::vector<std::string> d;
  std::string op = t ? t->op : "";
  if (op == "give") {
    // These tests ask whether a value was sent, not whether it is non-zero, so "0 个" is reported.
    // The wanted amount appears only beside an actual one.
    if (e.given) {
      std::string s = fmt::format("交出了 {} 个", *e.given);
      if (e.want) s += fmt::format("（要 {} 个）", *e.want);
      d.push_back(s);
    }
    if (e.have) d.push_back(fmt::format("背包里还有 {} 个", *e.have));
  } else if (op == "attack") {
    if (e.killed) {
      std::string s = fmt::format("打到 {} 只", *e.killed);
      if (e.want) s += fmt::format("（要 {} 只）", *e.want);
      d.push_back(s);
    }
  } else if (op == "collect") {
    if (e.gained) {
      std::string s = fmt::format("这次拿到 {} 个", *e.gained);
      if (e.want) s += fmt::format("（要 {} 个）", *e.want);
      d.push_back(s);
    }
    if (e.have) d.push_back(fmt::format("背包里共 {} 个", *e.have));
  }
  if (auto det = TrimSpace(e.detail); !det.empty()) d.push_back(det);
  // Rounds to the nearest second: 0.4 becomes 0 and is left out, 0.5 becomes 1.
  auto secs = static_cast<int64_t>(e.seconds + 0.5);
  if (secs > 0) d.push_back(fmt::format("用时 {} 秒", secs));
  std::string out = title + " " + word;
  if (!d.empty()) {
    out += "：";
    for (size_t i = 0; i < d.size(); ++i) out += (i ? "，" : "") + d[i];
  }
  return out + "。";
}

namespace {

// "21.1.265-beta" gives 21, 1, 265 and beta. Empty pieces are dropped, so doubled separators do
// not shift the later fields.
std::vector<std::string> Fields(std::string_view v) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : v) {
    if (c == '.' || c == '-' || c == '+') {
      if (!cur.empty()) out.push_back(cur), cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Digits too large for int64_t give no value, and CompareVersion then compares that field as text.
std::optional<int64_t> Decimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Sets counts when iv is a well-formed interval, which tells "outside" from "not an interval".
// "[1.2]" means exactly 1.2, "(1.2)" does not count, and an empty bound leaves that side open.
bool InInterval(std::string_view v, std::string_view iv, bool& counts) {
  counts = false;
  if (iv.size() < 2) return false;
  char lo = iv.front(), hi = iv.back();
  std::string_view mid = iv.substr(1, iv.size() - 2);
  auto comma = mid.find(',');
  if (comma == std::string_view::npos) {
    if (lo != '[' || hi != ']') return false;
    counts = true;
    return CompareVersion(v, TrimSpace(mid)) == 0;
  }
  counts = true;
  std::string l = TrimSpace(mid.substr(0, comma)), u = TrimSpace(mid.substr(comma + 1));
  if (!l.empty()) {
    int c = CompareVersion(v, l);
    if (c < 0 || (c == 0 && lo == '(')) return false;
  }
  if (!u.empty()) {
    int c = CompareVersion(v, u);
    if (c > 0 || (c == 0 && hi == ')')) return false;
  }
  return true;
}

}  // namespace

int CompareVersion(std::string_view a, std::string_view b) {
  auto fa = Fields(a), fb = Fields(b);
  for (size_t i = 0;; ++i) {
    bool ea = i >= fa.size(), eb = i >= fb.size();
    if (ea && eb) return 0;
    std::string x = ea ? "" : fa[i], y = eb ? "" : fb[i];
    if (x == y) continue;
    if (x.empty()) return -1;
    if (y.empty()) return 1;
    auto nx = Decimal(x), ny = Decimal(y);
    if (nx && ny) return *nx < *ny ? -1 : 1;
    return x < y ? -1 : 1;
  }
}

bool InRange(std::string_view version, std::string_view range) {
  std::string r = TrimSpace(range);
  if (r.empty() || r == "*") return true;
  // A bare version is a minimum, not an exact match: "21.1" accepts 21.1.265.
  if (r.find_first_of("[]()") == std::string::npos) return CompareVersion(version, r) >= 0;
  size_t start = std::string::npos;
  // One matching interval is enough. With "[1.20,1.20.2),[1.21,)", version 1.21.1 is above the
  // first and inside the second. Commas between intervals are skipped because start is unset
  // there.
  for (size_t i = 0; i < r.size(); ++i) {
    char c = r[i];
    if (c == '(' || c == '[') {
      start = i;
    } else if ((c == ')' || c == ']') && start != std::string::npos) {
      bool counts = false;
      if (InInterval(version, std::string_view(r).substr(start, i - start + 1), counts) && counts)
        return true;
      start = std::string::npos;
    }
  }
  return false;
}

}  // namespace qv::companion
