// The command line: -nogui, -minimized, -port N, -mcp; one leading hyphen, two accepted,
// "-port=N" and "-port N" both work.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

struct Options {
  bool nogui = false;     // serve without a window
  bool minimized = false; // start hidden (autostart)
  int port = 27333;       // preferred listening port
  bool mcp = false;       // run as the stdio MCP bridge and nothing else
};

Result<Options> ParseCommandLine(int argc, const char* const* argv);
inline Result<Options> ParseCommandLine(int argc, char** argv) {
  return ParseCommandLine(argc, const_cast<const char* const*>(argv));
}

}  // namespace qv
