/*
 * Turns single credentials into sealed text and back, and keeps named ones in a JSON document.
 * Seal encrypts through the platform layer, encodes the result as Base64 and puts the prefix in
 * front; Unseal uses that prefix to tell sealed text from plain and reverses the steps. Store
 * reads the document anew on each call. One mutex guards the documents and another the remembered
 * readability answers; encryption and decryption run with neither held.
 */
#include "secret/secret.h"

#include <sodium.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_map>

#include "atomicfile/aside.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/log.h"
#include "base/nlohmann.h"
#include "platform/fs.h"
#include "platform/seal.h"

#ifndef QV_SEAL_ENTROPY
#define QV_SEAL_ENTROPY "Quarvane/secret/v1"
#endif

namespace qv::secret {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntropy = QV_SEAL_ENTROPY;

std::mutex store_mu;
std::mutex readable_mu;
std::unordered_map<std::string, bool>& ReadableTable() {
  static auto* t = new std::unordered_map<std::string, bool>;
  return *t;
}

// Zeroes the string when the scope ends, on error returns too. It holds a reference, so it must be
// declared after its string: destructors run in reverse order, and the wipe then happens while the
// buffer still exists.
struct Wiper {
  std::string& s;
  ~Wiper() { sodium_memzero(s.data(), s.size()); }
};

std::string Base64(std::string_view bin) {
  // The length macro counts the closing zero that sodium writes: 3 bytes give 5, of which 4
  // characters remain after the resize.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::optional<std::string> Unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium can stop at a foreign character and still report success, so the
  // end is compared as well to refuse trailing text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Callers check IsSealed first, because the prefix is cut off by length alone. A decoding failure
// carries no cause, while a decryption failure adds its reason in brackets and keeps the full
// error as the cause.
Result<std::string> Open(std::string_view text) {
  auto blob = Unbase64(text.substr(kPrefix.size()));
  if (!blob) return Fail(ErrUnreadable());
  auto plain = platform::Unprotect(*blob, kEntropy);
  if (!plain) {
    Error e = ErrUnreadable();
    e.message = e.message + Bracketed(plain.error().message);
    e.cause = std::make_shared<const Error>(plain.error());
    return Fail(std::move(e));
  }
  return plain;
}

// Needs store_mu held by the caller. A missing document counts as an empty table, so the first Set
// can create it. kFormat marks unusable content, which lets Set replace the document; other read
// errors keep their own code and make Set stop.
Result<std::map<std::string, std::string>> LoadLocked(const fs::path& path) {
  std::map<std::string, std::string> table;
  // Read without following a link or waiting on a pipe at the name: either would hang or
  // misdirect every start that looks for a key.
  auto read = atomicfile::ReadRegular(path, kJsonStoredMax);
  if (!read) {
    if (read.error().Is(code::kNotFound)) return table;
    if (atomicfile::NotADocument(read.error())) {
      return Fail(
          Errorf(500, "{} 用不了：{}", path.string(), read.error().message).WithCode(kFormat));
    }
    return Fail(read.error());
  }
  std::string why;
  auto parsed = ParseJsonNamed(*read, kJsonStoredMax, path.filename().string());
  // The raw text can hold plain legacy values, so it is wiped as soon as it is parsed.
  sodium_memzero(read->data(), read->size());
  if (!parsed) {
    why = parsed.error().message;
  } else if (!parsed->is_object()) {
    why = "不是 JSON 对象";
  } else {
    for (auto& [k, v] : parsed->items()) {
      if (!v.is_string()) {
        why = fmt::format("「{}」的值应是文本", k);
        break;
      }
      table[k] = v.get_ref<const std::string&>();
    }
  }
  if (!why.empty()) {
    return Fail(Errorf(500, "{} 格式不对: {}", path.string(), why).WithCode(kFormat));
  }
  return table;
}

// The page only shows that a key cannot be used; the log says once per run which file is at
// fault and why, as it does for every stored document set aside.
void SayOnce(const std::string& sentence) {
  static std::mutex said_mu;
  static auto* said = new std::set<std::string>;
  std::lock_guard lock(said_mu);
  if (said->insert(sentence).second) log::Line(sentence);
}

void SayStoreUnreadable(const Error& e) {
  SayOnce(e.message +
          "。里面保存的密钥（CurseForge、AI 服务商、隧道账户等）现在都用不了，请重新填写");
}

void SayValueUnreadable(const fs::path& store, const std::string& name, const Error& e) {
  SayOnce(fmt::format("{} 里保存的「{}」用密钥文件 {} 解不开{}，请重新填写", store.string(), name,
                      platform::SealKeyFile().string(),
                      Bracketed(e.cause ? e.cause->message : e.message)));
}

}  // namespace

Error ErrUnreadable() {
  return Error(500, "保存的密钥读不出来。可能换了电脑或系统用户。请重新填写。")
      .WithCode(kUnreadable);
}

bool IsSealed(std::string_view text) { return text.starts_with(kPrefix); }

Result<std::string> Seal(std::string_view value) {
  if (value.empty()) return std::string();
  std::string copy(value);
  Wiper wipe{copy};
  auto blob = platform::Protect(copy, kEntropy);
  if (!blob) return Fail(Wrap("加密失败: ", blob.error()));
  return std::string(kPrefix) + Base64(*blob);
}

Result<std::string> Unseal(std::string_view text) {
  if (!IsSealed(text)) return std::string(text);
  return Open(text);
}

bool Readable(const std::string& text) {
  if (!IsSealed(text)) return true;
  // The answer belongs to the key it was tried with (one per user).
  const std::string key = platform::SealKeyFile().string() + '\n' + text;
  {
    std::lock_guard lock(readable_mu);
    auto it = ReadableTable().find(key);
    if (it != ReadableTable().end()) return it->second;
  }
  // Decryption runs unlocked, so two threads may try the same text at once and each store an
  // answer. A failure is remembered as well.
  auto plain = Open(text);
  bool ok = plain.has_value();
  if (ok) sodium_memzero(plain->data(), plain->size());
  std::lock_guard lock(readable_mu);
  ReadableTable()[key] = ok;
  return ok;
}

Result<std::map<std::string, std::string>> Store::Load() const {
  std::lock_guard lock(store_mu);
  return LoadLocked(path_);
}

Result<std::string> Store::Get(const std::string& name) const {
  auto table = Load();
  if (!table) {
    SayStoreUnreadable(table.error());
    return Fail(table.error());
  }
  auto it = table->find(name);
  if (it == table->end() || it->second.empty()) return std::string();
  auto value = Unseal(it->second);
  if (!value) SayValueUnreadable(path_, name, value.error());
  return value;
}

KeyState Store::State(const std::string& name) const {
  auto table = Load();
  if (!table) {
    SayStoreUnreadable(table.error());
    return {false, true};
  }
  auto it = table->find(name);
  if (it == table->end() || it->second.empty()) return {false, false};
  if (Readable(it->second)) return {true, false};
  // Readable keeps just a yes or no, so the value is opened again to get the reason for the log.
  auto value = Unseal(it->second);
  if (value) {
    sodium_memzero(value->data(), value->size());
  } else {
    SayValueUnreadable(path_, name, value.error());
  }
  return {false, true};
}

Status Store::Set(const std::string& name, std::string_view value) const {
  std::string sealed;
  if (!value.empty()) {
    // Sealing comes before the lock and the read: if it fails, the document is untouched.
    auto s = Seal(value);
    if (!s) return Fail(s.error());
    sealed = std::move(*s);
  }
  // Held from the read to the write, so that two calls in this process cannot start from the same
  // table and lose one of the changes. LoadLocked is used because Load would lock store_mu a
  // second time.
  std::lock_guard lock(store_mu);
  auto table = LoadLocked(path_);
  if (!table) {
    // Only a document with unusable content is moved aside and replaced by an empty table. If the
    // move fails, nothing is written.
    if (!table.error().Is(kFormat)) return Fail(table.error());
    auto aside = atomicfile::MoveAside(path_);
    if (!aside) {
      return Fail(Wrap("密钥文件损坏，且没能把它挪到一边：", aside.error()));
    }
    log::Printf("{}，已重新建立（原文件已挪到 {}）", table.error().message, aside->string());
    table = std::map<std::string, std::string>();
  }
  if (!sealed.empty()) {
    (*table)[name] = sealed;
  } else if (table->erase(name) == 0) {
    return Ok();
  }
  nlohmann::json doc = nlohmann::json::object();
  for (auto& [k, v] : *table) doc[k] = v;
  return atomicfile::Write(path_, doc.dump(2), 0600);
}

}  // namespace qv::secret
