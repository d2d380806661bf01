// Quoting of text from outside where it is shown or handed on: inside a message, and as one word
// of a POSIX shell command.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv {

// A name from outside shown inside a message: in double quotes, with quotes and backslashes
// escaped and every control byte written as \xNN, so a name can never break the line or the quoting
// of the message that holds it.
inline std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One literal word for a POSIX shell, whatever the text holds: in single quotes, each single
// quote in it closed, escaped and reopened ('Bob'\''s srv').
inline std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace qv
