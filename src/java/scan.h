// The Java installations already on the machine: found where Linux keeps Java (/usr/lib/jvm,
// JAVA_HOME, PATH, /opt, ~/.jdks, ~/.sdkman/candidates/java, the game launcher's runtime
// folders), each probed with "java -version" (8 at a time, killed after 5 s), kept in memory and
// in "javas.json" of the cache folder. The program's own portable runtimes are never listed
// here (runtime.h lists them).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::java {

struct ScannedJava {
  std::string path;  // the java launcher
  int major = 0;
  std::string version;  // the version text it printed
  bool operator==(const ScannedJava&) const = default;
};
void to_json(nlohmann::ordered_json& j, const ScannedJava& s);

// A full scan; refreshes the cached list and saves it. What the list held stays (a Java added by
// hand lies where no scan looks; a missing launcher may be on a disk not plugged in). Never fails. A scan that
// `ctx` ends (the program stopping) kills the probes still running, starts no more, and leaves
// the cached list as it was; it returns that list. One scan runs at a time: a call while one
// runs waits for it (until `ctx` ends) and returns its list.
std::vector<ScannedJava> Scan(const Context& ctx = {});
// Waits for the scan running now, if one is, until it ends or `ctx` ends. Whether a scan of this
// run has ended whole, so that the cached list holds what the machine has.
bool AwaitScan(const Context& ctx);
// Whether a scan runs now, and whether one of this run has ended whole (neither waits).
bool ScanRunning();
bool ScanSettled();
// A copy of the cached list; the first call of a run loads "javas.json" when no scan or
// addition stored a list yet. A file that does not read as a list is set aside
// ("javas.json.broken-<time>") and said; the Javas it still names stay listed.
std::vector<ScannedJava> Cached();
// The sentence about set-aside lists the person has not closed yet, if any: where a list goes is
// recorded ("javas-aside.json" of the cache folder) before it moves, so it is told start after
// start until CloseCacheAside.
std::optional<std::string> CacheAside();
Status CloseCacheAside();
// Why a listed Java cannot be used now (its launcher is missing), or nothing. Such a Java is
// never chosen to run a server; it is usable again once its launcher is back.
std::optional<std::string> MissingWhy(const ScannedJava& j);
// Takes the listed Java of exactly that launcher path off the list.
Status Remove(const std::string& path);
// A java launcher or a Java folder (its bin/java), added by hand: a full path, or a bare name
// found on PATH; the list stores the full path, and a launcher already listed under another
// path that leads to the same file is that entry.
Result<ScannedJava> AddManual(const std::string& path);

// "17.0.8" → 17, "1.8.0_392" → 8, "21" → 21, "25-ea" → 25; 0 when not a version.
int RuntimeMajor(std::string_view version);

struct Probe {
  std::string version;
  int major = 0;
};
// Runs `path -version` with the time limit (or until `ctx` ends); nullopt when it is no Java.
std::optional<Probe> ProbeJava(const std::filesystem::path& path, const Context& ctx = {});

// Test seams: the probe time limit (5 s in the program) and a fresh "not loaded" state, in which
// a scan counts as ended in this run (so a creation decides by the list alone) unless
// `scan_ended` is false.
void SetProbeTimeoutForTest(std::chrono::milliseconds t);
void ResetCacheForTest(bool scan_ended = true);
// How many calls wait for the scan running now.
int ScanWaitersForTest();

}  // namespace qv::java
