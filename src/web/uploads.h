// What every route that receives a file shares: the upload guard (every reply on an upload path
// closes its connection), the upload body that ends an upload which sends nothing for the idle
// limit, one streaming multipart reader with two ways of taking a form (whole, keeping at most
// 64 MiB of file content in memory and spilling the rest to temporary files; or one large file
// part written straight into a file of the route's own), the copy of one file part under a
// free-space lease, the translation of failures into statuses, and the sweep of leftover files.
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

#include "atomicfile/keptfolder.h"
#include "atomicfile/ownfolder.h"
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
  BodyReader* under_;
  ReadControl* control_;
  std::chrono::milliseconds idle_;
  std::stop_source source_;
  std::optional<std::stop_callback<std::function<void()>>> parent_cb_;
  Context ctx_;
  std::mutex mu_;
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
  std::string data;             // when in memory
  std::filesystem::path spill;  // when spilled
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
  std::filesystem::path temp_dir;  // where spill files go (the system temporary folder)
  SpaceLeaser leaser;              // may be empty: no free-space checks
  std::int64_t mem_threshold = kMemThreshold;

  UploadEnv() = default;
  UploadEnv(std::filesystem::path dir, SpaceLeaser l, std::int64_t threshold = kMemThreshold)
      : temp_dir(std::move(dir)), leaser(std::move(l)), mem_threshold(threshold) {}
  UploadEnv(const UploadEnvRef& r) : temp_dir(r.temp_dir), leaser(r.leaser) {}  // NOLINT
};

// The headers of one multipart part.
struct PartHeader {
  std::string field;                    // the form name
  std::optional<std::string> filename;  // as sent; present for a file part
  std::string content_type;
  // The last path element of the file name (either slash), empty when there is none.
  std::string BaseName() const;
};

// The parts of a multipart/form-data body, one after the other as the body arrives; at most a
// few hundred KiB are held whatever the size of a part.
class MultipartReader {
 public:
  MultipartReader(BodyReader& src, std::string boundary);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;
  // The next part, after skipping what is left of the current one; nullopt after the closing
  // boundary. Errors of the body come out unchanged; malformed framing is a 400.
  Result<std::optional<PartHeader>> Next();
  // The content of the current part; Read returns 0 at its end.
  BodyReader& Content();
  // The next bytes of the current part's content where the reader holds them, at most n,
  // without a copy; valid until the next call on this reader. Empty at the part's end.
  Result<std::string_view> ContentView(std::size_t n);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses the request as multipart/form-data, limited to `limit` + 1 MiB.
Result<std::shared_ptr<Form>> ParseUpload(Request& r, std::int64_t limit,
                                          const std::string& too_large, const UploadEnv& env);

// Copies a file part into `dest` (an open file at `dest_path`) under a free-space lease on its
// folder. The caller closes and, on failure, removes the file.
Status CopyUpload(Request& r, std::FILE* dest, const std::filesystem::path& dest_path,
                  BodyReader& src, std::int64_t size, const std::string& too_large,
                  const SpaceLeaser& leaser);

// ---------------------------------------------------------------------------------------------
// One large file part straight into the route's own file
//
// For a route that takes one file of up to gigabytes and a few small fields: the file part never
// passes through memory or the system temporary folder. The route's handler (a worker thread,
// never the server's loop: the loop reads the body ahead into a few large buffers while this
// thread parses them and writes to disk) calls ReceiveFile inside its operation's argument
// function.
// When the file part's headers have arrived, ReceiveFile asks the route's opener for the file
// (the route names it, creates it new with CreatePartFile, usually leases its free space for the
// expected size) and writes the part's content into it. Every failure, from the opener's return
// on, removes the file; on success the route owns it.

// A file the route opened for a file part.
struct PartFile {
  int fd = -1;                        // open for writing; closed by the writer
  std::filesystem::path path;         // removed on any failure
  std::unique_ptr<SpaceLease> lease;  // optional: rechecked before the first write, every 64 MiB
  // The folder that holds it, through the data folder's door, and its name there.
  std::shared_ptr<const atomicfile::KeptFolder> folder;
  std::string name;
  ~PartFile();                        // closes an fd still open (not the file's removal)
  PartFile() = default;
  PartFile(PartFile&& o) noexcept;
  PartFile& operator=(PartFile&& o) noexcept;
  // Removes the file, through its folder.
  void Remove() const;
};

// A folder of the data folder's cache that uploads wait in, reached through the data folder's
// door: made the program's own (a link at its name is taken away, never followed, and what it
// led to left alone) and swept of the uploads named `ours` older than `max_age`.
Result<std::shared_ptr<const atomicfile::KeptFolder>> UploadFolder(
    const std::filesystem::path& dir, std::chrono::seconds max_age, const atomicfile::OwnName& ours);
// The same, for a folder swept elsewhere.
Result<std::shared_ptr<const atomicfile::KeptFolder>> UploadFolder(const std::filesystem::path& dir);

// Creates `path` new in an upload folder (never opening an existing file nor a link), readable by
// its owner alone, through the data folder's door: an upload waits in the program's own folder
// until it is used. CreateUploadFile is the same for a writer that copies through stdio; it
// returns null with errno set (EACCES for a folder on the way another user could change).
Result<PartFile> CreatePartFile(const std::filesystem::path& path);
std::FILE* CreateUploadFile(const std::filesystem::path& path);
// Removes an upload a route stored, through the data folder's door; what is not there is no
// failure.
void RemoveUpload(const std::filesystem::path& path);

// Writes `content` into `file` (closing its fd), at most `limit` bytes: one more is a size-limit
// error (code kBodyTooLarge). A full disk is a qv::code::kNoSpace error. Any failure removes the
// file. Returns the number of bytes written. The calling thread writes, in pieces of up to 1 MiB.
Result<std::uint64_t> WritePart(BodyReader& content, PartFile& file, std::int64_t limit);
// The same for the current part of a multipart reader, written from the reader's own buffer.
Result<std::uint64_t> WritePart(MultipartReader& parts, PartFile& file, std::int64_t limit);

struct FileUploadOptions {
  std::int64_t limit = 0;                  // of the file; the body may be 1 MiB more
  std::string too_large;                   // 413 text: the file or the body over its limit
  std::string field = "file";              // the file: the first part of this name with a file name
  int max_others = 16;                     // other parts; one more is refused
  std::int64_t others_limit = kFormSlack;  // bytes of all other parts together (and the epilogue)
  std::string too_many = "上传表单的字段太多";              // 400
  std::string others_too_large = "上传附带的表单内容太大";  // 413
  std::string missing = "没有收到上传文件";                 // 400: the body ended without the file
  std::string empty = "上传的文件是空的";                   // 400: the file has no content
  // Maps failures of the writing (a size limit is already `too_large`, a stall already 408)
  // before they are answered; empty: UploadError. The opener's own errors are answered as
  // they are.
  std::function<Error(Error)> map_error;
};

struct ReceivedFile {
  std::filesystem::path path;
  std::shared_ptr<const atomicfile::KeptFolder> folder;  // that holds it, and its name there
  std::string file_name;
  std::string name;  // the last path element of the part's file name
  std::uint64_t size = 0;
  std::map<std::string, std::vector<std::string>> values;  // the other parts' text
  std::unique_ptr<SpaceLease> lease;                       // the opener's lease, still held
};

// The opener gets the file part's headers and the declared length of the whole body (-1 when
// unknown), and returns the file to write or an error to answer with.
using PartFileOpener =
    std::function<Result<PartFile>(const PartHeader& part, std::int64_t expected)>;

// Receives the request's file part into the opener's file; see above. A declared length over
// limit + 1 MiB is refused with 413 before a byte is read; a stalled upload ends in 408.
Result<ReceivedFile> ReceiveFile(Request& r, const FileUploadOptions& o,
                                 const PartFileOpener& opener);

// Maps a failure of an upload to its status and message (408, 413, 507, 503).
Error UploadError(const Request* r, Error e, const std::string& too_large);
Error TempNoSpaceError(const Error& no_space);

// The multipart boundary of a Content-Type header, empty when there is none.
std::string MultipartBoundary(std::string_view content_type);

}  // namespace qv::web
