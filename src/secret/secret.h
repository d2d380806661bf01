// The secret store: credentials (CurseForge key, AI provider key, MCP token, tunnel
// credentials) sealed for the current user, so that the file holding them is useless to
// another user or machine. Seal/Unseal turn one value into a sealed text and back; Store
// keeps named sealed values in one JSON document (the data folder's "secrets.json").
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::secret {

inline constexpr std::string_view kPrefix = "dpapi:";
// Codes of the store's two error values.
inline constexpr std::string_view kUnreadable = "secret_unreadable";
inline constexpr std::string_view kFormat = "secret_format";

// "保存的密钥读不出来。…": a value sealed elsewhere or damaged.
Error ErrUnreadable();

// An empty value gives an empty text.
Result<std::string> Seal(std::string_view value);
// A text without the prefix is a legacy plain value and comes back unchanged.
Result<std::string> Unseal(std::string_view text);
bool IsSealed(std::string_view text);
// Whether the text can be used by this user; remembered per exact text for the whole run.
bool Readable(const std::string& text);

struct KeyState {
  bool set = false;     // present and readable here
  bool broken = false;  // the document or the value cannot be read
  bool operator==(const KeyState&) const = default;
};

// A handle on one store document. Handles are cheap; every handle of the process shares one
// lock, and every call reads the document afresh.
class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  // The unsealed value; empty when absent.
  Result<std::string> Get(const std::string& name) const;
  KeyState State(const std::string& name) const;
  // Stores the value sealed; an empty value deletes the name.
  Status Set(const std::string& name, std::string_view value) const;
  // The document as stored (name -> sealed text).
  Result<std::map<std::string, std::string>> Load() const;

 private:
  std::filesystem::path path_;
};

inline Store NewStore(std::filesystem::path path) { return Store(std::move(path)); }

}  // namespace qv::secret
