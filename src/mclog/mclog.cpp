#include "mclog/mclog.h"

#include <re2/re2.h>

namespace qv::mclog {
namespace {

// Every console line of every running server passes through here, so each pattern is guarded by
// a plain test that is exact about when the pattern could possibly match; RE2 only runs on lines
// that pass it.
struct Patterns {
  RE2 forge{R"(^\[(\d{2}:\d{2}:\d{2})\] \[([^\]]+)/([A-Z]+)\] \[([^\]]*)\]: (.*)$)"};
  RE2 vanilla{R"(^\[(\d{2}:\d{2}:\d{2})\] \[([^\]]+)/([A-Z]+)\]: (.*)$)"};
  RE2 paper{R"(^\[(\d{2}:\d{2}:\d{2}) ([A-Z]+)\]: (.*)$)"};
  RE2 chat_strict{R"(^(\[Not Secure\] )?<([A-Za-z0-9_]{1,16})> (.*)$)"};
  RE2 chat_loose{R"(^(\[Not Secure\] )?<([^\s<>]{1,16})> (.*)$)"};
  RE2 joined{R"(^([^\s<>\[\]]{1,16})(?: \(formerly known as [^\s<>\[\]]{1,16}\))? joined the game$)"};
  RE2 left{R"(^([^\s<>\[\]]{1,16}) left the game$)"};
  RE2 logged_in{R"(^([^\s<>\[\]]{1,16})\[[^\]]*\] logged in with entity id \d+ at \(.*\)$)"};
  RE2 lost{R"(^([^\s<>\[\]]{1,16}) lost connection: .*$)"};
  RE2 chat_thread{R"(^Async Chat Thread - #\d+$)"};
  RE2 escapes{R"(\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-Z\\-_])"};
  RE2 colours{"§.?"};
  // The server's own notices, also in the form the server echoes an operator's command.
  RE2 stopping{R"(^(?:\[[^\[\]<>]+: )?Stopping the server\]?\s*$)"};
  RE2 saved{R"(^(?:\[[^\[\]<>]+: )?Saved the (?:game|world)\]?\s*$)"};
};

const Patterns& P() {
  static const Patterns* p = new Patterns();
  return *p;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Digit(char c) { return c >= '0' && c <= '9'; }
std::string Str(const re2::StringPiece& s) { return std::string(s.data(), s.size()); }

enum class Head { kNone, kForge, kVanilla, kPaper };

// The only head that can match: all three begin with "[HH:MM:SS"; a blank after the time means
// Paper, "] [" the thread bracket, whose first "]" (thread and level hold none) is followed by
// " [" for Forge or ": " for vanilla.
Head Candidate(std::string_view s) {
  if (s.size() < 14 || s[0] != '[') return Head::kNone;
  if (!Digit(s[1]) || !Digit(s[2]) || s[3] != ':' || !Digit(s[4]) || !Digit(s[5]) ||
      s[6] != ':' || !Digit(s[7]) || !Digit(s[8])) {
    return Head::kNone;
  }
  if (s[9] == ' ') return Head::kPaper;
  if (s[9] != ']' || s[10] != ' ' || s[11] != '[') return Head::kNone;
  size_t close = s.find(']', 12);
  if (close == std::string_view::npos || close + 2 >= s.size()) return Head::kNone;
  if (s[close + 1] == ' ' && s[close + 2] == '[') return Head::kForge;
  if (s[close + 1] == ':' && s[close + 2] == ' ') return Head::kVanilla;
  return Head::kNone;
}

// RE2 decides whether the head matches; the groups are then cut out by hand, which is exact
// because the candidate test already fixed where each one lies and RE2's capture engine would
// cost more than the rest of the parse together.
void ReadHead(Line& l) {
  const Patterns& p = P();
  std::string_view s = l.raw;
  Head head = Candidate(s);
  switch (head) {
    case Head::kForge:
    case Head::kVanilla: {
      bool forge = head == Head::kForge;
      if (!RE2::FullMatch(s, forge ? p.forge : p.vanilla)) return;
      size_t close = s.find(']', 12);
      size_t slash = s.rfind('/', close);  // the level holds no "/", the thread may
      l.format = forge ? "forge" : "vanilla";
      l.time = s.substr(1, 8);
      l.thread = s.substr(12, slash - 12);
      l.level = s.substr(slash + 1, close - slash - 1);
      if (forge) {
        size_t logger_end = s.find(']', close + 3);
        l.logger = s.substr(close + 3, logger_end - close - 3);
        l.msg = s.substr(logger_end + 3);
      } else {
        l.msg = s.substr(close + 3);
      }
      return;
    }
    case Head::kPaper: {
      if (!RE2::FullMatch(s, p.paper)) return;
      size_t close = s.find(']', 10);
      l.format = "paper";
      l.time = s.substr(1, 8);
      l.level = s.substr(10, close - 10);
      l.msg = s.substr(close + 3);
      return;
    }
    case Head::kNone:
      return;
  }
}

bool MaybeChat(std::string_view msg) {
  return StartsWith(msg, "<") || StartsWith(msg, "[Not Secure] <");
}

bool ServerNotice(const Line& l, std::string_view needle, const RE2& re) {
  return l.FromServer() && l.msg.find(needle) != std::string::npos && RE2::FullMatch(l.msg, re);
}

}  // namespace

std::string Clean(std::string_view text) {
  std::string s(text);
  const Patterns& p = P();
  if (s.find('\x1b') != std::string::npos) RE2::GlobalReplace(&s, p.escapes, "");
  if (s.find("§") != std::string::npos) RE2::GlobalReplace(&s, p.colours, "");
  return s;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 16) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || Digit(c) || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool Line::ChatSource(bool any_thread) const {
  if (format == "paper") return true;
  if (format != "vanilla" && format != "forge") return false;
  if (!any_thread && thread != "Server thread" &&
      !(StartsWith(thread, "Async Chat Thread - #") && RE2::FullMatch(thread, P().chat_thread))) {
    return false;
  }
  if (format == "vanilla") return true;
  return logger == "minecraft/MinecraftServer" || logger == "minecraft/DedicatedServer";
}

bool Line::FromServer() const {
  if (level != "INFO" || kind == Kind::kChat || kind == Kind::kTool) return false;
  if (format == "paper") return true;
  if (thread != "Server thread") return false;
  if (format == "vanilla") return true;
  return format == "forge" && StartsWith(logger, "minecraft/");
}

bool Line::IsStopping() const { return ServerNotice(*this, "Stopping the server", P().stopping); }

bool Line::IsSaved() const { return ServerNotice(*this, "Saved the ", P().saved); }

Line Parse(std::string_view line) { return ParseWith(line, false, false); }

Line ParseWith(std::string_view line, bool loose_names, bool any_thread) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  Line l;
  l.raw = Clean(line);
  if (StartsWith(l.raw, "> ") || StartsWith(l.raw, "[Quarvane]")) {
    l.kind = Kind::kTool;
    return l;
  }
  ReadHead(l);
  if (l.format.empty() || l.level != "INFO") return l;

  const Patterns& p = P();
  re2::StringPiece g[3];
  if (MaybeChat(l.msg) && l.ChatSource(any_thread) &&
      RE2::FullMatch(l.msg, loose_names ? p.chat_loose : p.chat_strict, &g[0], &g[1], &g[2])) {
    l.kind = Kind::kChat;
    l.not_secure = !g[0].empty();
    l.player = Str(g[1]);
    l.text = Str(g[2]);
    return l;
  }
  // Join and leave notices count only when the server itself logged them: a line from another
  // thread (a chat bridge, a mod's worker) or a non-"minecraft/" Forge logger may carry any text.
  if (!l.FromServer()) return l;

  std::string_view msg = l.msg;
  if (EndsWith(msg, " joined the game") && RE2::FullMatch(msg, p.joined, &g[0])) {
    l.kind = Kind::kJoin;
  } else if (msg.find("] logged in with entity id ") != std::string_view::npos &&
             RE2::FullMatch(msg, p.logged_in, &g[0])) {
    l.kind = Kind::kJoin;
  } else if (EndsWith(msg, " left the game") && RE2::FullMatch(msg, p.left, &g[0])) {
    l.kind = Kind::kLeave;
  } else if (msg.find(" lost connection: ") != std::string_view::npos &&
             RE2::FullMatch(msg, p.lost, &g[0])) {
    l.kind = Kind::kLeave;
  } else {
    return l;
  }
  l.player = Str(g[0]);
  return l;
}

}  // namespace qv::mclog
