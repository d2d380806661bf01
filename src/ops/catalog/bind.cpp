/*
 * Turns the raw argument text of an operation into typed values, and supplies schema pieces, file
 * fingerprints and background threads to the operations. ParseObject yields a JSON object or a 400
 * error, and Fields then reads members out of it. Fields keeps the first mismatch and ignores
 * later reads, so a record can list its reads one after another and check for an error once at the
 * end. FileHash and Workers stand apart from that path.
 */
#include "base/json.h"
#include "ops/catalog/bind.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <limits>

#include <fmt/format.h>

#include "app/machine.h"
#include "atomicfile/serverfolder.h"
#include "base/ascii.h"

namespace qv::catalog {

namespace {

// The sizes must be compared first, because std::equal reads as many bytes of b as a has. Taking
// the bytes as unsigned char keeps std::tolower defined for values above 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

const nlohmann::json* Fields::Find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  // An exact match is tried first, so the scan runs only without one. Among several spellings the
  // scan takes the first in key order: for "inst", "INST" comes before "Inst".
  const nlohmann::json* hit = nullptr;
  if (auto it = obj_.find(key); it != obj_.end()) {
    hit = &*it;
  } else {
    for (auto it2 = obj_.begin(); it2 != obj_.end(); ++it2) {
      if (EqualFold(it2.key(), key)) {
        hit = &*it2;
        break;
      }
    }
  }
  // An exact null ends the search: {"inst":null,"Inst":"a"} reads as missing.
  if (hit && hit->is_null()) return nullptr;
  return hit;
}

void Fields::Mismatch(std::string_view key, std::string_view want) {
  if (!err_) err_ = Error(400, fmt::format("参数 {} 应为{}", key, want));
}

void Fields::Get(std::string_view key, std::string& out) {
  if (!ok()) return;
  const auto* v = Find(key);
  if (!v) return;
  if (!v->is_string()) return Mismatch(key, "文本");
  out = v->get<std::string>();
}

void Fields::Get(std::string_view key, bool& out) {
  if (!ok()) return;
  const auto* v = Find(key);
  if (!v) return;
  if (!v->is_boolean()) return Mismatch(key, "true 或 false");
  out = v->get<bool>();
}

void Fields::Get(std::string_view key, int64_t& out) {
  if (!ok()) return;
  const auto* v = Find(key);
  if (!v) return;
  // Unsigned comes first because is_number_integer also accepts unsigned values. Without the range
  // check, 9223372036854775808 would turn negative in the cast.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Mismatch(key, "范围内的整数");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) return Mismatch(key, "整数");
  out = v->get<int64_t>();
}

void Fields::Get(std::string_view key, int& out) {
  if (!ok()) return;
  int64_t wide = out;
  Get(key, wide);
  // A missing or null member ends here with out unchanged. A number such as 3000000000 passes the
  // 64-bit read and is refused by the range check below.
  if (!ok() || !Find(key)) return;
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    return Mismatch(key, "范围内的整数");
  }
  out = static_cast<int>(wide);
}

void Fields::Get(std::string_view key, std::vector<std::string>& out) {
  if (!ok()) return;
  const auto* v = Find(key);
  if (!v) return;
  if (!v->is_array()) return Mismatch(key, "文本列表");
  // Collected aside, so a bad element halfway leaves out untouched. A null element keeps its place
  // as empty text: ["a",null] gives "a" and "".
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
      continue;
    }
    if (!e.is_string()) return Mismatch(key, "文本列表");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

Result<nlohmann::json> ParseObject(const ops::Args& args) {
  if (args.empty()) return nlohmann::json::object();
  // Depth is checked before parsing, so text nested too deeply never reaches the parser.
  if (!JsonDepthWithin(args)) return Fail(JsonTooDeep());
  auto v = ParseJsonOrDiscarded(args, args.size());
  if (v.is_discarded()) return Fail(Error(400, "参数不是合法的 JSON"));
  if (v.is_null()) return nlohmann::json::object();
  if (!v.is_object()) return Fail(Error(400, "参数应为 JSON 对象"));
  return v;
}

ops::Schema InstSchema() {
  return ops::String("实例名称（实例列表里的 name）").Len(1, 100);
}

ops::Schema WithInst(std::map<std::string, ops::Schema> extra, std::vector<std::string> required) {
  // This replaces an "inst" the caller may have put in extra.
  extra["inst"] = InstSchema();
  required.insert(required.begin(), "inst");
  return ops::Object(std::move(extra), std::move(required));
}

ops::Schema HeapSchema(std::string description) {
  return ops::Integer(std::move(description)).Range(app::kMinHeapMB, app::MaxHeapMB()).Refuse(app::HeapRefusal());
}

std::string FileHash(const std::filesystem::path& server_dir, std::string_view rel) {
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return "无";
  auto fd = sf->OpenRead(rel);
  if (!fd) return "无";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[1 << 15];
  bool failed = false;
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error after some good blocks must not pass for the hash of a shorter file, so it is
    // remembered and answered with "无" once the context is freed.
    if (n < 0) failed = true;
    if (n <= 0) break;
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  if (failed) return "无";
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

Workers::~Workers() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  // All workers are asked to stop before the local vector goes away and joins them, so they wind
  // down side by side. The joins happen without the mutex held.
  for (auto& w : workers) w.thread.request_stop();
}

void Workers::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(mu_);
  // Finished workers are joined here rather than piling up for the life of the program.
  std::erase_if(workers_, [](const Worker& w) { return w.done->load(); });
  // The flag is shared by the thread and its list entry. It turns true only after fn returns, so
  // the cleanup above never waits for work still running.
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                        fn(st);
                        *done = true;
                      })});
}

}  // namespace qv::catalog
