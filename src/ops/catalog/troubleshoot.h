// The troubleshooting operations' helpers: a server's add-on folder, its crash files, and
// bounded reads of log files (the end of a possibly huge file, a case-insensitive search).
// The mod and configuration file operations use the add-on folder, the text decoding and the
// size text as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "diag/diag.h"

namespace qv::inst {
class Instance;
}

namespace qv::catalog {

// For each server software id its Modrinth project type, loader categories and add-on folder.
struct ResourceSpec {
  std::string project_type;
  std::vector<std::string> loaders;
  std::string folder;
  bool known = false;
};
ResourceSpec ResourceSpecOf(std::string_view core);

// "mods", "plugins" or "" (no add-on folder).
std::string ModsDir(const inst::Instance& in);

// Bytes of a server file to text: without a byte-order mark, UTF-8 as it is, else GBK.
std::string DecodeText(std::string_view bytes);

// "%d B", "%.1f KB" or "%.1f MB".
std::string FmtSize(std::int64_t n);

// "crash-<letters, digits, _ . ->.txt" and "hs_err_pid<digits>.log".
bool CrashReportName(std::string_view name);
bool HsErrName(std::string_view name);

struct CrashReport {
  std::string name;
  std::string kind;  // "crash" or "jvm"
  std::int64_t size = 0;
  std::string modified;  // local "YYYY-MM-DD HH:MM:SS"
  bool this_start = false;
  std::filesystem::file_time_type mod;
};
void to_json(nlohmann::ordered_json& j, const CrashReport& r);

// The crash reports and JVM error logs of a server folder, newest first; `since` (zero: none)
// marks those written since then. Links that lead out of the folder are left out.
std::vector<CrashReport> CrashFiles(const std::filesystem::path& dir,
                                    std::chrono::system_clock::time_point since);

struct CrashPathResult {
  std::filesystem::path path;
  std::string kind;
};
// Only the file name part of `file` counts; anything else than a crash file is refused (400).
Result<CrashPathResult> CrashPath(const std::filesystem::path& dir, std::string_view file);

// The readers below take a file of the server folder `server_dir`: one that really lies outside
// it (a link leading out) is refused with code inst::kCodeOutside (403), one that is not a plain
// file with an error (500), a missing one with code kNotFound.

// At most `limit` bytes from the start of the file.
Result<std::string> ReadLimited(const std::filesystem::path& server_dir,
                                const std::filesystem::path& path, std::size_t limit);

// The last n lines, read backwards in 64 KiB blocks, at most 8 MiB.
Result<std::vector<std::string>> TailFile(const std::filesystem::path& server_dir,
                                          const std::filesystem::path& path, int n);

struct LogMatch {
  std::int64_t line = 0;
  std::string text;
  std::vector<std::string> before, after;
};
void to_json(nlohmann::ordered_json& j, const LogMatch& m);
struct SearchResult {
  std::vector<LogMatch> matches;
  bool scanned_all = false;
};
// Case-insensitive search of the first 64 MiB; at most `most` matches with `context` lines
// around each.
Result<SearchResult> SearchFile(const std::filesystem::path& server_dir,
                                const std::filesystem::path& path, std::string_view query, int most,
                                int context);

// The local time as "YYYY-MM-DD HH:MM:SS".
std::string LocalTimeText(std::filesystem::file_time_type t);

}  // namespace qv::catalog
