/*
 * Builds argument schemas, checks parsed JSON values against them and writes them out as JSON
 * text. Builder functions create a node and chained setters add limits; objects and arrays hold
 * further nodes, and Compile, Validate and WriteJson each walk that tree recursively. Compile must
 * come before Validate, which skips a pattern that has no compiled expression. Validate stops at
 * the first failure and answers 400 with a sentence that names the parameter by its path, whereas
 * a bad pattern is a 500 from Compile.
 */
#include "ops/schema.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

namespace qv::ops {

// Defines each setter twice. On a named schema it returns a reference; on a temporary, as in
// Integer().Range(1, 65535), it returns an rvalue, so the finished chain can be moved from.
#define QV_CHAIN(Sig, Body)         \
  Schema& Schema::Sig& {            \
    Body;                           \
    return *this;                   \
  }                                 \
  Schema&& Schema::Sig&& {          \
    Body;                           \
    return std::move(*this);        \
  }

// The parentheses around a body with two assignments keep the preprocessor from taking its comma
// as an argument separator. Match also drops the compiled expression, so a changed pattern is not
// checked with the old one; Compile has to run again.
QV_CHAIN(Len(int min, int max), (min_length = min, max_length = max))
QV_CHAIN(MaxLen(int n), max_items = n)
QV_CHAIN(Range(double min, double max), (minimum = min, maximum = max))
QV_CHAIN(OneOf(std::vector<std::string> values), enum_values = std::move(values))
QV_CHAIN(Match(std::string re), (pattern = std::move(re), compiled.reset()))
QV_CHAIN(Min(double min), minimum = min)
QV_CHAIN(Max(double max), maximum = max)
QV_CHAIN(Refuse(std::string sentence), refusal = std::move(sentence))
#undef QV_CHAIN

Schema Object(std::map<std::string, Schema> properties, std::vector<std::string> required) {
  // Names in `required` are not compared with `properties`: Validate looks them up in the value
  // itself, so one without a schema must still be present.
  Schema s;
  s.type = "object";
  s.properties = std::move(properties);
  s.required = std::move(required);
  return s;
}

namespace {
Schema Scalar(const char* type, std::string description) {
  Schema s;
  s.type = type;
  s.description = std::move(description);
  return s;
}
}  // namespace

Schema String(std::string d) { return Scalar("string", std::move(d)); }
Schema Integer(std::string d) { return Scalar("integer", std::move(d)); }
Schema Number(std::string d) { return Scalar("number", std::move(d)); }
Schema Boolean(std::string d) { return Scalar("boolean", std::move(d)); }
Schema Array(Schema items, std::string d) {
  Schema s = Scalar("array", std::move(d));
  // Held by pointer because a type cannot contain itself by value; a null `items` means the
  // elements go unchecked.
  s.items = std::make_shared<Schema>(std::move(items));
  return s;
}

// Compiles this node's pattern, then those of its members and elements, and stops at the first
// invalid one. Nodes already compiled are skipped, so calling it again is cheap.
Status Schema::Compile() {
  if (!pattern.empty() && !compiled) {
    RE2::Options opt;
    // RE2 would otherwise log the parse error itself; here it travels in the returned status.
    opt.set_log_errors(false);
    // The group makes the anchors cover the whole pattern: without it, a|b would become ^a|b$,
    // where each anchor binds to one branch only.
    auto re = std::make_shared<RE2>("^(?:" + pattern + ")$", opt);
    if (!re->ok()) {
      return Fail(Errorf(500, "参数格式的正则表达式无效：{}：{}", pattern, re->error()));
    }
    compiled = std::move(re);
  }
  for (auto& [name, p] : properties) {
    if (auto st = p.Compile(); !st) return st;
  }
  if (items) {
    if (auto st = items->Compile(); !st) return st;
  }
  return Ok();
}

// Shortest fixed notation that reads back as the same double, so a limit of 65535.0 appears in
// messages as 65535 and never with an exponent unless the buffer were too small.
std::string PlainDecimal(double v) {
  char buf[512];  // fixed notation of the largest double has 309 digits
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", v);
  std::string s(buf, r.ptr);
  // Negative zero would otherwise show its sign.
  if (s == "-0") s = "0";
  return s;
}

namespace {

// A number's JSON text as the usual encoders write a float: plain within [1e-6, 1e21),
// otherwise with an exponent.
std::string FloatLiteral(double v) {
  double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) return PlainDecimal(v);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // 1e-07 is written 1e-7
  size_t n = s.size();
  // to_chars pads exponents to two digits: in "1e-07" the last four characters are "e-07", and
  // dropping the zero gives "1e-7". "1e-10" has no zero there and stays. Positive exponents start
  // at 21 here, so they need no trimming.
  if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  return s;
}

// The non-empty form ends in a space that separates the name from the words after it: "参数 port "
// plus "应为整数". For the root, with its empty path, no space is wanted.
std::string NameOf(const std::string& path) {
  return path.empty() ? std::string("参数") : "参数 " + path + " ";
}

// Builds dotted paths: "a" and "b" give "a.b", and a member of the root stands alone.
std::string Child(const std::string& path, const std::string& member) {
  return path.empty() ? member : path + "." + member;
}

const char* TypeName(const std::string& type) {
  if (type == "object") return "对象";
  if (type == "string") return "字符串";
  if (type == "integer") return "整数";
  if (type == "number") return "数字";
  if (type == "boolean") return "布尔值";
  if (type == "array") return "数组";
  return "";
}

Status Bad(std::string m) { return Fail(Error(400, std::move(m))); }

Status WrongType(const std::string& path, const std::string& type) {
  return Bad(fmt::format("{}应为{}", NameOf(path), TypeName(type)));
}

// A refusal in the words the value's schema has for it, when it has its own.
Status Said(const Schema& s, Status st) { return s.refusal.empty() ? st : Bad(s.refusal); }

// Works on the literal as written and must consume all of it, so 80 passes while 80.0 and 8e1 do
// not, though they are equal in value. Overflow of 64 bits also fails.
bool ReadsAsInt64(const std::string& lit) {
  int64_t v;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), v, 10);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size();
}

// A literal too large for a double, such as 1e999, fails here and is reported as a wrong type.
bool ReadsAsDouble(const std::string& lit, double* out) {
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  return r.ec == std::errc() && r.ptr == lit.data() + lit.size() && std::isfinite(*out);
}

}  // namespace

size_t CountChars(std::string_view s) {
  size_t count = 0;
  // Advances by what CharLenAt returns, so length limits count those steps and not bytes; the loop
  // needs that result to be at least 1.
  for (size_t i = 0; i < s.size(); i += CharLenAt(s, i)) ++count;
  return count;
}

Status Schema::Validate(const std::string& path, const Value& value,
                        const std::vector<std::string>* exempt) const {
  // Both limits are inclusive: with Range(1, 65535), 65535 passes and 65536 fails. When both are
  // set the sentence gives the whole range, whichever side was missed.
  auto bounds = [&](double v) -> Status {
    bool below = minimum && v < *minimum;
    bool above = maximum && v > *maximum;
    if (!below && !above) return Ok();
    if (minimum && maximum) {
      return Bad(fmt::format("{}应在 {} 到 {} 之间", NameOf(path), PlainDecimal(*minimum),
                             PlainDecimal(*maximum)));
    }
    if (maximum) return Bad(fmt::format("{}不能大于 {}", NameOf(path), PlainDecimal(*maximum)));
    // Reached only with a minimum set: the value broke a limit and there is no maximum.
    return Bad(fmt::format("{}不能小于 {}", NameOf(path), PlainDecimal(*minimum)));
  };

  if (type == "object") {
    if (!value.is_object()) return WrongType(path, type);
    for (const auto& name : required) {
      // Waives presence only; an exempt member that is there is still validated below. The list is
      // not handed to nested calls, so it covers this object's own names.
      if (exempt && std::find(exempt->begin(), exempt->end(), name) != exempt->end()) continue;
      const Value* m = value.Find(name);
      // A null member counts as absent: an error when required, and skipped in the loop below when
      // optional.
      if (!m || m->is_null()) return Bad("缺少参数 " + Child(path, name));
    }
    // Goes by the schema and not by the value, so members the schema does not know are let through
    // unchecked.
    for (const auto& [name, sub] : properties) {  // byte order of the names
      const Value* m = value.Find(name);
      if (!m || m->is_null()) continue;
      if (auto st = sub.Validate(Child(path, name), *m); !st) return Said(sub, std::move(st));
    }
    return Ok();
  }
  if (type == "array") {
    if (!value.is_array()) return WrongType(path, type);
    const auto& elems = value.array();
    if (max_items && static_cast<int64_t>(elems.size()) > *max_items) {
      return Bad(fmt::format("{}最多 {} 项", NameOf(path), *max_items));
    }
    if (items) {
      for (size_t i = 0; i < elems.size(); ++i) {
        // Extends the path with an index from 0, so the second element of ports is named ports[1].
        std::string p = fmt::format("{}[{}]", path, i);
        // Unlike an object's member, a null element cannot be treated as left out, so it is
        // refused.
        if (elems[i].is_null()) return Bad(fmt::format("{}不能为 null", NameOf(p)));
        if (auto st = items->Validate(p, elems[i]); !st) return Said(*items, std::move(st));
      }
    }
    return Ok();
  }
  if (type == "boolean") {
    if (!value.is_bool()) return WrongType(path, type);
    return Ok();
  }
  if (type == "integer") {
    double v;
    // The first reading demands an integer literal within 64 bits; the second fills v for the
    // limits, which are doubles.
    if (!value.is_number() || !ReadsAsInt64(value.text()) || !ReadsAsDouble(value.text(), &v)) {
      return WrongType(path, type);
    }
    return bounds(v);
  }
  if (type == "number") {
    double v;
    if (!value.is_number() || !ReadsAsDouble(value.text(), &v)) return WrongType(path, type);
    return bounds(v);
  }
  if (type == "string") {
    if (!value.is_string()) return WrongType(path, type);
    const std::string& s = value.text();
    if (min_length || max_length) {
      int64_t n = static_cast<int64_t>(CountChars(s));
      if ((min_length && n < *min_length) || (max_length && n > *max_length)) {
        if (!max_length) return Bad(fmt::format("{}至少 {} 个字", NameOf(path), *min_length));
        // A minimum of 0 tells the reader nothing, so Len(0, 5) says 最多 5 个字 while Len(2, 5) says
        // 应为 2 到 5 个字.
        if (min_length && *min_length > 0) {
          return Bad(fmt::format("{}应为 {} 到 {} 个字", NameOf(path), *min_length, *max_length));
        }
        return Bad(fmt::format("{}最多 {} 个字", NameOf(path), *max_length));
      }
    }
    if (!enum_values.empty() &&
        std::find(enum_values.begin(), enum_values.end(), s) == enum_values.end()) {
      // An empty option (the argument may be left empty) reads as nothing in a list.
      std::vector<std::string> shown;
      for (const auto& v : enum_values) {
        if (!v.empty()) shown.push_back(v);
      }
      // The empty string was the only option, so the list would have nothing to show.
      if (shown.empty()) return Bad(NameOf(path) + "只能留空");
      return Bad(fmt::format("{}只能是 {} 之一", NameOf(path), fmt::join(shown, "、")));
    }
    // Checked last, after length and options, so those more telling messages come first.
    if (compiled && !RE2::FullMatch(s, *compiled)) return Bad(NameOf(path) + "格式不对");
    return Ok();
  }
  // A type that matches none of the branches accepts any value.
  return Ok();
}

// Appends to `out` so that nested schemas build one string. The key order is fixed and members
// come in the map's byte order, so equal schemas give equal text. Empty or unset parts are left
// out, and the custom refusal is not written.
void Schema::WriteJson(std::string& out) const {
  // Can begin with a comma because "type" is always written first.
  auto key = [&](const char* k) {
    out += ",\"";
    out += k;
    out += "\":";
  };
  out += "{\"type\":";
  EncodeString(out, type);
  if (!description.empty()) {
    key("description");
    EncodeString(out, description);
  }
  if (!properties.empty()) {
    key("properties");
    out += '{';
    bool first = true;
    for (const auto& [n, p] : properties) {
      if (!first) out += ',';
      first = false;
      EncodeString(out, n);
      out += ':';
      p.WriteJson(out);
    }
    out += '}';
  }
  auto list = [&](const char* k, const std::vector<std::string>& v) {
    if (v.empty()) return;
    key(k);
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      EncodeString(out, v[i]);
    }
    out += ']';
  };
  list("required", required);
  if (items) {
    key("items");
    items->WriteJson(out);
  }
  list("enum", enum_values);
  // The comma operator keeps both the key and its value under the `if`. Integer().Range(1, 65535)
  // ends up as {"type":"integer","minimum":1,"maximum":65535}.
  if (minimum) key("minimum"), out += FloatLiteral(*minimum);
  if (maximum) key("maximum"), out += FloatLiteral(*maximum);
  if (min_length) key("minLength"), out += std::to_string(*min_length);
  if (max_length) key("maxLength"), out += std::to_string(*max_length);
  if (max_items) key("maxItems"), out += std::to_string(*max_items);
  if (!pattern.empty()) {
    key("pattern");
    // Writes the pattern as given to Match, without the anchors Compile adds.
    EncodeString(out, pattern);
  }
  out += '}';
}

std::string Schema::ToJson() const {
  std::string out;
  WriteJson(out);
  return out;
}

}  // namespace qv::ops
