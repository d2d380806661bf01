/*
 * Copies the process's environment into strings, then keeps, in order, the entries whose name
 * matches nothing in a fixed table.
 */
#include "procutil/env.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace qv::procutil {

namespace {
constexpr std::array<std::string_view, 6> kRemoved = {
    "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JAVA_OPTS", "CLASSPATH", "JAVA_HOME", "JDK_JAVA_OPTIONS",
};

bool Removed(std::string_view entry) {
  // Without '=', find gives npos and the whole entry counts as the name.
  std::string_view name = entry.substr(0, entry.find('='));
  return std::ranges::any_of(kRemoved, [&](std::string_view r) {
    return r.size() == name.size() && std::ranges::equal(r, name, [](char a, char b) {
             // Only the entry's side is upper-cased, so kRemoved must hold upper-case names; the
             // cast keeps toupper defined for negative chars.
             return a == std::toupper(static_cast<unsigned char>(b));
           });
  });
}
}  // namespace

std::vector<std::string> CleanEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    if (!Removed(e)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> CleanEnv() {
  std::vector<std::string> env;
  // environ can itself be null, for example after clearenv.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return CleanEnv(env);
}

}  // namespace qv::procutil
