// Sealing of small secrets for the current user: what one user seals only that user can
// unseal, and a sealed blob copied to another machine or account is useless there. The key
// is random, made on first use and kept in the user's configuration folder
// ($XDG_CONFIG_HOME/quarvane, else ~/.config/quarvane), never beside the sealed data.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

// The file that holds the current user's sealing key.
std::filesystem::path SealKeyFile();

// Seals the bytes under the user's key; `entropy` must be given again to unseal. Makes the
// key file (mode 0600) when there is none yet.
Result<std::string> Protect(std::string_view plain, std::string_view entropy);

// Opens a blob made by Protect. A blob sealed under another key or damaged gives an error
// whose message is the system's reason (never the key or any plain bytes). Never makes a key.
Result<std::string> Unprotect(std::string_view blob, std::string_view entropy);

}  // namespace qv::platform
