// The launch of a server: one argument list built from its settings, used both for the Java
// child the program starts and for the scripts beside it that let the user start the same
// server by hand ("run.bat" for Windows, "run.sh" here), plus the checks and the merge of the
// user's extra JVM arguments with the log4j flags the program manages itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "inst/launchfolder.h"
#include "inst/manager.h"
#include "platform/process.h"

namespace qv::inst {

inline constexpr std::string_view kLog4jNoLookups = "-Dlog4j2.formatMsgNoLookups=true";
inline constexpr std::string_view kLog4jConf112 = "-Dlog4j.configurationFile=log4j2_112-116.xml";
inline constexpr std::string_view kLog4jConf17 = "-Dlog4j.configurationFile=log4j2_17-111.xml";

// The arguments after the Java executable: memory, encodings, extra JVM arguments, target.
// An "args:" target names the argument file this platform's launcher reads (unix_args.txt
// here when the server folder `dir` has it, also for a target written as win_args.txt).
std::vector<std::string> LaunchArgs(const Settings& s, const std::filesystem::path& dir = {});
// The same list as "run.bat" starts it on Windows (win_args.txt, backslashes).
std::vector<std::string> WindowsLaunchArgs(const Settings& s);

// Everything of a start's launch line that the JVM takes code, native libraries or more options
// from, by the table of such options (procutil::CodeOptions): the launch file of the target,
// every option of the server's own JVM arguments before it, and every option of an argument file
// (and of the files of options it names). Inside the server folder each is opened through the
// folder's door and checked for the start (`outcome` says what follows a refusal); one that leads
// out of the folder or that others may change refuses the start, and so does a launch file or a
// named file that is not there. Outside it each is held to the trust rule (app::CheckRunnable,
// app::CheckTree) and opened as checked. Nothing is copied. The JVM opens the code it runs by the
// real path of the name it is given (it resolves /dev/fd/N to the file's path too), so each
// checked file is hard-linked into `mirror`, the new folder of this start (no data written),
// under its name relative to the server folder (a file from outside under a folder of its own),
// and each folder the line names is made there with the files the JVM reads of it linked in;
// where no link can be made (another disk) the JVM is given the checked file's own name. `args`
// (LaunchArgs of `s`) then names:
//  - for a "jar:" target the jar, with the libraries its manifest's Class-Path names (old Forge)
//    checked and beside it;
//  - for an "args:" target a copy of the argument file held in memory (its descriptor, which the
//    child inherits, is returned, with those of the other files of options), naming what was
//    pinned.
// Options whose effect cannot be checked (commands run on an error, another JVM) refuse the
// start in words. No `mirror` hands over the checked files' own names.
Result<std::vector<platform::OwnedFd>> PinLaunchFile(const Settings& s,
                                                     const std::filesystem::path& dir,
                                                     LaunchFolder* mirror,
                                                     std::vector<std::string>& args,
                                                     std::string_view outcome);

// The server's own JVM arguments (those of `s`) judged as a start of it would judge them, by the
// same walk (PinLaunchFile) with nothing handed over: what that would refuse is refused here, in
// its words, ending with `outcome`; but for a file that is not there yet, which the start refuses
// if it is still missing then.
Status JudgeJvmOptions(const Settings& s, const std::filesystem::path& dir,
                       std::string_view outcome);

// Writes "user_jvm_args.txt" (argument-file targets, best effort), "run.bat" and "run.sh".
// The error is that of "run.bat" or "run.sh".
Status WriteRunBat(const Settings& s, const std::filesystem::path& dir);
// The texts, for tests and for callers that pack a server.
std::string RunBatText(const Settings& s);
std::string RunShText(const Settings& s, const std::filesystem::path& dir = {});
std::string UserJvmArgsText(const Settings& s);

// Quoting for the Windows command interpreter and the Java launcher.
char32_t BatNoControl(char32_t c);
std::string BatEscapeTitle(std::string_view text);
std::string BatQuoteArg(std::string_view arg);
// Quoting for a POSIX shell: one literal word whatever the text holds (base/quote.h ShQuote).
std::string ShQuoteArg(std::string_view arg);

// New arguments (those not already in `current`) must hold no control character and no
// double quote; those that run commands or load agents only when `from_host`.
Status ValidateJVMArgs(const std::vector<std::string>& next, const std::vector<std::string>& current,
                       bool from_host);
// Whether a JVM option runs commands or loads an agent.
bool DangerousJvmArg(std::string_view arg);
// The user's arguments with the managed flags merged in (a managed key keeps only the
// managed value; missing managed flags are appended).
std::vector<std::string> WithJVMFlags(const std::vector<std::string>& user,
                                      const std::vector<std::string>& managed);
bool IsLog4jFlag(std::string_view arg);
// The log4j plan of a game version from the cached version manifest (no network): (add the
// no-lookups flag, configuration file); nullopt when a comparison cannot be decided.
std::optional<std::pair<bool, std::string>> Log4jPlanCached(const std::string& mc);
// The managed log4j flags that belong to a server now: from the plan when it is decided,
// else the managed flags it already has; configuration files missing in `dir` are dropped.
std::vector<std::string> Log4jFlags(const Settings& s, const std::filesystem::path& dir,
                                    const std::optional<std::pair<bool, std::string>>& plan,
                                    bool proxy);

}  // namespace qv::inst
