// The in-game AI's side of the game chat: which console lines are players addressing the AI
// (with the reason when a line is not), what a player asked and with which options, and the
// question's parsed form that the intake, the texts and the answer read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "mclog/mclog.h"

namespace re2 {
class RE2;
}

namespace qv::gameai {

// A parsed question. Opts are canonical option names: "私", "帮助", "问", "额度".
struct Ask {
  std::string prefix;  // the trigger word as the player typed it
  std::vector<std::string> opts;
  bool priv = false;
  bool no_exec = false;
  std::string question;
  std::string action;  // "ask", "help", "quota", "unknown", "nospace", "misplaced"
  std::string unknown;
  std::string example;

  nlohmann::ordered_json ToJson() const;
};

// None when the text does not start with one of the prefixes (longest first, then list order).
std::optional<Ask> ParseAsk(std::string_view text, const std::vector<std::string>& prefixes);
// Whether the text begins with the prefix ("@" and "＠" alike, case folded), and what follows.
std::optional<std::string> CutPrefix(std::string_view text, std::string_view prefix);

struct Rules {
  std::vector<std::string> prefixes;  // the prefix, the aliases, "@" + each live companion
  bool loose_names = false;
  bool any_thread = false;
  std::shared_ptr<const re2::RE2> pattern;  // the custom chat pattern, or none
};

struct Hit {
  std::string format;
  std::string thread;
  bool chat = false;
  std::string player;
  std::string message;
  std::optional<Ask> ask;
  std::string reason;

  bool Trigger() const { return ask.has_value(); }
  nlohmann::ordered_json ToJson() const;
};

Hit Recognize(std::string_view line, const Rules& rules);
Hit RecognizeParsed(const Rules& rules, const mclog::Line& line);
// Empty when the name may send questions (and be written into a command unquoted).
std::string ValidSender(std::string_view name, bool loose);
// No pattern for empty text; errors in the settings' words.
Result<std::shared_ptr<const re2::RE2>> CompilePattern(std::string_view text);

// Code points of UTF-8 text (invalid bytes as U+FFFD) and back.
std::u32string Runes(std::string_view s);
std::string Utf8(std::u32string_view s);

}  // namespace qv::gameai
