// Rule-based diagnosis of a server's trouble. `Analyze` turns the console lines of one run, and a
// few facts about the server, into ordered findings with evidence and fixes: missing
// dependencies, client-only mods, mods for the wrong loader, duplicate and incompatible mods,
// Mixin failures, Java version and JVM options, a busy port, memory, the watchdog, the EULA,
// client mismatches and broken configuration files, then a crash nobody explained. It works
// offline, reads no file and keeps no state; the caller gathers the input. The condensing
// helpers shorten consoles, crash reports and JVM error logs for people and AI alike.
//
// Every pattern is compiled once and shared read-only, so any number of threads may call in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann.h"
#include "modinfo/modinfo.h"

namespace qv::diag {

struct Input {
  std::vector<std::string> lines;  // the console since the last start, oldest first
  std::string core;                // server software id
  std::string mc;
  int java_major = 0;
  std::int64_t xmx_mb = 0;
  std::int64_t ram_mb = 0;    // total physical memory
  std::int64_t avail_mb = 0;  // available now
  int port = 0;
  std::vector<modinfo::Mod> mods;  // the mods folder, disabled jars included
  // The jar of the mods folder holding a class ("" for none); empty when the folder was not read.
  std::function<std::string(std::string_view)> find_class;
  std::string last_start_error;
};

struct Finding {
  std::string rule;
  std::string title;
  std::string summary;
  std::vector<std::string> details;
  std::vector<std::string> fixes;
  std::vector<std::string> evidence;  // at most five log lines
  std::vector<std::string> mods;
  std::vector<std::string> files;
  std::string severity;  // "error" or "warn"
};

struct Report {
  std::vector<Finding> findings;
  bool crashed = false;  // the run ended without anybody asking the server to stop
  std::string exit;      // the console line that recorded the end
  int lines = 0;
};

void to_json(nlohmann::ordered_json& j, const Finding& f);
void to_json(nlohmann::ordered_json& j, const Report& r);

Report Analyze(const Input& in);

// The console notes that open each start; diagnosis and "since start" views cut there.
inline constexpr std::string_view kStartMarker = "[Quarvane] 启动:";

// The lines from the last start marker on (marker included); all lines when there is none.
std::vector<std::string> SinceStart(const std::vector<std::string>& lines);

struct RunEnd {
  bool crashed = false;
  std::string exit;
};
// How the run since the last start marker ended, read from the program's own console notes.
RunEnd ExitState(const std::vector<std::string>& lines);

// The lines that matter of a long console: program notes, warnings and errors with up to 15
// stack lines each, plus the last `tail` lines; gaps and repeats are folded.
std::vector<std::string> Condense(const std::vector<std::string>& lines, int tail);
// The head, the first exception and the key facts of a game crash report.
std::string CrashSummary(std::string_view text);
// The "#" header of a JVM fatal-error log.
std::string HsErrSummary(std::string_view text);
// "warn", "error" or "" for one console line.
std::string LineLevel(std::string_view line);

}  // namespace qv::diag
