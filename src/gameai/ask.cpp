/*
 * Turns a Minecraft server console line into a Hit: whether it is player chat, who wrote it, and
 * either the parsed question or the reason there is none. Recognize parses the line and hands it
 * to RecognizeParsed, which takes sender and message from a custom pattern or from the parsed chat
 * fields, checks the name with ValidSender and passes the message to ParseAsk. ParseAsk finds the
 * trigger prefix and leaves options and action to ParseOpts. The grammar works on UTF-32, so its
 * lengths and indexes count code points, not bytes.
 */
#include "gameai/ask.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cwctype>

#include "base/utf8.h"

namespace qv::gameai {

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    out.push_back(utf8::DecodeOrReplace(s, i, &len));
    i += len;
  }
  return out;
}

std::string Utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) utf8::Append(out, c);
  return out;
}

namespace {

// Listed by hand because iswspace depends on the C locale. The ideographic space U+3000 counts,
// the zero-width space U+200B does not.
bool IsSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
bool IsSep(char32_t c) { return IsSpace(c) || c == ',' || c == ':' || c == 0xFF0C || c == 0xFF1A; }
// The ideographic comma U+3001 and the full-width slash open an option just as '/' does, so "、p"
// and "／p" both mean 私.
bool IsMark(char32_t c) { return c == '/' || c == 0x3001 || c == 0xFF0F; }

// Maps one code point to one code point, so a prefix and its match in the text have equal length,
// which CutPrefix and ParseAsk rely on. Beyond ASCII the result depends on the current C locale.
char32_t Fold(char32_t c) {
  if (c == 0xFF20) return '@';
  if (c < 0x80) return static_cast<char32_t>(std::tolower(static_cast<int>(c)));
  return static_cast<char32_t>(std::towlower(static_cast<wint_t>(c)));
}

std::u32string TrimSpace(std::u32string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && IsSpace(s[a])) ++a;
  while (b > a && IsSpace(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}
std::u32string TrimSeps(std::u32string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && IsSep(s[a])) ++a;
  while (b > a && IsSep(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}
std::u32string Cut(std::u32string_view s, std::size_t n) {
  return std::u32string(s.substr(0, std::min(n, s.size())));
}

std::size_t SkipSeps(std::u32string_view s, std::size_t i) {
  while (i < s.size() && IsSep(s[i])) ++i;
  return i;
}

// Chinese names must match exactly, the ASCII aliases in any case; both give the canonical Chinese
// name.
std::optional<std::string> LookupOpt(std::u32string_view word) {
  std::string w = Utf8(word);
  for (const char* c : {"私", "帮助", "问", "额度"}) {
    if (w == c) return std::string(c);
  }
  std::string lower;
  for (char32_t c : word) utf8::Append(lower, Fold(c));
  if (lower == "p") return "私";
  if (lower == "h" || lower == "help") return "帮助";
  if (lower == "ask") return "问";
  if (lower == "quota") return "额度";
  return std::nullopt;
}

const re2::RE2& CommandWordRE() {
  static const re2::RE2 re("^[A-Za-z][A-Za-z0-9_:-]{0,15}$");
  return re;
}
// Up to three ASCII arguments may stand before the question phrase, so "creative 是什么" matches.
const re2::RE2& UsageRE() {
  static const re2::RE2 re(
      "(?i)^(?:[\\x21-\\x7e]+\\s+){0,3}(?:的|这个|这条)?(?:指令|命令)?(?:怎么用|怎样用|如何用|咋用|"
      "怎么使用|如何使用|怎么写|用法|的用法|是什么|是啥|是什么意思|什么意思|是干什么的|是干嘛的|"
      "干什么用|干嘛用|有什么用|how to use(?: it)?|how do i use(?: "
      "it)?|usage|help)[\\s？?。.！!吗呢啊呀]*$");
  return re;
}

bool UsageQuestion(std::u32string_view word, std::u32string_view after) {
  std::u32string rest = TrimSeps(after);
  std::u32string cmd(word), tail = rest;
  std::size_t ascii = 0;
  while (ascii < word.size() && word[ascii] < 0x80) ++ascii;
  // A command glued to its question is split where the ASCII ends: "tp怎么用" gives the command "tp"
  // and the tail "怎么用".
  if (ascii > 0 && ascii < word.size()) {
    cmd = std::u32string(word.substr(0, ascii));
    tail = TrimSpace(std::u32string(word.substr(ascii)) + U" " + rest);
  }
  return re2::RE2::FullMatch(Utf8(cmd), CommandWordRE()) &&
         re2::RE2::FullMatch(Utf8(tail), UsageRE());
}

std::vector<std::u32string> Words(std::u32string_view s) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (char32_t c : s) {
    if (IsSpace(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Spots a private option typed after the question, as in "今晚几点天黑 /私", which ParseOpts has left in
// the question text. Only 私 and its alias count; a trailing "/help" stays part of the question.
bool Misplaced(std::u32string_view question) {
  auto w = Words(question);
  if (w.size() < 2) return false;
  const auto& last = w.back();
  if (last.size() < 2 || !IsMark(last[0])) return false;
  auto o = LookupOpt(std::u32string_view(last).substr(1));
  return o && *o == "私";
}

// Reads options as long as each word opens with a mark; the first word without one starts the
// question, and everything from there on belongs to it.
void ParseOpts(Ask& ask, std::u32string_view rest) {
  std::size_t i = SkipSeps(rest, 0);
  std::u32string question;
  bool seen_unknown = false, nospace = false;
  std::u32string unknown, example;
  auto add = [&](const std::string& o) {
    if (std::find(ask.opts.begin(), ask.opts.end(), o) == ask.opts.end()) ask.opts.push_back(o);
  };
  while (i < rest.size()) {
    if (!IsMark(rest[i])) {
      question = TrimSpace(rest.substr(i));  // trailing white space; the front has no separators
      break;
    }
    // end is at least i + 1 even for a lone mark, so the loop moves on. A word ends at a
    // separator, not at another mark: "/私/问" is one word.
    std::size_t start = i + 1, end = start;
    while (end < rest.size() && !IsSep(rest[end])) ++end;
    std::u32string_view word = rest.substr(start, end - start);
    if (auto o = LookupOpt(word)) {
      add(*o);
    } else {
      // Just the first unknown word is examined and kept, but options after it are still
      // collected, so a later 帮助 can win.
      if (!seen_unknown) {
        if (UsageQuestion(word, rest.substr(end))) {
          // Rebuilt with an ASCII slash: "／gamemode creative 是什么" becomes "/gamemode creative
          // 是什么". Leaving the loop here keeps seen_unknown false, so the text counts as a question
          // about a game command and not as a bad option.
          std::u32string q = U"/" + std::u32string(rest.substr(start));
          while (!q.empty() && IsSpace(q.back())) q.pop_back();
          question = q;
          break;
        }
        for (const char32_t* name : {U"帮助", U"额度", U"私", U"问"}) {
          std::u32string_view n(name);
          // An option run together with the question: "私今晚几点天黑" starts with 私, and what follows
          // becomes the example. An exact name can't get here, as LookupOpt has taken it.
          if (word.size() > n.size() && word.substr(0, n.size()) == n) {
            nospace = true;
            example = TrimSpace(rest.substr(start + n.size()));
            break;
          }
        }
        unknown = word;
      }
      seen_unknown = true;
    }
    i = SkipSeps(rest, end);
  }
  auto has = [&](const char* o) {
    return std::find(ask.opts.begin(), ask.opts.end(), o) != ask.opts.end();
  };
  ask.priv = has("私");
  ask.no_exec = has("问");
  ask.question = Utf8(question);
  // The order of these tests is the precedence: help beats an unknown option, which beats quota.
  // Emptiness comes after them, so "/p" with no question gives help while priv stays true.
  if (has("帮助")) {
    ask.action = "help";
  } else if (seen_unknown) {
    ask.unknown = Utf8(Cut(unknown, 16));
    ask.action = "unknown";
    if (nospace) {
      ask.action = "nospace";
      ask.example = Utf8(Cut(example, 20));
    }
  } else if (has("额度")) {
    ask.action = "quota";
  } else if (question.empty()) {
    ask.action = "help";
  } else if (Misplaced(question)) {
    ask.action = "misplaced";
    auto w = Words(question);
    w.pop_back();
    std::u32string ex;
    for (std::size_t k = 0; k < w.size(); ++k) ex += (k ? U" " : U"") + w[k];
    ask.example = Utf8(Cut(ex, 20));
  } else {
    ask.action = "ask";
  }
}

}  // namespace

// Unlike ParseAsk, this needs no separator after the prefix and returns the remainder untrimmed;
// an empty prefix returns the whole text.
std::optional<std::string> CutPrefix(std::string_view text, std::string_view prefix) {
  std::u32string t = Runes(text), p = Runes(prefix);
  if (p.size() > t.size()) return std::nullopt;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (Fold(t[i]) != Fold(p[i])) return std::nullopt;
  }
  return Utf8(std::u32string_view(t).substr(p.size()));
}

std::optional<Ask> ParseAsk(std::string_view text, const std::vector<std::string>& prefixes) {
  std::u32string t = TrimSpace(Runes(text));
  std::size_t best = 0;
  bool found = false;
  for (const auto& pre : prefixes) {
    std::u32string p = Runes(pre);
    // The longest match wins, and between equal lengths the earlier entry stays, because a later
    // one must be strictly longer.
    if (p.empty() || (found && p.size() <= best)) continue;
    if (p.size() > t.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < p.size() && match; ++i) match = Fold(t[i]) == Fold(p[i]);
    if (!match) continue;
    // A separator, an option mark or the end must follow the prefix. With "@AI" and "@ai2", the
    // text "@ai2 hi" fails here for "@AI" because of the '2' and goes to "@ai2"; "@AIxyz" matches
    // neither.
    if (p.size() < t.size() && !IsSep(t[p.size()]) && !IsMark(t[p.size()])) continue;
    best = p.size();
    found = true;
  }
  if (!found) return std::nullopt;
  Ask ask;
  ask.prefix = Utf8(std::u32string_view(t).substr(0, best));
  ParseOpts(ask, std::u32string_view(t).substr(best));
  return ask;
}

nlohmann::ordered_json Ask::ToJson() const {
  nlohmann::ordered_json j;
  j["prefix"] = prefix;
  j["opts"] = opts;
  j["private"] = priv;
  j["noExec"] = no_exec;
  j["question"] = question;
  j["action"] = action;
  if (!unknown.empty()) j["unknown"] = unknown;
  if (!example.empty()) j["example"] = example;
  return j;
}

nlohmann::ordered_json Hit::ToJson() const {
  nlohmann::ordered_json j;
  j["format"] = format;
  if (!thread.empty()) j["thread"] = thread;
  j["chat"] = chat;
  if (!player.empty()) j["player"] = player;
  if (!message.empty()) j["message"] = message;
  if (ask) j["ask"] = ask->ToJson();
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

// ---------------------------------------------------------------------------------------------
// Recognition

namespace {

constexpr const char* kStrictName =
    "名字只认 1–16 位字母、数字、下划线；离线服的名字带别的字符时，可以打开「放宽名字规则」";

// Explains a line that was not classed as chat when there is no custom pattern. The first failing
// check names the reason; a line that passes them all looks like chat, which leaves the player
// name as the cause.
std::string NotChat(const Rules& rules, const mclog::Line& l) {
  if (l.format.empty()) {
    return "认不出这一行的日志格式（Forge / NeoForge、原版 / Fabric、Paper "
           "三种都对不上）；装了改聊天格式的插件或模组的服，可以填自定义正则";
  }
  if (l.level != "INFO") return "不是 INFO 级别的日志，不是聊天";
  if (l.format != "paper" && !rules.any_thread && l.thread != "Server thread" &&
      !l.thread.starts_with("Async Chat Thread - #")) {
    return fmt::format("线程「{}」不是记录聊天的线程；线程名对不上的服，可以打开「不看线程名」",
                       l.thread);
  }
  if (l.format == "forge" && l.logger != "minecraft/MinecraftServer" &&
      l.logger != "minecraft/DedicatedServer") {
    return fmt::format("记录器「{}」不是记录聊天的 MinecraftServer", l.logger);
  }
  if (!l.msg.starts_with("<") && !l.msg.starts_with("[Not Secure] <")) {
    return "不是玩家的聊天（聊天的正文形如 <名字> 内容）";
  }
  return rules.loose_names ? "名字超过 16 个字或含空白，不认" : kStrictName;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

}  // namespace

std::string ValidSender(std::string_view name, bool loose) {
  if (!loose) return mclog::ValidName(name) ? "" : kStrictName;
  std::u32string r = Runes(name);
  if (r.empty() || r.size() > 16) return "名字要 1–16 个字";
  // Only a leading '@' is refused; "a@b" passes.
  if (r[0] == '@') return "以 @ 开头的名字不认（写进命令会变成目标选择器）";
  for (char32_t c : r) {
    if (c == '"' || c == '\\') return "含 \" 或 \\ 的名字不认（会破坏命令）";
    if (c < 33 || c > 126 || c == '<' || c == '>') {
      return "名字里有中文、空格或其他非 ASCII 字符：没法安全地写进命令，不认";
    }
  }
  return "";
}

Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // Blank text is a success holding a null pointer, which RecognizeParsed reads as no custom
  // pattern. Trimming serves this test alone; the pattern is compiled with its surrounding blanks.
  if (t.empty()) return std::shared_ptr<const re2::RE2>();
  re2::RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(text.data(), text.size()), o);
  if (!re->ok()) return Fail(Error(400, "自定义正则写错了：" + re->error()));
  const auto& groups = re->NamedCapturingGroups();
  if (!groups.count("name") || !groups.count("msg")) {
    return Fail(
        Error(400, "自定义正则要有两个命名分组：(?P<name>…) 是名字，(?P<msg>…) 是聊天内容"));
  }
  return std::shared_ptr<const re2::RE2>(re);
}

Hit RecognizeParsed(const Rules& rules, const mclog::Line& l) {
  Hit hit;
  hit.format = l.format;
  hit.thread = l.thread;
  // Must come before the custom pattern, since a broad one could match the program's own echo of a
  // question and trigger on it.
  if (l.kind == mclog::Kind::kTool) {
    hit.reason = "Quarvane 自己写进控制台的行（命令回显、提示），不看";
    return hit;
  }
  if (rules.pattern) {
    hit.format = "custom";
    hit.thread.clear();
    const re2::RE2& re = *rules.pattern;
    int n = re.NumberOfCapturingGroups();
    // Slot 0 holds the whole match, so n groups need n + 1 slots. The pieces point into cleaned,
    // which must outlive the calls to group below.
    std::vector<re2::StringPiece> parts(static_cast<std::size_t>(n) + 1);
    std::string cleaned = mclog::Clean(l.raw);
    if (!re.Match(cleaned, 0, cleaned.size(), re2::RE2::UNANCHORED, parts.data(), n + 1)) {
      hit.reason = "自定义正则没有匹配上这一行";
      return hit;
    }
    const auto& groups = re.NamedCapturingGroups();
    auto group = [&](const char* name) {
      auto it = groups.find(name);
      if (it == groups.end()) return std::string();
      const auto& sp = parts[static_cast<std::size_t>(it->second)];
      // A group that took no part in the match has null data and gives an empty string.
      return sp.data() ? std::string(sp.data(), sp.size()) : std::string();
    };
    hit.player = group("name");
    hit.message = group("msg");
  } else if (l.kind == mclog::Kind::kChat) {
    hit.player = l.player;
    hit.message = l.text;
  } else {
    hit.reason = NotChat(rules, l);
    return hit;
  }
  // Set before the name check: chat stays true for a line refused for its sender or its missing
  // prefix, and reason tells which.
  hit.chat = true;
  if (auto why = ValidSender(hit.player, rules.loose_names); !why.empty()) {
    hit.reason = why;
    return hit;
  }
  hit.ask = ParseAsk(hit.message, rules.prefixes);
  if (!hit.ask) {
    std::vector<std::string> shown;
    for (const auto& p : rules.prefixes) {
      if (!p.empty()) shown.push_back(p);
    }
    hit.reason = fmt::format("正文不是以触发前缀（{}）开头的，或者前缀后面直接跟着别的字",
                             Join(shown, "、"));
  }
  return hit;
}

Hit Recognize(std::string_view line, const Rules& rules) {
  // The line must be parsed with the flags from the same rules, as RecognizeParsed takes a chat
  // line's kind as decided and does not test its thread again.
  return RecognizeParsed(rules, mclog::ParseWith(line, rules.loose_names, rules.any_thread));
}

}  // namespace qv::gameai
