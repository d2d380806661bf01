// What every route that receives a file shares: the upload guard (every reply on an upload path
// closes its connection), the upload body that ends an upload which sends nothing for the idle
// limit, a streaming multipart parser that keeps at most 64 MiB of file content in memory and
// spills the rest to temporary files, the copy of one file part under a free-space lease, the
// translation of failures into statuses, and the sweep of leftover files.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "web/http.h"
#include "web/server.h"

namespace qv::web {

inline constexpr std::int64_t kFormSlack = 1 << 20;
inline constexpr std::int64_t kMemThreshold = 64ll << 20;
inline constexpr std::uint64_t kRecheckEvery = 64ull << 20;
inline constexpr std::string_view kUploadIdleMsg = "上传长时间没有新数据，已停止接收，请重新上传";

// POST to one of the five upload paths (exact, case-sensitive, without the query).
bool IsUploadPath(const Request& r);

struct Form;

// The body of one upload request: reads fail once nothing has arrived for the idle limit.
class UploadBody final : public BodyReader {
 public:
  UploadBody(BodyReader* under, ReadControl* control, const Context& parent,
             std::chrono::milliseconds idle);
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  // Ends the idle limit; returns whether it had expired before.
  bool Stop();
  bool TimedOut();
  const Context& ctx() const { return ctx_; }
  void Cancel() { source_.request_stop(); }

  // The parsed form, whose spill files the finish step removes.
  std::shared_ptr<Form> form;

 private:
  using Clock = std::chrono::steady_clock;
  BodyReader* under_;
  ReadControl* control_;
  std::chrono::milliseconds idle_;
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> parent_cb_;
  Context ctx_;
  std::mutex mu_;
  Clock::time_point last_;
  bool expired_ = false;
  bool stopped_ = false;
};

// Prepares an upload request (connection closes after the reply, body behind the idle limit)
// and returns the finish function for the end of the request. A request that already has an
// upload body is returned unchanged with a finish function that does nothing.
std::function<void()> BeginUpload(ResponseWriter& w, Request& r, std::chrono::milliseconds idle);

// One file part of a parsed form: in memory or in a spill file.
struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string data;                 // when in memory
  std::filesystem::path spill;      // when spilled
  // A reader over the content.
  std::unique_ptr<BodyReader> Open() const;
};

struct Form {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<FormFile> files;
  ~Form();  // removes the spill files
  std::string Value(const std::string& name) const;
  const FormFile* File(const std::string& field) const;
};

struct UploadEnv {
  std::filesystem::path temp_dir;   // where spill files go (the system temporary folder)
  SpaceLeaser leaser;               // may be empty: no free-space checks
  std::int64_t mem_threshold = kMemThreshold;

  UploadEnv() = default;
  UploadEnv(std::filesystem::path dir, SpaceLeaser l, std::int64_t threshold = kMemThreshold)
      : temp_dir(std::move(dir)), leaser(std::move(l)), mem_threshold(threshold) {}
  UploadEnv(const UploadEnvRef& r) : temp_dir(r.temp_dir), leaser(r.leaser) {}  // NOLINT
};

// Parses the request as multipart/form-data, limited to `limit` + 1 MiB.
Result<std::shared_ptr<Form>> ParseUpload(Request& r, std::int64_t limit,
                                          const std::string& too_large, const UploadEnv& env);

// Copies a file part into `dest` (an open file at `dest_path`) under a free-space lease on its
// folder. The caller closes and, on failure, removes the file.
Status CopyUpload(Request& r, std::FILE* dest, const std::filesystem::path& dest_path,
                  BodyReader& src, std::int64_t size, const std::string& too_large,
                  const SpaceLeaser& leaser);

// Maps a failure of an upload to its status and message (408, 413, 507, 503).
Error UploadError(const Request* r, Error e, const std::string& too_large);
Error TempNoSpaceError(const Error& no_space);

// Removes files (never folders) older than max_age from the folder.
void SweepUploads(const std::filesystem::path& dir,
                  std::chrono::hours max_age = std::chrono::hours(24));

// The multipart boundary of a Content-Type header, empty when there is none.
std::string MultipartBoundary(std::string_view content_type);

}  // namespace qv::web
