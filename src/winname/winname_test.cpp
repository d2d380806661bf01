/*
 * Pins the Windows name rules with tables of names and paths, and the collision key with pairs
 * that must or must not match. The name table runs each entry through both OK and Reserved, which
 * shows whether a refusal comes from a device name or from another rule.
 */
#include "winname/winname.h"

#include <string>

#include <gtest/gtest.h>

namespace qv::winname {
namespace {

// The expected answers of OK and Reserved for one name. A reserved name is never ok, but "a:b" is
// refused without being reserved.
struct NameCase {
  std::string name;
  bool ok;
  bool reserved;
};

TEST(WinName, NameTable) {
  // Near misses stand beside the real device names: "aux1" and "NULL.txt" have four-character
  // stems but do not start with COM or LPT, and "LPT" lacks its digit.
  const NameCase cases[] = {
      {"CON", false, true},
      {"con", false, true},
      {"Con.txt", false, true},
      {"aux.txt", false, true},
      {"aux.tar.gz", false, true},
      {"AUX", false, true},
      {"aux1", true, false},
      {"auxiliary", true, false},
      {"NUL .txt", false, true},  // trailing blanks before the dot do not help
      {"NULL.txt", true, false},
      {"CONSOLE", true, false},
      {"conin$", false, true},
      {"CONOUT$.log", false, true},
      {"COM1 .log", false, true},
      {"COM0", false, true},
      {"COM10", true, false},
      {"COM\u00b9", false, true},   // superscript one
      {"lpt\u00b2", false, true},   // superscript two
      {"LPT\u00b3.txt", false, true},
      {"COM\u2074", true, false},   // superscript four is an ordinary character
      {"LPT", true, false},
      {"a:b", false, false},
      {"file.", false, false},
      {"file ", false, false},
      {".hidden", true, false},
      {"tab\there", false, false},
      {"bell\x07", false, false},
      {"nl\nx", false, false},
      {"a<b", false, false}, {"a>b", false, false}, {"a\"b", false, false},
      {"a/b", false, false}, {"a\\b", false, false}, {"a|b", false, false},
      {"a?b", false, false}, {"a*b", false, false},
      {"", false, false},
      {"整合包 v1.0.zip", true, false},
      {"bad\xff\xfe utf8", true, false},  // undecodable bytes pass
      {std::string(300, 'x'), true, false},  // no length limit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OK(c.name), c.ok) << "OK(" << c.name << ")";
    EXPECT_EQ(Reserved(c.name), c.reserved) << "Reserved(" << c.name << ")";
  }
}

TEST(WinName, PathTable) {
  // The bad element may sit anywhere: "mods/x./a.jar" fails on its middle folder, "mods/con.jar"
  // on its last name, and "/mods/a.jar" on the empty element before the first slash.
  const std::pair<std::string, bool> cases[] = {
      {"mods/a.jar", true},      {"config/x/y.toml", true}, {"a", true},
      {"/mods/a.jar", false},    {"mods//a.jar", false},    {"mods/", false},
      {"mods\\a.jar", false},    {"", false},               {"mods/con.jar", false},
      {"mods/x./a.jar", false},  {"../a.jar", false},       {"./a.jar", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(PathOK(path), want) << path;
}

TEST(WinName, FoldMakesWindowsEqualPathsEqual) {
  // Separator and case differ at once, so both steps of the fold are needed for a match.
  EXPECT_EQ(Fold("Config\\Server.TOML"), Fold("config/server.toml"));
  EXPECT_EQ(Fold("config/server.toml"), "CONFIG/SERVER.TOML");
  EXPECT_EQ(Fold("Straße/é"), "STRAßE/É");  // simple case mapping: ß has no single upper form
  EXPECT_EQ(Fold("mods/ä.jar"), Fold("MODS/Ä.JAR"));
  // The text is not UTF-8, and 0xFF cannot start a GBK character either, so it ends up as U+FFFD,
  // whose UTF-8 form is EF BF BD.
  EXPECT_EQ(Fold("a\xff"), "A\xEF\xBF\xBD");
  EXPECT_NE(Fold("a.jar"), Fold("b.jar"));
}

}  // namespace
}  // namespace qv::winname
