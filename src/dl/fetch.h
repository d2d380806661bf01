// The verified downloader: the one way the program fetches files and documents by address.
//
// Entry points for other packages:
//   Fetch(ctx, progress, Request)   a file: addresses tried in order in up to three rounds,
//       streamed into a ".quarvane-download-*.part" file beside the destination under a shared
//       free-space lease, checked (declared length, minimum size, digests) and moved into place
//       atomically. A destination that already passes the checks is kept without a request.
//       Fill a Request from a download description (addresses in order, one digest, file name,
//       minimum size) and choose the destination path.
//   FetchBytes(ctx, urls) / FetchJSON(ctx, urls)   small documents (at most 64 MiB) in memory,
//       two rounds over the addresses.
//   GHMirrors(url)   download addresses for a file on the GitHub code host, two public
//       download proxies first.
//   AnyFailure(err, pred)   asks a predicate about every attempt inside a failed download.
// The HTTP clients themselves are in client.h; the host policy in hostpolicy.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "diskguard/diskguard.h"
#include "dl/client.h"

namespace qv::atomicfile {
class ServerFolder;
}  // namespace qv::atomicfile

namespace qv::dl {

struct Request {
  std::vector<std::string> urls;  // in the order to try; must not be empty
  std::filesystem::path dest;
  std::string sha1;    // hex; empty = not checked
  std::string sha256;  // hex; empty = not checked
  std::string md5;     // hex; empty = not checked
  std::int64_t min_size = 0;  // 0 = no floor
  std::shared_ptr<Client> client;  // null = SharedClient()
  // Told of each failed attempt that another attempt will follow: (host part, error).
  std::function<void(const std::string& host, const Error& err)> on_retry;

  bool HasHash() const { return !sha1.empty() || !sha256.empty() || !md5.empty(); }
};

// (bytes so far, declared length or -1). Called on the calling thread once per read.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

// Timings and free-space hooks; the defaults are the program's values, tests shorten them.
struct Tuning {
  std::chrono::milliseconds idle{90000};        // a transfer without data for this long fails
  std::chrono::milliseconds round_wait{2000};   // waited before round n+1 is n × this
  diskguard::Query free_space;                  // null = the volume's real free space
  std::int64_t reserve = 0;                     // 0 = the guard's default
};

// Returns success when the destination holds a verified file afterwards. Errors: the path
// lock's or context's error, "没有可用下载源", the guard's NoSpace / unknown-space error at
// once, or (code::kFetchFailed) "多次尝试后仍下载失败（host: reason；…）".
Status Fetch(const Context& ctx, const Progress& progress, const Request& req);
Status Fetch(const Context& ctx, const Progress& progress, const Request& req, const Tuning& t);

// A download that ends in a server folder. It is fetched as Fetch does into a private file of
// `own_dir` (a folder of the program's own, made when missing), then copied to `rel` through
// the folder's door (ServerFolder::MakeDirs and CopyIn, replacing what is there), so nothing
// inside the server folder is written by its path and a link on the way that leads out is
// refused in words. A regular file already at `rel` that passes the request's checks is kept.
// `req.dest` is not used.
Status FetchInto(const Context& ctx, const Progress& progress, Request req,
                 const atomicfile::ServerFolder& sf, std::string_view rel,
                 const std::filesystem::path& own_dir, const Tuning& t = {});

struct BytesOptions {
  std::shared_ptr<Client> client;  // null = SharedClient()
  std::chrono::milliseconds attempt_timeout{30000};
  std::int64_t max_body = std::int64_t(64) << 20;
  // FetchJSON: the key names the caller reads. A document key that differs from one of them only
  // in letter case is read under that name, at any depth (an exact key wins).
  std::vector<std::string> keys;
};
// The body of the first address that answers 200. A body above the cap is an error.
Result<std::string> FetchBytes(const Context& ctx, const std::vector<std::string>& urls);
Result<std::string> FetchBytes(const Context& ctx, const std::vector<std::string>& urls,
                               const BytesOptions& opt);
// FetchBytes, then the body parsed as JSON ("解析 JSON 失败：…" when it is not).
Result<nlohmann::json> FetchJSON(const Context& ctx, const std::vector<std::string>& urls);
Result<nlohmann::json> FetchJSON(const Context& ctx, const std::vector<std::string>& urls,
                                 const BytesOptions& opt);

// Renames, in every object of the document, a key that matches one of `keys` without regard
// to letter case to that key, unless the object already has it exactly.
void MatchKeys(nlohmann::json& doc, const std::vector<std::string>& keys);

// {first proxy base + url, second proxy base + url, url}; only {url} when the proxies are off.
std::vector<std::string> GHMirrors(const std::string& url);
// The two proxy base addresses (https, ending in "/"): a setting, from QUARVANE_DOWNLOAD_PROXIES
// (two comma-separated bases; set but empty turns them off) or the built-in pair. Empty
// arguments leave a base out.
void SetGHMirrorBases(std::string first, std::string second);

// True when pred holds for err or, for a failed download, for any one of its attempt errors.
bool AnyFailure(const Error& err, const std::function<bool(const Error&)>& pred);
// Every attempt error of a failed download (empty for other errors).
std::vector<Error> AttemptErrors(const Error& err);

// The HTTP status of an attempt error ("HTTP %d"), when err is or wraps one.
std::optional<int> HttpStatusOf(const Error& err);
Error HttpStatusError(int status);
// The sentinel of every digest mismatch (code::kChecksum): "哈希校验失败".
Error ErrChecksum();

// The text after "://" up to the next "/", or the whole address without "://".
std::string HostPart(std::string_view url);

}  // namespace qv::dl
