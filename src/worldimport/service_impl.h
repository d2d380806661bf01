// The records the service's source files share; not part of the package's interface.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "worldimport/service.h"

namespace qv::worldimport {

// A kept scan with its lifetime fields; every field but the scan itself is guarded by the
// service's lock.
struct Service::Held {
  std::unique_ptr<ScanResult> r;
  int pins = 0;
  bool dropped = false;
  std::string upload_key;
  SysTime expires{};
};

struct Service::Claim {
  std::string owner;
  std::shared_ptr<Plan> p;
  std::shared_ptr<Held> r;
  SysTime until{};
  bool used = false;
};

struct Service::Target2 {
  Target t;
  std::shared_ptr<inst::Instance> in;
};

std::string Lower(std::string s);
std::string ActiveKey(const std::filesystem::path& p);
// prefix + the cause's text + suffix, the cause attached.
Error WithSuffix(const std::string& prefix, Error cause, const std::string& suffix, int status = 0);
Result<std::unique_ptr<Source>> Reopen(const Context& ctx, const ScanResult& r);

}  // namespace qv::worldimport
