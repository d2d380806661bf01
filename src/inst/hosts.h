// Glue between the manager and the port, backup and log4j modules: the manager's instances,
// locks, consoles and world guards handed to them as their small host interfaces, and the
// manager's internal port hooks.
#pragma once

#include <memory>
#include <string>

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

// Sets the manager's port_check and wait_port_free hooks.
void InstallPortHooks(Manager& m);

}  // namespace qv::inst
