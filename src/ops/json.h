// The JSON value of operation arguments. Numbers keep the exact text they arrived with, so an
// argument written 1.50 reaches an operation, a proposal and the operation log as 1.50; object
// members are kept sorted by name, which makes the encoding canonical.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::ops {

class Value {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  using Object = std::map<std::string, Value>;  // byte order of the names
  using Array = std::vector<Value>;

  Value() = default;
  static Value Bool(bool b);
  static Value Number(std::string literal);  // the caller guarantees a valid JSON number
  static Value String(std::string s);
  static Value MakeArray(Array a = {});
  static Value MakeObject(Object o = {});

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool boolean() const { return bool_; }
  // The string's content, or a number's literal text.
  const std::string& text() const { return text_; }
  const Array& array() const { return array_; }
  Array& array() { return array_; }
  const Object& object() const { return object_; }
  Object& object() { return object_; }

  // The member, or nullptr when this is no object or has no such member.
  const Value* Find(std::string_view name) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  Array array_;
  Object object_;
};

// Reads exactly one JSON value from the text. White space may surround it; anything else after
// it is an error. Invalid UTF-8 and lone surrogates in strings become U+FFFD. On failure the
// error's message is the reader's own description (English, for developers).
// `trailing` tells a second value apart from other faults: it is set when the first value read
// well and something followed it.
Result<Value> ParseJson(std::string_view text, bool* trailing = nullptr);

// The length in bytes of the UTF-8 character at s[i]; 1 for a byte that is not valid UTF-8.
size_t CharLenAt(std::string_view s, size_t i);

// The canonical encoding: no white space, members by name in byte order, numbers as their
// literal text, no HTML escaping ("<", ">" and "&" stay as they are).
std::string Encode(const Value& v);
void EncodeTo(std::string& out, const Value& v);
// A JSON string literal of the text, escaped the same way.
void EncodeString(std::string& out, std::string_view s);

}  // namespace qv::ops
