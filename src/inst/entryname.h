// How a backup keeps the name of a world file exactly. A Linux name is any bytes but "/" and
// NUL; a ZIP name field is read by other tools as UTF-8 (or their code page), with "\" taken as a
// separator by some and names Windows refuses refused by others. A name every reader takes as it
// is goes into the name field alone. Any other (not UTF-8, a backslash or "%", a control
// character, a character or device name Windows refuses) goes byte for byte into an extra field
// of the program's own, which its restore reads back (other tools skip a field they do not
// know), and into the name field as it is when every tool reads it as text, else escaped: "%XX"
// for a byte that is not UTF-8, for "\" and for "%", so no escaped form names another file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::inst {

// The extra field's ID ("qv").
inline constexpr uint16_t kOwnNameField = 0x7671;

// A relative "/" path whose every element is a valid Windows name: read by every tool as it is.
bool PlainRelative(std::string_view p);

// A relative path of a file as Linux may name it: no leading "/", no empty, "." or ".." element,
// no NUL. What a restore writes when an archive gives the bytes of a name.
bool SafeRelative(std::string_view p);

// The name field and the extra field (header and data, empty when none is needed) for a file's
// path as it is on disk.
struct EntryName {
  std::string field;
  std::string extra;
};
EntryName NameForEntry(std::string_view path);

// The path an entry's own extra field data gives, when it is there, well formed and written for
// this very name field (a tool that renamed the entry leaves a field that no longer matches).
std::optional<std::string> OwnNameOf(std::string_view extra_data, std::string_view field);

}  // namespace qv::inst
