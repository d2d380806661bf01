// The program's own settings, the arguments of "app.config.set" (PUT /api/config), declared
// once: each with its argument schema, the keys of config.json it is kept under and who may
// change it. A session from another device of the LAN changes only the settings marked for it;
// any other it may send back as it is now (the page sends what it shows), and is refused with
// that setting's sentence for anything else. The operation's schema, its check of such callers
// and the list the page is given all come from here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/config.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "ops/schema.h"

namespace qv::catalog {

// What the settings are now, to tell a change from a value sent back.
struct SettingsNow {
  const app::Config& config;
  bool auto_start = false;
};

struct Setting {
  std::string key;  // the argument
  ops::Schema schema;
  bool lan = false;  // a LAN session may change it
  // The keys of config.json it writes; empty when it is kept elsewhere (the secret store, the
  // autostart entry).
  std::vector<std::string> stored;
  // For one only this computer changes: the sentence a LAN session is refused with, and whether
  // the value sent is what the setting holds now. Without `same` any value sent is a change: a
  // secret, which a LAN session cannot see and must not test guesses against.
  std::string refusal;
  std::function<bool(const nlohmann::json& sent, const SettingsNow& now)> same;
};

// Every setting, in the order of the operation's documentation.
const std::vector<Setting>& AppSettings();
// Keys of config.json that no setting writes: the program keeps them itself (folders it has
// seen, hosts the person trusted, the LAN password's hash, the tray hint).
const std::vector<std::string>& KeptByProgram();
// The settings a LAN session may change, for the page to offer it only those.
std::vector<std::string> LanSettings();
// The argument schema of "app.config.set".
ops::Schema AppSettingsSchema();
// Ok when a caller off this computer may send these arguments (an object); otherwise the
// refusal (403) of the first setting it may not change, or of a key no setting declares.
Status LanMayChange(const nlohmann::json& args, const SettingsNow& now);

}  // namespace qv::catalog
