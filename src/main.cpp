// The program's entry: parses the command line and starts the program.
#include <cstdio>
#include <string>
#include <string_view>

#include "app/datadir.h"
#include "base/cmdline.h"
#include "base/log.h"

int main(int argc, char** argv) {
  auto opts = qv::ParseCommandLine(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().message.c_str());
    return 2;
  }
  if (!opts->mcp) {
    if (auto st = qv::app::Init(); !st) {
      std::fprintf(stderr, "%s\n", ("初始化数据文件夹失败: " + st.error().message).c_str());
      return 1;
    }
  }
  return 0;
}
