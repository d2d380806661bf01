// The server-log line parser: turns one console line of a Minecraft server into its format
// (vanilla, Paper or Forge), time, thread, level, logger and message, and tells a player
// joining, leaving or chatting apart from everything else. Player tracking, crash detection,
// hot backups and diagnostics all rely on it, so a player's chat must never pass for one of the
// server's own lines: join, leave, stop and save notices are recognised only in lines the
// server itself logged, and never inside a "<name> …" chat text.
#pragma once

#include <string>
#include <string_view>

namespace qv::mclog {

enum class Kind : int {
  kOther = 0,
  kJoin = 1,
  kLeave = 2,
  kChat = 3,
  kTool = 4,  // a console prompt echo ("> ") or one of our own "[Quarvane]" lines
};

struct Line {
  std::string raw;     // the line without trailing line ends, after Clean
  std::string format;  // "forge", "vanilla" or "paper"; empty when no head matched
  std::string time;    // HH:MM:SS
  std::string thread;  // forge and vanilla heads
  std::string level;   // INFO, WARN, ERROR, ...
  std::string logger;  // forge heads only; may be empty
  std::string msg;     // the message after the head
  Kind kind = Kind::kOther;
  std::string player;  // join, leave and chat lines
  std::string text;    // chat lines: what the player said
  bool not_secure = false;

  bool IsJoin() const { return kind == Kind::kJoin; }
  bool IsLeave() const { return kind == Kind::kLeave; }
  bool IsChat() const { return kind == Kind::kChat; }
  bool IsTool() const { return kind == Kind::kTool; }

  // Whether the head allows a player's chat message: any Paper line; otherwise the server
  // thread or an async chat thread (any thread with the switch on), and for Forge only the
  // server's own loggers.
  bool ChatSource(bool any_thread = false) const;

  // Whether the server itself logged this INFO line: a Paper line, or the server thread with,
  // for Forge, a "minecraft/" logger. Chat is never the server's own line.
  bool FromServer() const;

  // The server announced it is stopping ("Stopping the server", or an operator's
  // "[Name: Stopping the server]"). A player saying those words is not a stop.
  bool IsStopping() const;

  // The server confirmed a save ("Saved the game", older "Saved the world", or an operator's
  // "[Name: Saved the game]"). A player saying those words is not a save.
  bool IsSaved() const;
};

// Parse with the strict defaults: names of ASCII letters, digits and underscores, chat only
// from the server or chat threads.
Line Parse(std::string_view line);

// loose_names: chat names of any 1 to 16 characters without blanks or angle brackets.
// any_thread: chat from any thread.
Line ParseWith(std::string_view line, bool loose_names, bool any_thread);

// Removes terminal escape sequences and § colour codes.
std::string Clean(std::string_view text);

// 1 to 16 bytes, each an ASCII letter, digit or underscore.
bool ValidName(std::string_view name);

}  // namespace qv::mclog
