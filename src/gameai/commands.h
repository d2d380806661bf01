// The console commands the in-game AI may run for the player who asked: ten fixed templates, a
// list of command names that are never run, and CheckCommand, which refuses a proposed command
// with one Chinese sentence or rewrites it into the exact line written to the console (printable
// ASCII only, the asker's own name filled in, never a target selector).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::gameai {

struct CmdCtx;

struct Template {
  std::string id, title, usage, limit;
  bool on_by_default = false;
  std::string does;
  std::vector<std::string> heads;
  std::function<Result<std::vector<std::string>>(const CmdCtx&, const std::string& head,
                                                 const std::vector<std::string>& args)>
      check;

  nlohmann::ordered_json ToJson() const;  // id, title, usage, limit, default
};

const std::vector<Template>& CommandTemplates();
const std::vector<std::string>& NeverRun();

// The line to write, or the refusal.
Result<std::string> CheckCommand(std::string_view command, const std::string& self,
                                 const std::vector<std::string>& online,
                                 const std::map<std::string, bool>& enabled);

}  // namespace qv::gameai

namespace qv::gameai {

// The run_command tool offered to the model: its description lists the enabled templates.
struct ToolSpec {
  std::string name, description, schema;
};
ToolSpec RunCommandTool(const std::map<std::string, bool>& enabled);
// locate and locatebiome take longer to answer.
bool SlowCmd(std::string_view line);
// The server's reply lines as the model sees them: no log heads, no chat or program lines, at
// most about 2000 bytes.
std::string OutputOf(const std::vector<std::string>& lines);

}  // namespace qv::gameai
