/*
 * Recognises, one command word at a time, the Java options that name code or further options,
 * using a constant table and a short list of other options that take a value. MatchCodeOption
 * scans the table in order and returns a pointer to the first row that fits, together with where
 * the value lies; TakesNextWord covers value-taking options that have no row. A walk over a launch
 * line therefore needs both answers to know which word is the next option. Nothing here opens a
 * file, splits a value or carries out a row's decision: the caller does that from the row's
 * fields. All data is constant, so no call depends on an earlier one.
 */
#include "procutil/codeopts.h"

#include <algorithm>
#include <array>

namespace qv::procutil {

namespace {

using enum OptionForm;
using enum CodeSource;
using enum Holding;

// These phrases fill the `what` field of several rows each, so rewording one changes the text of
// every row that shares it. They are noun phrases without a full stop, made to stand inside a
// longer sentence. This one serves the class path, module path and jar folder rows.
constexpr std::string_view kLib = "这台服务器启动时加载的库";
// Kept apart from kLib because the value of these rows is a folder to search, not a library
// itself.
constexpr std::string_view kLibFolder = "这台服务器启动时加载本地库的文件夹";
// Shared by -XX:VMOptionsFile= and -XX:Flags=, whose files hold options for the JVM. The
// launcher's @ files have a phrase of their own in their row.
constexpr std::string_view kOptionsFileWhat = "这台服务器启动时读的 JVM 参数文件";
constexpr std::string_view kArchiveWhat = "这台服务器启动时加载的类数据归档";
// Says that Java reads the file, where the archive phrase says that it loads it: the rows using
// this one have source kFile, not kArchive.
constexpr std::string_view kListWhat = "这台服务器启动时 Java 读的类列表文件";
constexpr std::string_view kCompilerWhat = "这台服务器启动时 Java 读的编译指令文件";
// The JDK's own words are those of the JDK 17 on this machine (`java -help`, `java -X`,
// `java --help-extra`, `man java`, `java -XshowSettings:properties` and
// `java -XX:+UnlockDiagnosticVMOptions -XX:+UnlockExperimentalVMOptions -XX:+PrintFlagsFinal`),
// and of Java 8 and Java 25 where they differ.
// clang-format off
constexpr std::array kRows = {
    // Class and module paths.
    CodeOption{"-cp", kNext, kLauncherPaths, kPinned, "java -help",
        "each jar and class folder is pinned; a \"dir/*\" entry pins the jars directly in dir, "
        "which is what the launcher expands it to", kLib},
    CodeOption{"-classpath", kNext, kLauncherPaths, kPinned, "java -help", "as -cp", kLib},
    CodeOption{"--class-path", kNextOrEq, kLauncherPaths, kPinned, "java -help", "as -cp", kLib},
    CodeOption{"-p", kNext, kPaths, kPinned, "java -help",
        "each modular jar and folder of modules is pinned, a folder whole", kLib},
    CodeOption{"--module-path", kNextOrEq, kPaths, kPinned, "java -help", "as -p", kLib},
    CodeOption{"--upgrade-module-path", kNextOrEq, kPaths, kPinned, "java -help", "as -p", kLib},
    CodeOption{"--patch-module", kNextOrEq, kPaths, kPinned, "java --help-extra",
        "the jars and folders after \"<module>=\" are pinned as -p's", kLib, 0, true},
    CodeOption{"-Djava.class.path=", kJoined, kPaths, kPinned,
        "java -XshowSettings:properties (the launcher sets it from -cp; one given later wins)",
        "pinned as -cp's entries, with no \"*\" expanded (the launcher does not expand it here)",
        kLib},
    CodeOption{"-DlegacyClassPath=", kJoined, kPaths, kPinned,
        "Forge's and NeoForge's unix_args.txt, whose bootstrap launcher reads it as a class path",
        "pinned as -cp's entries", kLib},
    CodeOption{"-Xbootclasspath/a:", kJoined, kPaths, kPinned, "java -X",
        "pinned as -cp's entries: the bootstrap loader reads them before every other", kLib},
    CodeOption{"-Xbootclasspath/p:", kJoined, kPaths, kPinned,
        "Java 8's java -X (later JVMs refuse it themselves)", "as -Xbootclasspath/a:", kLib},
    CodeOption{"-Xbootclasspath:", kJoined, kPaths, kPinned,
        "Java 8's java -X (later JVMs refuse it themselves)", "as -Xbootclasspath/a:", kLib},
    CodeOption{"-Dsun.boot.class.path=", kJoined, kPaths, kPinned,
        "Java 8's bootstrap class path property, which -Xbootclasspath sets",
        "as -Xbootclasspath/a:", kLib},
    CodeOption{"-Djava.ext.dirs=", kJoined, kJarFolders, kPinned,
        "Java 8 (later JVMs refuse it themselves: \"-Djava.ext.dirs=… is not supported\")",
        "each folder is pinned with the jars directly in it, which the extension loader reads",
        kLib},
    CodeOption{"-Djava.endorsed.dirs=", kJoined, kJarFolders, kPinned,
        "Java 8 (later JVMs refuse it themselves)", "as -Djava.ext.dirs=", kLib},
    // Native libraries.
    CodeOption{"-Djava.library.path=", kJoined, kLibFolders, kPinned,
        "java -XshowSettings:properties; System.loadLibrary looks in each folder for lib<name>.so",
        "each folder is pinned with the native libraries (lib*.so) directly in it", kLibFolder},
    CodeOption{"-Dsun.boot.library.path=", kJoined, kLibFolders, kPinned,
        "java -XshowSettings:properties (a value given is appended to the Java's own lib folder)",
        "as -Djava.library.path=", kLibFolder},
    CodeOption{"-XX:JVMCILibPath=", kJoined, kLibFolders, kPinned,
        "java -XX:+PrintFlagsFinal (experimental: where the JVMCI compiler library is loaded "
        "from)", "as -Djava.library.path=", kLibFolder},
    // Agents.
    CodeOption{"-javaagent:", kJoined, kAgentJar, kPinned, "java -help, man java",
        "the jar is pinned, with the libraries its manifest's Boot-Class-Path and Class-Path "
        "name beside it; the agent's options after \"=\" are kept",
        "这台服务器启动时加载的 Java 代理", '='},
    CodeOption{"-agentpath:", kJoined, kFile, kPinned, "java -help, man java",
        "the native library is pinned; the options after \"=\" are kept",
        "这台服务器启动时加载的本地代理库", '='},
    CodeOption{"-agentlib:", kJoined, kJdkLibrary, kChecked, "java -help, man java",
        "a bare name is allowed when lib<name>.so is in the Java's own lib folder, which the "
        "start holds to the rule whole; any other the JVM would look for by the dynamic "
        "linker's search, which nothing can pin, so it is refused with -agentpath named instead; "
        "jdwp is refused whatever its options, as the debugger's socket lets every local user "
        "run code in the JVM (inst::PinLaunchFile's port check)",
        "这台服务器启动时加载的本地代理库", '='},
    CodeOption{"-Xrun", kJoined, kJdkLibrary, kChecked,
        "the JVM's older form of -agentlib (java -Xrunjdwp:…)", "as -agentlib:",
        "这台服务器启动时加载的本地代理库", ':'},
    CodeOption{"-XXaltjvm=", kJoined, kUncheckable, kRefused,
        "the launcher (java -XXaltjvm=<dir> loads <dir>/libjvm.so in place of the Java's own)",
        "another JVM than the server's checked Java would run", {}, 0, false,
        "JVM 参数「-XXaltjvm」让 Java 换用别处的虚拟机，Quarvane 只运行这台服务器选定并检查过的 "
        "Java（要换 Java，请到「设置 → 启动与内存」里选）"},
    CodeOption{"-Djava.home=", kJoined, kUncheckable, kRefused,
        "java -XshowSettings:properties (the JDK reads its own files below it)",
        "the Java would read its own files from another folder than the checked Java's", {}, 0,
        false,
        "JVM 参数「-Djava.home」让 Java 从别的文件夹读它自己的文件，Quarvane 只运行这台服务器选定并"
        "检查过的 Java（要换 Java，请到「设置 → 启动与内存」里选）"},
    // More options.
    CodeOption{"@", kJoined, kArgFile, kPinned,
        "java -help; inside an argument file an @ word is taken as it is (man java: recursive "
        "@ files are not supported)",
        "read through the door and checked; the JVM gets a sealed copy in memory (/dev/fd/N) with "
        "every row of this table in it handled the same way", "这台服务器的启动参数文件"},
    CodeOption{"-XX:VMOptionsFile=", kJoined, kOptionsFile, kPinned, "man java",
        "as an argument file, its options read as the JVM reads them", kOptionsFileWhat},
    CodeOption{"-XX:Flags=", kJoined, kFlagsFile, kPinned,
        "the JVM's own warning for a .hotspotrc it ignores (\"Run with -XX:Flags=.hotspotrc to "
        "load the file\")",
        "as an argument file, each line read as the -XX flag it is; a .hotspotrc or "
        ".hotspot_compiler left in the folder is never read by a product JVM", kOptionsFileWhat},
    CodeOption{"-XX:CompileCommandFile=", kJoined, kFile, kPinned, "man java",
        "the file is pinned", kCompilerWhat},
    CodeOption{"-XX:CompilerDirectivesFile=", kJoined, kFile, kPinned, "man java",
        "the file is pinned", kCompilerWhat},
    // Class data the JVM maps as it is.
    CodeOption{"-XX:SharedArchiveFile=", kJoined, kArchive, kPinned, "man java",
        "the archive is pinned (a base and a top archive both); a top archive named alone is "
        "refused, as it names its base inside itself", kArchiveWhat},
    CodeOption{"-XX:AOTCache=", kJoined, kArchive, kPinned,
        "Java 25's java -XX:+PrintFlagsFinal", "as -XX:SharedArchiveFile=", kArchiveWhat},
    CodeOption{"-XX:AOTConfiguration=", kJoined, kFile, kPinned,
        "Java 25's java -XX:+PrintFlagsFinal", "the file is pinned", kListWhat},
    CodeOption{"-XX:SharedClassListFile=", kJoined, kFile, kPinned, "man java",
        "the file is pinned", kListWhat},
    CodeOption{"-XX:SharedArchiveConfigFile=", kJoined, kFile, kPinned, "man java",
        "the file is pinned", kListWhat},
    CodeOption{"-XX:ExtraSharedClassListFile=", kJoined, kFile, kPinned,
        "java -XX:+PrintFlagsFinal", "the file is pinned", kListWhat},
    CodeOption{"-XX:ArchiveClassesAtExit=", kJoined, kNotRead, kChecked, "man java",
        "the JVM writes an archive there as it ends and reads nothing from it in this run; a "
        "later start that maps it names it in -XX:SharedArchiveFile=, which is pinned"},
    CodeOption{"-Djdk.module.", kJoined, kNotRead, kChecked,
        "the JVM itself (\"Ignoring system property options whose names match the "
        "'-Djdk.module.*'\")", "the JVM ignores them"},
    // Commands.
    CodeOption{"-XX:OnError=", kJoined, kUncheckable, kRefused, "man java",
        "a shell runs the command, and what it runs cannot be pinned or checked", {}, 0, false,
        "JVM 参数「-XX:OnError」会在 Java 出错时运行一条命令，那条命令会运行什么，Quarvane 查不了"},
    CodeOption{"-XX:OnOutOfMemoryError=", kJoined, kUncheckable, kRefused, "man java",
        "as -XX:OnError=; -XX:+ExitOnOutOfMemoryError does what it is mostly used for", {}, 0,
        false,
        "JVM 参数「-XX:OnOutOfMemoryError」会在内存不够时运行一条命令，那条命令会运行什么，"
        "Quarvane 查不了（想在内存不够时让服务器退出，可以换成 -XX:+ExitOnOutOfMemoryError）"},
    // What the launcher runs, and what else it reads.
    CodeOption{"-jar", kNext, kJar, kPinned, "java -help",
        "the jar is pinned, with the libraries its manifest's Class-Path names beside it",
        "这台服务器的服务端 jar"},
    CodeOption{"<file>.java", kMain, kSourceFile, kPinned,
        "java -help (source-file mode; with --source any main file is one)",
        "the source file is pinned", "这台服务器启动时编译运行的源文件"},
    CodeOption{"-splash:", kJoined, kFile, kPinned, "java -help",
        "the image is pinned (native code decodes it); a scaled one beside it is then not found",
        "这台服务器启动时 Java 读的启动画面图片"},
    CodeOption{"-m", kNext, kName, kChecked, "java -help",
        "a module, read from the module path, which is pinned"},
    CodeOption{"--module", kNextOrEq, kName, kChecked, "java -help", "as -m"},
    CodeOption{"-Djava.system.class.loader=", kJoined, kName, kChecked,
        "ClassLoader.getSystemClassLoader in the JDK's API documentation",
        "a class, read from the class path, which is pinned"},
    CodeOption{"-Djava.security.manager=", kJoined, kName, kChecked,
        "System.setSecurityManager in the JDK's API documentation",
        "a class, read from the class path, which is pinned"},
    // The environment.
    CodeOption{"JDK_JAVA_OPTIONS", kEnv, kUncheckable, kRefused, "man java",
        "taken out of the JVM's environment (procutil::CleanEnv), so what it would add is never "
        "read"},
    CodeOption{"JAVA_TOOL_OPTIONS", kEnv, kUncheckable, kRefused, "man java (its CDS examples)",
        "as JDK_JAVA_OPTIONS"},
    CodeOption{"_JAVA_OPTIONS", kEnv, kUncheckable, kRefused,
        "the JVM itself (\"Picked up _JAVA_OPTIONS\")", "as JDK_JAVA_OPTIONS"},
    CodeOption{"CLASSPATH", kEnv, kUncheckable, kRefused, "man java (-cp)", "as JDK_JAVA_OPTIONS"},
};
// clang-format on

// Launcher options that are no source and take the next word as their value (the launcher's
// IsWhiteSpaceOption).
constexpr std::array<std::string_view, 9> kWithNext = {
    "--add-modules", "--enable-native-access", "--limit-modules", "--add-exports", "--add-opens",
    "--add-reads",   "--describe-module",      "-d",              "--source"};

}  // namespace

// The span views an array with static storage, so it and the row pointers taken from it stay valid
// for the whole run. It is the way to reach the kMain and kEnv rows, which matching passes over. A
// reader must allow for empty fields: the kEnv rows are kRefused but have no `refusal` text, and
// rows such as -m and --module have no `what`.
std::span<const CodeOption> CodeOptions() { return kRows; }

// Expects a word that stands where an option may stand, since it cannot see the words around it.
// In "-cp @libs" the second word is a value, yet passed here it would match the "@" row as an
// argument file, so the caller must skip a value once `next` has announced it. The comparison is
// exact in case and spelling, and an empty word matches nothing.
std::optional<CodeMatch> MatchCodeOption(std::string_view word) {
  // The first fitting row wins. At present no word fits two rows, so their order does not matter;
  // a new kJoined option that is the beginning of another row's option would have to come after
  // that row, or it would hide it. The loop variable must stay a reference, because its address is
  // returned and a copy would be gone by then.
  for (const auto& row : kRows) {
    const std::string_view o = row.option;
    switch (row.form) {
      case kJoined:
        // The option text includes its own separator, so the value starts right at its end:
        // "-javaagent:a.jar=x" gives value_at 11 and the value "a.jar=x". Cutting off the agent's
        // options at `options_after` is left to the caller. With nothing after the separator,
        // value_at equals the word's length and the value is empty. An empty option text in a row
        // of this form would match every word.
        if (word.starts_with(o)) return CodeMatch{&row, o.size(), false};
        break;
      case kNext:
        // Only the whole word counts, so "-cp=a.jar" is no match. Whether a next word exists is
        // not known here; the caller has to handle an option that ends the line.
        if (word == o) return CodeMatch{&row, 0, true};
        break;
      case kNextOrEq:
        if (word == o) return CodeMatch{&row, 0, true};
        // The length test comes first so that the index is within the word. The "=" test keeps a
        // short option from claiming a longer one: "--module" has 8 characters, and in
        // "--module-path=mods" the character at index 8 is "-", so that row does not fit.
        if (word.size() > o.size() && word.starts_with(o) && word[o.size()] == '=') {
          // One is added to step over the "=": "--patch-module=m=x.jar" gives 14 + 1 = 15 and the
          // value "m=x.jar". Only the first "=" is consumed, so the module name is still in the
          // value, as the row's `module_first` says.
          return CodeMatch{&row, o.size() + 1, false};
        }
        break;
      case kMain:
      case kEnv:
        break;
    }
  }
  // Reached by ordinary options such as "-Xmx4g", but also by the main class and by options such
  // as "--add-modules", so no match does not mean that the following word is an option.
  return std::nullopt;
}

// False for "-cp" and the other table options, whose `next` flag already tells the same thing. It
// is also false for "--add-modules=a", where the value sits in the same word: the comparison is
// with the whole word, so the word after it is not skipped by mistake.
bool TakesNextWord(std::string_view word) {
  return std::ranges::find(kWithNext, word) != kWithNext.end();
}

}  // namespace qv::procutil
