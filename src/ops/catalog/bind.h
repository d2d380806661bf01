// Shared pieces of every operation of the catalog: decoding an argument object into a typed
// record (400 on a mismatch), the instance-name schema, file fingerprints for preview
// preconditions, and the owner of the short background workers some operations leave behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <atomic>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "ops/registry.h"

namespace qv::catalog {

// A view of one argument object that records read its members from. A member matches its key
// exactly or, failing that, ignoring letter case; a null member leaves the field as it is; a
// member of the wrong kind records the first error, after which reads change nothing.
class Fields {
 public:
  explicit Fields(nlohmann::json obj) : obj_(std::move(obj)) {}

  // The member, or nullptr when it is missing or null.
  const nlohmann::json* Find(std::string_view key) const;

  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, int64_t& out);
  void Get(std::string_view key, int& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  template <class T>
  void Get(std::string_view key, std::optional<T>& out) {
    if (!Find(key)) return;
    T v{};
    Get(key, v);
    if (ok()) out = std::move(v);
  }

  bool ok() const { return !err_.has_value(); }
  const std::optional<Error>& error() const { return err_; }

 private:
  void Mismatch(std::string_view key, std::string_view want);
  nlohmann::json obj_;
  std::optional<Error> err_;
};

// Decodes the arguments into a new record R, which reads its members in `void Read(Fields&)`.
// Empty arguments give the zero record.
Result<nlohmann::json> ParseObject(const ops::Args& args);
template <class R>
Result<R> Bind(const ops::Args& args) {
  R r{};
  auto obj = ParseObject(args);
  if (!obj) return Fail(obj.error());
  Fields f(std::move(*obj));
  r.Read(f);
  if (!f.ok()) return Fail(*f.error());
  return r;
}

// The instance-name schema.
ops::Schema InstSchema();
// An object schema with "inst" first, then the extra properties; "inst" is required first.
ops::Schema WithInst(std::map<std::string, ops::Schema> extra,
                     std::vector<std::string> required = {});

// The argument "xmxMb" of every operation that takes a server's heap: what the page's memory
// field takes, and whatever else is sent (0, a negative amount, a string) refused in its words.
// Left out, each operation keeps its own default.
ops::Schema HeapSchema(std::string description);

// The SHA-256 of the content of the server folder's file `rel` in lower-case hex, or "无" when
// it cannot be read (a link on the way that leads out of the folder is not read).
std::string FileHash(const std::filesystem::path& server_dir, std::string_view rel);

// Text with white space trimmed at both ends.
std::string Trim(std::string_view s);

// Owns background workers that outlive the call that started them (delayed shutdown, reaping
// a started helper program); stops and joins them when destroyed.
class Workers {
 public:
  ~Workers();
  void Spawn(std::function<void(std::stop_token)> fn);

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::vector<Worker> workers_;
};

}  // namespace qv::catalog
