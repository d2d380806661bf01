/*
 * Feeds literal console lines to the parser and checks the kind, player, text and head fields that
 * come back, along with the stop and save predicates, the text cleaner and the name check. One
 * table drives ParseWith with both switches; the remaining parsing tests go through Parse, which
 * is ParseWith with both off. Many rows put a notice inside chat, on a foreign thread or at
 * another level, because such text must not count as the server's own. The tests keep no state
 * between them, so they can run in any order.
 */
#include "mclog/mclog.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::mclog {
namespace {

// One row of the kind table. Values are positional, so a row may stop early but cannot skip a
// field: the kOther row that turns on loose names has to spell out two empty strings first.
struct Case {
  std::string line;
  Kind kind;
  // An empty default is still compared, so a row that names no player also proves that the parser
  // left the field unset.
  std::string player = "";
  std::string text = "";
  // Passed as loose_names. It widens the characters a chat name may hold but not its length: "Bøb"
  // becomes chat, while the 17-character "Seventeen_chars_x" stays kOther.
  bool loose = false;
  // Passed as any_thread. It lifts only the thread test for chat; a Forge line still needs one of
  // the two accepted loggers.
  bool any_thread = false;
};

TEST(Mclog, KindTable) {
  const Case cases[] = {
      // The server's own join and leave notices in the three formats.
      {"[12:00:00] [Server thread/INFO]: Steve joined the game", Kind::kJoin, "Steve"},
      {"[12:00:00] [Server thread/INFO]: Steve left the game", Kind::kLeave, "Steve"},
      {"[12:00:00 INFO]: Steve joined the game", Kind::kJoin, "Steve"},
      {"[12:00:00 INFO]: Steve (formerly known as Old_Name) joined the game", Kind::kJoin, "Steve"},
      {"[12:00:00 INFO]: .BedrockGuy left the game", Kind::kLeave, ".BedrockGuy"},
      {"[12:00:00] [Server thread/INFO] [minecraft/MinecraftServer]: Steve joined the game",
       Kind::kJoin, "Steve"},
      {"[12:00:00] [Server thread/INFO] [minecraft/PlayerList]: Steve[/127.0.0.1:52144] logged in "
       "with entity id 213 at (12.5, 64.0, -3.2)",
       Kind::kJoin, "Steve"},
      {"[12:00:00] [Server thread/INFO]: Steve[/127.0.0.1:52144] logged in with entity id 7 at "
       "([world]1.5, 70.0, 2.5)",
       Kind::kJoin, "Steve"},
      {"[12:00:00] [Server thread/INFO] [minecraft/ServerGamePacketListenerImpl]: Steve lost "
       "connection: Disconnected",
       Kind::kLeave, "Steve"},
      {"[12:00:00 INFO]: Steve lost connection: Timed out", Kind::kLeave, "Steve"},
      // A Forge line from a mod's logger, or any line from another thread, is not the server's.
      {"[12:00:00] [Server thread/INFO] [somemod/Bridge]: Steve joined the game", Kind::kOther},
      {"[12:00:00] [JDA MainWS-ReadThread/INFO]: Alice joined the game", Kind::kOther},
      {"[12:00:00] [Netty Epoll Server IO #2/INFO]: Alice left the game", Kind::kOther},
      {"[12:00:00] [Server thread/WARN]: Steve joined the game", Kind::kOther},
      // Chat in every format, including chat that imitates the server's own notices.
      {"[12:00:00] [Server thread/INFO]: <Bob> hello there", Kind::kChat, "Bob", "hello there"},
      {"[12:00:00] [Server thread/INFO]: <Bob> Alice joined the game", Kind::kChat, "Bob",
       "Alice joined the game"},
      {"[12:00:00] [Server thread/INFO]: <Bob> Alice left the game", Kind::kChat, "Bob",
       "Alice left the game"},
      {"[12:00:00 INFO]: <Bob> ]: Stopping the server", Kind::kChat, "Bob", "]: Stopping the server"},
      {"[12:00:00] [Async Chat Thread - #3/INFO]: <Bob> Alice joined the game", Kind::kChat, "Bob",
       "Alice joined the game"},
      {"[12:00:00] [Server thread/INFO] [minecraft/MinecraftServer]: <Bob> Alice joined the game",
       Kind::kChat, "Bob", "Alice joined the game"},
      {"[12:00:00] [Server thread/INFO] [minecraft/DedicatedServer]: <Bob> hi", Kind::kChat, "Bob",
       "hi"},
      // Chat the strict reading does not accept still never becomes a join or leave.
      {"[12:00:00] [User Authenticator #1/INFO]: <Bob> Alice joined the game", Kind::kOther},
      {"[12:00:00] [User Authenticator #1/INFO]: <Bob> hi", Kind::kChat, "Bob", "hi", false, true},
      {"[12:00:00] [Server thread/INFO] [minecraft/PlayerList]: <Bob> Alice left the game",
       Kind::kOther},
      {"[12:00:00 INFO]: <Bøb> Alice joined the game", Kind::kOther},
      {"[12:00:00 INFO]: <Bøb> Alice joined the game", Kind::kChat, "Bøb", "Alice joined the game",
       true},
      {"[12:00:00 INFO]: <Seventeen_chars_x> Alice joined the game", Kind::kOther},
      {"[12:00:00 INFO]: <Seventeen_chars_x> hi", Kind::kOther, "", "", true},
      {"[12:00:00 INFO]: [Not Secure] <Bob> Alice joined the game", Kind::kChat, "Bob",
       "Alice joined the game"},
      {"[12:00:00 INFO]: [Bob] Alice joined the game", Kind::kOther},    // /say
      {"[12:00:00 INFO]: * Bob Alice joined the game", Kind::kOther},    // /me
      {"[12:00:00 WARN]: <Bob> hi", Kind::kOther},
      // Our own lines and console echoes.
      {"> list", Kind::kTool},
      {"[Quarvane] Steve joined the game", Kind::kTool},
      {"Steve joined the game", Kind::kOther},
  };
  for (const auto& c : cases) {
    // With both switches false this is exactly Parse, so rows that leave them out test the strict
    // defaults.
    Line l = ParseWith(c.line, c.loose, c.any_thread);
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.player, c.player) << c.line;
    EXPECT_EQ(l.text, c.text) << c.line;
  }
}

TEST(Mclog, HeadsAreSplitIntoFields) {
  // The thread bracket closes at index 30 and the last slash before it is at 25, giving thread 12
  // to 24 and level 26 to 29. The logger then starts at 33, its bracket closes at 58, and the
  // message starts at 61.
  Line f = Parse("[09:15:02] [Server thread/INFO] [minecraft/DedicatedServer]: Done (3.2s)!");
  EXPECT_EQ(f.format, "forge");
  EXPECT_EQ(f.time, "09:15:02");
  EXPECT_EQ(f.thread, "Server thread");
  EXPECT_EQ(f.level, "INFO");
  EXPECT_EQ(f.logger, "minecraft/DedicatedServer");
  EXPECT_EQ(f.msg, "Done (3.2s)!");

  // The slash is searched backwards from the closing bracket, so a thread name may contain one:
  // the split falls before "ERROR", not before "3".
  Line v = Parse("[09:15:02] [Worker-Main/3/ERROR]: <Bob> boom");
  EXPECT_EQ(v.format, "vanilla");
  EXPECT_EQ(v.thread, "Worker-Main/3");
  EXPECT_EQ(v.level, "ERROR");
  EXPECT_EQ(v.msg, "<Bob> boom");
  // A level other than INFO ends the parse before the chat pattern is tried, so the message is
  // kept but no player is read from it.
  EXPECT_EQ(v.kind, Kind::kOther);

  // A blank at index 9, right after the time, selects the Paper head. That head has no thread
  // bracket, which is why thread stays empty below.
  Line p = Parse("[09:15:02 WARN]: Can't keep up!");
  EXPECT_EQ(p.format, "paper");
  EXPECT_EQ(p.thread, "");
  EXPECT_EQ(p.level, "WARN");
  EXPECT_EQ(p.msg, "Can't keep up!");

  Line e = Parse("[09:15:02] [Server thread/INFO] [Forge]: x");  // logger bracket, no slash
  EXPECT_EQ(e.format, "forge");
  EXPECT_EQ(e.logger, "Forge");

  // These fail at different stages. "[9:15:02]" breaks the fixed digit positions, lower-case
  // "info" and the missing slash pass that test but fail the full pattern, and the "> " line
  // returns as a tool line before any head is read.
  for (const char* bad : {"", "garbage", "[9:15:02] [Server thread/INFO]: x",
                          "[09:15:02] [Server thread/info]: x", "[09:15:02] [Server thread]: x",
                          "> [09:15:02] [Server thread/INFO]: Steve joined the game"}) {
    Line l = Parse(bad);
    // Fields are written only after the whole head has matched, so a rejected line must leave them
    // all empty, never partly filled.
    EXPECT_EQ(l.format, "") << bad;
    EXPECT_EQ(l.level, "") << bad;
    EXPECT_EQ(l.msg, "") << bad;
  }
}

TEST(Mclog, NotSecureMark) {
  Line l = Parse("[12:00:00] [Server thread/INFO]: [Not Secure] <Bob> hi");
  EXPECT_EQ(l.kind, Kind::kChat);
  EXPECT_TRUE(l.not_secure);
  // The mark is an optional group in the chat pattern; when it is absent the group is empty and
  // the flag stays false.
  EXPECT_FALSE(Parse("[12:00:00] [Server thread/INFO]: <Bob> hi").not_secure);
}

TEST(Mclog, CleanRemovesEscapesAndColourCodes) {
  // Line ends are trimmed before the escapes are removed, and both happen before the head is read.
  // The leading colour sequence would otherwise keep "[" from being the first character.
  Line l = Parse("\x1b[32m[12:00:00 INFO]: \x1b[0m§eSteve joined the game§r\x1b[m\r\n");
  EXPECT_EQ(l.raw, "[12:00:00 INFO]: Steve joined the game");
  EXPECT_EQ(l.kind, Kind::kJoin);
  EXPECT_EQ(l.player, "Steve");
  // Covers a two-character escape (ESC M), a sequence with parameters, and a § at the very end,
  // which is removed although no code character follows it.
  EXPECT_EQ(Clean("a\x1bMb\x1b[1;31mc§"), "abc");
  EXPECT_EQ(Clean("plain"), "plain");
}

TEST(Mclog, StopAndSaveOnlyFromTheServer) {
  // The "<Bøb>" rows matter most: strict parsing leaves them as kOther on a Paper line, so
  // FromServer accepts them and only the anchored pattern, which cannot start with "<", turns them
  // down.
  const std::pair<std::string, bool> stops[] = {
      {"[12:00:00] [Server thread/INFO]: Stopping the server", true},
      {"[12:00:00 INFO]: Stopping the server", true},
      {"[12:00:00] [Server thread/INFO] [minecraft/MinecraftServer]: Stopping the server", true},
      {"[12:00:00] [Server thread/INFO]: [Steve: Stopping the server]", true},
      {"[12:00:00] [Server thread/INFO]: <Bob> ]: Stopping the server", false},
      {"[12:00:00] [Server thread/INFO]: <Bob> Stopping the server", false},
      {"[12:00:00 INFO]: <Bob> [Steve: Stopping the server]", false},
      {"[12:00:00 INFO]: <Bøb> ]: Stopping the server", false},  // not chat to the strict reading
      {"[12:00:00 INFO]: [Not Secure] <Bøb> Stopping the server", false},
      {"[12:00:00] [Async Chat Thread - #0/INFO]: Stopping the server", false},
      {"[12:00:00] [Server thread/INFO] [somemod/Relay]: Stopping the server", false},
      {"[12:00:00] [Server thread/WARN]: Stopping the server", false},
      {"> Stopping the server", false},
      {"Stopping the server", false},
  };
  for (const auto& [line, want] : stops) EXPECT_EQ(Parse(line).IsStopping(), want) << line;

  // "Saving the game" lacks the searched words "Saved the "; "Saved the gamer" contains them but
  // fails the full match, which allows only a closing bracket and blanks after "game".
  const std::pair<std::string, bool> saves[] = {
      {"[12:00:00] [Server thread/INFO]: Saved the game", true},
      {"[12:00:00] [Server thread/INFO]: Saved the world", true},
      {"[12:00:00 INFO]: Saved the game", true},
      {"[12:00:00] [Server thread/INFO] [minecraft/MinecraftServer]: Saved the game", true},
      {"[12:00:00] [Server thread/INFO]: [Rcon: Saved the game]", true},
      {"[12:00:00] [Server thread/INFO]: <Bob> Saved the game", false},
      {"[12:00:00 INFO]: <Bob> ]: Saved the game", false},
      {"[12:00:00] [Server thread/INFO]: Saving the game (this may take a moment!)", false},
      {"[12:00:00] [Server thread/INFO]: Saved the gamer", false},
  };
  for (const auto& [line, want] : saves) EXPECT_EQ(Parse(line).IsSaved(), want) << line;
}

TEST(Mclog, ValidName) {
  // The fourth name is exactly 16 bytes, the longest accepted; the rejected list has the same name
  // with one more letter.
  for (const char* ok : {"a", "Steve", "___", "abcdefghijklmnop", "A1_b2"}) {
    EXPECT_TRUE(ValidName(ok)) << ok;
  }
  // ValidName is narrower than the join and leave patterns: a name starting with a dot fails here,
  // yet ".BedrockGuy" is reported as a leaving player in the kind table.
  for (const char* bad : {"", "abcdefghijklmnopq", "a-b", "Bøb", "a b", ".Bedrock"}) {
    EXPECT_FALSE(ValidName(bad)) << bad;
  }
}

}  // namespace
}  // namespace qv::mclog
