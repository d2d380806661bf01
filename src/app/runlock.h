// One program per data folder. Two copies on one folder would overwrite each other's settings
// and take each other's temporary files for leftovers, so the first holds a lock on
// "quarvane.lock" of the folder for as long as it lives (an flock: the kernel drops it when the
// process ends, however it ends, so a crash never leaves a lock behind), and a later start on
// the same folder hands over to it and ends.
//
// The handover goes through a local socket, "quarvane.sock" of the data folder: the running copy
// answers a caller of the same user with its start address and shows itself (its window, or its
// page in the browser). Nothing secret is kept on disk for this; the kernel tells who called.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"

namespace qv::app {

// The code of the error Init gives when another running program holds the data folder.
inline constexpr std::string_view kDataDirBusy = "data_dir_busy";

// Takes the lock of `dir` for this process, replacing a lock it held before (on any folder).
// True when taken; false when another process holds it; an error when no lock can be made there
// (a read-only folder): the caller goes on without one. A lock file of another user is refused
// with code kNotOwn (trust.h): the caller stops.
Result<bool> LockDataDir(const std::filesystem::path& dir);

// Answers later starts on the data folder. `address` is handed to each caller of this user;
// `show` runs (on the answering thread) once per caller that asks to be shown the program.
class HandoverPoint {
 public:
  HandoverPoint(const std::filesystem::path& dir, std::string address, std::function<void()> show);
  ~HandoverPoint();  // stops answering and removes the socket
  HandoverPoint(const HandoverPoint&) = delete;
  HandoverPoint& operator=(const HandoverPoint&) = delete;

  // Starts listening; an error (logged by the caller) leaves the program without handover.
  Status Start();

 private:
  void Serve(std::stop_token stop);

  std::filesystem::path dir_;
  std::string address_;
  std::function<void()> show_;
  int dir_fd_ = -1;
  int listen_fd_ = -1;
  std::jthread thread_;
};

// Asks the program running on `dir` for its start address, and to show itself unless `show` is
// false (a start that was to stay in the tray, such as the one at login, brings up no window). A
// copy still starting up gets until `wait` has passed to begin answering. A socket or a program
// of another user (the administrator aside) is refused with code kNotOwn (trust.h), before
// anything is asked or read.
Result<std::string> HandOver(const std::filesystem::path& dir, std::chrono::milliseconds wait,
                             bool show = true);

}  // namespace qv::app
