// Glue between the manager and the port, backup and log4j modules: the manager's instances,
// locks, consoles and world guards handed to them as their small host interfaces, and the
// manager's internal port hooks.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "inst/backup.h"
#include "inst/log4jmigrate.h"
#include "inst/manager.h"
#include "inst/ports.h"

namespace qv::inst {

// The backup host of one registered server.
BackupHost MakeBackupHost(Manager& m, const std::shared_ptr<Instance>& inst);

// The migration host of one server.
Log4jHost MakeLog4jHost(Manager& m, const std::shared_ptr<Instance>& inst);

// The console note of a start, for the manager's start_note hook (called with proc_mu held,
// so it reads the settings without taking the lock). A non-empty note means the manager
// should also run MigrateLog4jOne(Context{}, MakeLog4jHost(m, inst), store) on a thread of
// its own.
std::string Log4jStartNoteLocked(Manager& m, const Instance& inst);

// The log4j migrations of a running program on threads this object owns: the pass over every
// server at start-up, and one per start of a server that still needs the switch (the
// migration's own guard keeps it to one per server at a time). Stop (or the destructor) cuts
// the downloads short and joins every thread.
class Log4jMigrations {
 public:
  explicit Log4jMigrations(Manager& m, Log4jStore store = {});
  ~Log4jMigrations();
  Log4jMigrations(const Log4jMigrations&) = delete;
  Log4jMigrations& operator=(const Log4jMigrations&) = delete;

  // Every registered server, one after the other, on a thread of its own.
  void StartAll();
  // For the manager's start_note hook (proc_mu held): the note, with the migration of that
  // server started in the background when the note is not empty.
  std::string StartNoteLocked(const std::shared_ptr<Instance>& inst);
  void Stop();

 private:
  void Spawn(std::function<void(std::stop_token)> fn);

  Manager& m_;
  Log4jStore store_;
  std::mutex mu_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Worker> workers_;
  bool stopped_ = false;
};

// Sets the manager's port_check and wait_port_free hooks.
void InstallPortHooks(Manager& m);

}  // namespace qv::inst
