// The stdio bridge (`quarvane -mcp`): for AI tools that start MCP servers as child processes.
// It reads one JSON-RPC message per line on standard input and forwards each to the "/mcp"
// endpoint of the copy of the program running from the same folder (found through its
// "runtime.json"), with the token read from the same secret store, and writes each answer as
// one line on standard output. Notes go to standard error, each once.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace qv::mcp {

struct BridgeOptions {
  std::filesystem::path dir;   // where runtime.json is (data/mcp)
  std::filesystem::path base;  // the program folder the running copy must come from
  int in = 0;                  // standard input
  std::FILE* out = stdout;
  std::FILE* err = stderr;  // may be null: notes are dropped
  std::function<Result<std::string>()> token;
  // Whether the process runs from an executable in that folder; empty: ProcessAlive.
  std::function<Status(long pid, const std::filesystem::path& folder)> alive;
  std::string version;
  int workers = 16;  // forwards in flight at once; more wait their turn
};

// Returns when the input ends (after at most 10 s of grace for forwards in progress).
Status Bridge(BridgeOptions opt);

// /proc/<pid> exists and is no zombie, and its executable lies directly in `folder`.
Status ProcessAlive(long pid, const std::filesystem::path& folder);

}  // namespace qv::mcp
