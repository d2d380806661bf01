// Start with the user's session: the program starts hidden in the tray ("-minimized") when the
// user signs in. On Linux this is one XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/quarvane.desktop (~/.config when the variable is unset, empty or
// not absolute), whose Exec line starts the running executable by its real path. The former
// edition's entry beside it is "stavewick.desktop"; start-up removes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::autostart {

// The autostart folder and the two entries in it.
std::filesystem::path AutostartDir();
std::filesystem::path EntryPath();
std::filesystem::path LegacyEntryPath();

// True when the entry exists, is readable, has a non-empty Exec line in its [Desktop Entry]
// group and is not marked Hidden=true (the desktop ignores hidden entries). Every error is
// "off". Where the Exec line points is not checked.
bool Enabled();

// On: writes the entry (atomically, mode 0644) for the running executable, replacing an
// earlier one, so switching on again after the program moved points it at the new place.
// Off: removes the entry; a missing entry (or folder) is success, any other failure is
// returned so that the caller does not report a switch that did not happen.
Status Set(bool on);

// Removes the former edition's entry; a missing one is success.
Status RemoveLegacy();
// RemoveLegacy for start-up: a failure is only logged.
void RemoveLegacyAtStart();

// The Exec value for the running executable: its path quoted, then " -minimized".
Result<std::string> Command();
// The Exec value for a given program path, quoted and escaped as the desktop-entry format
// wants it (as it stands in the file, string escapes included).
std::string ExecLine(const std::filesystem::path& exe);
// The whole entry for that Exec value.
std::string EntryText(std::string_view exec);

}  // namespace qv::autostart
