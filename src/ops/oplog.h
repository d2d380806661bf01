// The operation log: the program's audit trail, one JSON line for every changing run, every
// AI proposal, every proposal that ends without running and every rejection. One file per
// month ("YYYY-MM.jsonl"), pruned by count and total size, read back newest first. Secrets
// among the arguments are masked before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/nlohmann.h"
#include "ops/json.h"

namespace qv::ops {

struct Record {
  std::string t;  // RFC 3339 to the second
  std::string op;
  std::string src;
  std::string actor;
  std::string session;
  std::string event;  // "", "propose", "void", "reject"
  std::string inst;
  std::optional<Value> args;  // an object, redacted
  std::string proposal;
  std::string approved_by;
  std::string reason;
  bool ok = false;
  std::string err;
  int64_t ms = 0;

  // One line of the log without the line feed; keys in fixed order, empty ones left out.
  std::string ToJsonText() const;
  nlohmann::ordered_json ToJson() const;
  // A line back into a record; nothing when it does not read as one.
  static std::optional<Record> Parse(std::string_view line);
};

class Log {
 public:
  explicit Log(std::filesystem::path dir);

  int max_months = 12;
  int64_t max_bytes = 20 * 1024 * 1024;

  // Appends one record to the file of its month. Failures are written to the process log and
  // otherwise lost: the audit trail never stops an operation.
  void Write(const Record& r);
  // Newest first; limit below 1 means 100, above 1000 means 1000. A month file another user
  // put there or may change refuses the query (atomicfile/keptfolder.h).
  Result<std::vector<Record>> Query(std::string_view inst, std::string_view source,
                                    std::string_view op_prefix, int limit) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct MonthFile {
    std::filesystem::path path;
    std::string name;
    int64_t size = 0;
  };
  Result<std::vector<MonthFile>> FilesLocked() const;
  void PruneLocked(const std::string& current);

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::string last_;
  int64_t writes_ = 0;
  // Torn lines last reported per month file: told again only when their number changes.
  mutable std::map<std::string, int> torn_told_;
};

// Whether a member name holds a secret.
bool SecretName(std::string_view name);
// A copy of the value with secrets masked as "***".
Value Redact(const Value& v);
nlohmann::json Redact(const nlohmann::json& v);
nlohmann::ordered_json Redact(const nlohmann::ordered_json& v);
// Redact, and a top-level "key" is always masked.
Value RedactArgs(const Value& obj);

// Splits arguments into the instance and the remaining, redacted arguments of a record.
void SplitArgs(std::string_view args, std::string* inst, std::optional<Value>* rest);

}  // namespace qv::ops
