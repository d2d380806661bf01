/*
 * Builds the Chinese replies for help, quota, wrongly written options and waits from the values
 * handed in. The help and quota texts start from a base sentence and append parts where the facts
 * call for them, so the order of the appends is the order the player reads. A limit of zero or
 * less means that there is no such limit.
 */
#include "gameai/texts.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>

#include "gameai/commands.h"

namespace qv::gameai {

std::string HelpText(const Settings& s, bool authorized, const std::string& companion,
                     const std::string& companion_help, bool ai_ready) {
  const std::string& p = s.prefix;
  std::string opts = "/私（只回你，但你的提问别人照样看得到）、";
  if (authorized) opts += "/问（只回答、不执行命令）、";
  opts += "/额度（看今天还能问几次）、/帮助";
  std::string text = fmt::format(
      "用法：{0} 你的问题，比如 {0} 今晚怎么打末影龙。\n问题前可加：{1}。\n想问命令怎么用，可以说 "
      "{0} /tp 怎么用。",
      p, opts);
  if (authorized) {
    std::string does;
    for (const auto& t : CommandTemplates()) {
      auto it = s.templates.find(t.id);
      // A template missing from the settings counts as switched off, so the help lists only what
      // is enabled.
      if (it == s.templates.end() || !it->second) continue;
      if (!does.empty()) does += "、";
      does += t.does;
    }
    if (!does.empty()) text += "\n你能让 AI 帮你：" + does + "。AI 执行的命令，效果大家都看得到。";
  }
  text += companion_help;
  if (!companion.empty()) text = "我是伙伴「" + companion + "」。" + text;
  if (!ai_ready) text += "\nQuarvane 还没配置 AI，现在问不了问题。";
  return text;
}

std::string QuotaText(const Settings& s, const QuotaFacts& f) {
  const auto& L = s.limits;
  std::string text;
  if (L.per_player < 1) {
    // fmt checks format strings at compile time; one chosen by a condition at run time has to go
    // through fmt::runtime.
    text = fmt::format(fmt::runtime(f.companion ? "你今天叫了伙伴 {} 次，没有次数限制"
                                                : "你今天问了 {} 次，没有次数限制"),
                       f.mine);
  } else {
    // The count can pass the limit, so 70 of 60 shows 0 left rather than -10.
    int remaining = std::max(0, L.per_player - f.mine);
    text = fmt::format(fmt::runtime(f.companion ? "你今天还能叫伙伴 {} 次（每天 {} 次）"
                                                : "你今天还能问 {} 次（每天 {} 次）"),
                       remaining, L.per_player);
  }
  if (f.left.count() > 0) {
    text += fmt::format("。还要等 {} 秒才能再问", static_cast<long>(std::ceil(f.left.count())));
  }
  text += "。";
  if (f.companions_live && L.per_player > 0) {
    int other = std::max(0, L.per_player - f.other);
    text += fmt::format(fmt::runtime(f.companion ? "\n问 AI 另算，今天还能问 {} 次。"
                                                 : "\n叫伙伴另算，今天还能叫 {} 次。"),
                        other);
  }
  if (L.per_server > 0) {
    // The warning starts when a fifth or less is left: with a limit of 300, 60 left gives 300 >=
    // 300 and shows, 61 gives 305 and stays quiet.
    int left = L.per_server - f.total;
    if (left < 1) {
      text += "\n全服今天的次数已经用完了。";
    } else if (L.per_server >= 5 * left) {
      text += fmt::format("\n全服今天只剩 {} 次了。", left);
    }
  }
  // Mentioned from four fifths on, compared by multiplying so that no fraction is lost; the
  // percentage shown rounds down.
  if (L.budget > 0) {
    if (f.tokens >= L.budget) {
      text += "\n全服今天的 AI 额度已经用完了。";
    } else if (5 * f.tokens >= 4 * L.budget) {
      text += fmt::format("\n全服今天的 AI 额度已经用了 {}%。", f.tokens * 100 / L.budget);
    }
  }
  if (f.feature_quota > 0) {
    std::string name = f.companion ? "AI 伙伴" : "游戏内 AI";
    if (f.feature_tokens >= f.feature_quota) {
      text += "\n" + name + "今天的总额度已经用完了。";
    } else if (5 * f.feature_tokens >= 4 * f.feature_quota) {
      text += fmt::format("\n{}今天的总额度已经用了 {}%。", name,
                          f.feature_tokens * 100 / f.feature_quota);
    }
  }
  return text;
}

std::string HintText(const std::string& prefix, const Ask& ask, bool authorized) {
  std::string example = ask.example.empty() ? "今晚怎么打末影龙" : ask.example;
  if (ask.action == "nospace") {
    // What follows the option decides the wording: a slash or a list comma means that another
    // option was glued on, otherwise the question was.
    bool between_opts =
        example.starts_with("/") || example.starts_with("、") || example.starts_with("／");
    std::string name;
    for (const char* n : {"帮助", "额度", "私", "问"}) {
      if (ask.unknown.starts_with(n)) {
        name = n;
        break;
      }
    }
    return fmt::format("{}要空一格，比如 {} /{} {}", between_opts ? "选项之间" : "选项和问题之间",
                       prefix, name, example);
  }
  if (ask.action == "misplaced")
    return fmt::format("选项要写在问题前面，比如 {} /私 {}", prefix, example);
  std::string avail = "/私（只回你）、";
  if (authorized) avail += "/问（只回答、不执行命令）、";
  if (!ask.unknown.empty()) {
    // Only a word shaped like a command is offered back, such as xyz; a Chinese word or one over
    // 16 characters falls back to tp.
    static const re2::RE2 word("^[A-Za-z][A-Za-z0-9_:-]{0,15}$");
    std::string cmd = re2::RE2::FullMatch(ask.unknown, word) ? ask.unknown : "tp";
    return fmt::format("不认识 /{}。可用：{}/额度、/帮助。\n想问命令怎么用，可以说 {} /{} 怎么用。",
                       ask.unknown, avail, prefix, cmd);
  }
  return fmt::format("/ 后面要紧跟选项名，比如 {} /私 今晚怎么打末影龙。\n可用：{}/额度、/帮助。",
                     prefix, avail);
}

std::string WaitText(std::chrono::duration<double> d) {
  double s = d.count();
  // Both units round up: 5.2 seconds read 6, and 100 seconds read 2 minutes.
  if (s < 60) return fmt::format("{} 秒", static_cast<long>(std::ceil(s)));
  return fmt::format("{} 分钟", static_cast<long>(std::ceil(s / 60)));
}

std::string Spaced(const std::string& name) {
  if (name.empty()) return name;
  std::string out = name;
  // In UTF-8 the bytes of a Chinese character are 0x80 or more, so an end gets a space only if it
  // is ASCII: "Kimi（月之暗面）" gains one in front and none behind.
  if (static_cast<unsigned char>(name.front()) < 0x80) out = " " + out;
  if (static_cast<unsigned char>(name.back()) < 0x80) out += " ";
  return out;
}

}  // namespace qv::gameai
