// The one error value of the program: a user-facing Chinese message, an HTTP-like status,
// an optional one-sentence hint, an optional machine code for callers that must tell errors
// apart, optional structured data for the web layer, and an optional wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/nlohmann.h"

namespace qv {

// Machine codes shared across packages. A package may define further codes of its own.
namespace code {
inline constexpr std::string_view kCanceled = "canceled";
inline constexpr std::string_view kDeadline = "deadline";
inline constexpr std::string_view kNotFound = "not_found";  // a missing file or object
inline constexpr std::string_view kNoSpace = "no_space";
inline constexpr std::string_view kIo = "io";
}  // namespace code

struct Error {
  std::string message;        // shown to the user as is
  int status = 500;           // 400 bad input, 404 unknown, 409 conflict, 500 internal, ...
  std::string hint;           // optional one-sentence advice
  std::string code;           // optional machine code (see qv::code)
  std::string command;        // optional shell line that mends what the message names, run as is
  nlohmann::json data;        // optional structured details (null when none)
  std::shared_ptr<const Error> cause;

  Error() = default;
  Error(int st, std::string msg) : message(std::move(msg)), status(st) {}

  const std::string& what() const { return message; }

  Error& WithHint(std::string h) & { hint = std::move(h); return *this; }
  Error&& WithHint(std::string h) && { hint = std::move(h); return std::move(*this); }
  Error& WithCode(std::string_view c) & { code = c; return *this; }
  Error&& WithCode(std::string_view c) && { code = c; return std::move(*this); }
  Error&& WithData(nlohmann::json d) && { data = std::move(d); return std::move(*this); }
  Error& WithCommand(std::string c) & { command = std::move(c); return *this; }
  Error&& WithCommand(std::string c) && { command = std::move(c); return std::move(*this); }

  // True when this error or any wrapped cause carries the code.
  bool Is(std::string_view c) const {
    for (const Error* e = this; e; e = e->cause.get()) {
      if (e->code == c) return true;
    }
    return false;
  }
  // The first error in the chain with the code, or nullptr.
  const Error* Find(std::string_view c) const {
    for (const Error* e = this; e; e = e->cause.get()) {
      if (e->code == c) return e;
    }
    return nullptr;
  }
};

// Error with a formatted message.
template <class... A>
Error Errorf(int status, fmt::format_string<A...> f, A&&... a) {
  return Error(status, fmt::format(f, std::forward<A>(a)...));
}

// Wraps a cause: the message is `prefix` followed by the cause's message (the "%w" of the
// message formats), the status and hint are the cause's unless given, the cause stays reachable.
inline Error Wrap(std::string prefix, Error cause, int status = 0) {
  Error e(status ? status : cause.status, prefix + cause.message);
  e.hint = cause.hint;
  e.command = cause.command;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Shorthands for the common statuses.
inline Error BadRequest(std::string m) { return Error(400, std::move(m)); }
inline Error NotFound(std::string m) { return Error(404, std::move(m)); }
inline Error Conflict(std::string m) { return Error(409, std::move(m)); }
inline Error Internal(std::string m) { return Error(500, std::move(m)); }
inline Error Canceled(std::string m = "已取消") {
  return Error(499, std::move(m)).WithCode(code::kCanceled);
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline Status Ok() { return {}; }

}  // namespace qv
