/*
 * Turns the argument vector into Options, starting from the defaults and letting each flag
 * override its field, so the last of repeated flags wins. Parsing stops at the first argument that
 * is not a flag and ignores the rest, while an unknown flag or a bad value fails the whole call.
 */
#include "base/cmdline.h"

#include <charconv>
#include <string_view>

namespace qv {
namespace {

bool ParseBool(std::string_view v, bool* out) {
  if (v == "true" || v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "True") {
    *out = true;
    return true;
  }
  if (v == "false" || v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

Result<Options> ParseCommandLine(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-" || arg == "--" || arg.empty() || arg[0] != '-') {
      break;  // the first non-flag ends the flags
    }
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    std::string_view name = arg, value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (name == "nogui" || name == "minimized" || name == "mcp") {
      // A bare switch means true and "-mcp=0" turns it off. Only the "=" form carries a value:
      // "-nogui false" sets nogui, then stops at "false".
      bool b = true;
      if (has_value && !ParseBool(value, &b)) {
        return Fail(BadRequest("参数 -" + std::string(name) + " 的值无效: " + std::string(value)));
      }
      (name == "nogui" ? o.nogui : name == "minimized" ? o.minimized : o.mcp) = b;
    } else if (name == "port") {
      if (!has_value) {
        if (i + 1 >= argc) return Fail(BadRequest("参数 -port 需要一个端口号"));
        value = argv[++i];
      }
      int p = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), p);
      // from_chars stops at the first character it can't use, so "80x" yields 80 and is refused
      // because ptr falls short of the end. Port 0 is accepted.
      if (ec != std::errc() || ptr != value.data() + value.size() || p < 0 || p > 65535) {
        return Fail(BadRequest("参数 -port 的值无效: " + std::string(value)));
      }
      o.port = p;
    } else {
      return Fail(BadRequest("未知参数: -" + std::string(name)));
    }
  }
  return o;
}

}  // namespace qv
