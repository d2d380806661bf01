// Runs the desktop window alone, on an address the test serves, so a test page can call the
// window's functions: the same window library and loader as the program, with fixed facts
// (boot id, running servers from PROBE_RUNNING). Prints "owner <id>" when the window's X11 id
// is known and "closed <0|1>" at the end; a line "quit" on standard input asks it to quit.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/window.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: window_probe ADDRESS [-minimized]\n");
    return 2;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  bool quit = false;
  std::jthread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
    }
    std::lock_guard lock(mu);
    quit = true;
    cv.notify_all();
  });
  input.detach();  // blocked in a read of standard input; the process ends with it

  qv::platform::WindowOptions w;
  w.address = argv[1];
  w.boot_id = "0123456789abcdef";
  w.minimized = argc > 2 && std::string(argv[2]) == "-minimized";
  const char* dir = std::getenv("PROBE_DATA");
  w.data_dir = dir ? dir : qv::platform::DefaultViewDataDir();
  w.minimize_to_tray = [] { return std::getenv("PROBE_TRAY") != nullptr; };
  w.running_servers = [] {
    const char* n = std::getenv("PROBE_RUNNING");
    return n ? std::atoi(n) : 0;
  };
  w.tray_hint_once = [](const std::function<bool()>& show) { return show(); };
  w.set_owner = [](std::uint64_t id) {
    std::printf("owner %llu\n", static_cast<unsigned long long>(id));
    std::fflush(stdout);
  };
  w.wait_quit = [&](std::stop_token stop) {
    std::unique_lock lock(mu);
    return cv.wait(lock, stop, [&] { return quit; });
  };
  bool ran = qv::platform::OpenWebView(w);
  std::printf("closed %d\n", ran ? 0 : 1);
  std::fflush(stdout);
  std::_Exit(ran ? 0 : 1);
}
