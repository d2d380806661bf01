// Argument schemas: a small subset of JSON Schema that describes an operation's arguments. The
// registry validates every call against it, and AI clients receive it as the tool's input
// schema. Validation messages are Chinese sentences that name the argument by its path.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "ops/json.h"

namespace re2 {
class RE2;
}

namespace qv::ops {

struct Schema {
  std::string type;  // object, string, integer, number, boolean, array; anything else: any value
  std::string description;
  std::map<std::string, Schema> properties;
  std::vector<std::string> required;
  std::shared_ptr<Schema> items;
  std::vector<std::string> enum_values;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<int> min_length;
  std::optional<int> max_length;
  std::optional<int> max_items;
  std::string pattern;
  std::shared_ptr<const re2::RE2> compiled;  // whole-string form of pattern, made by Compile
  // When set, the one sentence a member or element is refused with, whatever is wrong with it:
  // a value the page checks in its own words is refused in those words.
  std::string refusal;

  // Chained setters.
  Schema& Len(int min, int max) &;
  Schema&& Len(int min, int max) &&;
  Schema& MaxLen(int n) &;  // most elements of an array
  Schema&& MaxLen(int n) &&;
  Schema& Range(double min, double max) &;
  Schema&& Range(double min, double max) &&;
  Schema& OneOf(std::vector<std::string> values) &;
  Schema&& OneOf(std::vector<std::string> values) &&;
  Schema& Match(std::string re) &;
  Schema&& Match(std::string re) &&;
  Schema& Min(double min) &;
  Schema&& Min(double min) &&;
  Schema& Max(double max) &;
  Schema&& Max(double max) &&;
  Schema& Refuse(std::string sentence) &;
  Schema&& Refuse(std::string sentence) &&;

  // Compiles the patterns of this schema and of every nested one so that each must match the
  // whole string. An invalid pattern is a programming error: the message names it.
  Status Compile();

  // The first violation of the value, with `path` the argument's path ("" for the whole
  // object). `exempt` names top-level members that are not required this time.
  Status Validate(const std::string& path, const Value& value,
                  const std::vector<std::string>* exempt = nullptr) const;

  // The JSON form: keys in a fixed order, empty fields left out ("type" always written).
  std::string ToJson() const;
  void WriteJson(std::string& out) const;
};

Schema Object(std::map<std::string, Schema> properties, std::vector<std::string> required = {});
Schema String(std::string description = {});
Schema Integer(std::string description = {});
Schema Number(std::string description = {});
Schema Boolean(std::string description = {});
Schema Array(Schema items, std::string description = {});

// The shortest plain decimal that reads back as the same double, never with an exponent
// (0, 0.5, 65535, 10000000).
std::string PlainDecimal(double v);

// Characters of a UTF-8 text; every byte that is not valid UTF-8 counts as one.
size_t CountChars(std::string_view s);

}  // namespace qv::ops
