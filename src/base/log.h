// The process log: one line per notable failure or event, written to standard error and,
// once a file is set, to that file too. Lines carry a local timestamp.
#pragma once

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

namespace qv::log {

// Appends one line. Safe from any thread.
void Line(std::string_view text);

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... a) {
  Line(fmt::format(f, std::forward<A>(a)...));
}

// Also writes every later line to the file (appending). An empty path stops the file sink.
void SetFile(const std::filesystem::path& file);

// Silences standard error (tests that check their own output); the file sink is unaffected.
void SetQuiet(bool quiet);

}  // namespace qv::log
