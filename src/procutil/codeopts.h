// The one table of what a JVM reads code, native libraries or further options from: every
// option (and environment variable) of the java launcher and the HotSpot JVM that names such a
// file, a folder of them, or a name the JVM looks up on its own, with what the JDK itself says of
// it and what a start does with it. A start walks its launch line with it (inst::PinLaunchFile):
// what a row names is pinned (opened through the server folder's door, checked, and handed to
// the JVM as a hard link in the start's own launch folder), checked where it cannot be pinned, or
// refused in words. An option that is not in the table names no code.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace qv::procutil {

// How an option carries its value.
enum class OptionForm {
  kJoined,    // in the same word, right after the option ("-javaagent:a.jar", "-XX:Flags=f")
  kNext,      // the next word ("-cp a.jar")
  kNextOrEq,  // the next word, or after "=" in the same word ("--module-path=a")
  kMain,      // the first word that is no option: what the launcher runs
  kEnv,       // an environment variable the launcher or the JVM reads options from
};

// What the value names.
enum class CodeSource {
  kFile,          // one file the JVM reads or maps by its path
  kJar,           // the jar the launcher runs (-jar): its manifest's Class-Path is read beside it
  kAgentJar,      // a Java agent: its manifest's Boot-Class-Path and Class-Path are read beside it
  kSourceFile,    // a .java file the launcher compiles and runs
  kPaths,         // ":"-separated jars, archives and class folders (whole trees)
  kLauncherPaths, // the same, where the launcher makes "dir/*" the jars directly in dir
  kJarFolders,    // ":"-separated folders whose jars directly in them are read
  kLibFolders,    // ":"-separated folders a native library is looked up in by its file name
  kArchive,       // class data the JVM maps: one archive, or "base:top"
  kArgFile,       // more launcher arguments (@file)
  kOptionsFile,   // more JVM options (-XX:VMOptionsFile)
  kFlagsFile,     // more -XX flags, written without "-XX:" (-XX:Flags)
  kJdkLibrary,    // a library name the JVM looks up in the Java's own lib folder first
  kName,          // a class or module, read from the paths above
  kNotRead,       // nothing is read from it in this run
  kUncheckable,   // what it makes the JVM run cannot be checked
};

// What a start does with it.
enum class Holding { kPinned, kChecked, kRefused };

struct CodeOption {
  std::string_view option;      // as written, up to its value ("-Djava.library.path=")
  OptionForm form;
  CodeSource source;
  Holding holding;
  std::string_view documented;  // where the JDK on this machine says it (java -help, man java)
  std::string_view why;         // the decision, in a sentence
  std::string_view what = {};   // what the value is, in the words of a refusal
  char options_after = 0;       // the value's name ends here and the agent's own options follow
  bool module_first = false;    // the value starts with "<module>=" (--patch-module)
  std::string_view refusal = {};  // kUncheckable: why, in the program's words
};

std::span<const CodeOption> CodeOptions();

// The row of the options `word` starts (its value in the same word from `value_at`, or in the
// next word when `next`), or nothing. Rows of the kMain and kEnv forms are never matched here.
struct CodeMatch {
  const CodeOption* row = nullptr;
  std::size_t value_at = 0;
  bool next = false;
};
std::optional<CodeMatch> MatchCodeOption(std::string_view word);

// Launcher options that are no source but take the next word as their value (module names,
// a release number), so that word is not taken for the main class.
bool TakesNextWord(std::string_view word);

}  // namespace qv::procutil
