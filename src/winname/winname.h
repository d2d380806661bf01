// Windows file-name rules. Servers, modpacks and backups move between machines, so names that
// come from outside (modpack file lists, archive entries, uploads, names typed by the user) must
// be creatable on Windows even though we run elsewhere; and two relative paths that Windows
// would take for the same file must be recognised as colliding.
#pragma once

#include <string>
#include <string_view>

namespace qv::winname {

// The name is a valid single Windows file or folder name.
bool OK(std::string_view name);

// Every element of a relative path with "/" separators is a valid name (so a leading, trailing
// or doubled "/" and any backslash make it invalid).
bool PathOK(std::string_view path);

// The name is one of the device names Windows reserves (CON, aux.txt, COM1 .log, LPT², ...).
bool Reserved(std::string_view name);

// The key under which two paths name the same file on Windows: "\" made "/", then upper-cased
// (Unicode simple upper case; a path that is not UTF-8 is read as GBK first).
std::string Fold(std::string_view path);

}  // namespace qv::winname
