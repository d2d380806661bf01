// Helpers every test shares: a temporary folder removed afterwards, whole-file reads and writes,
// and waiting for a condition with a deadline instead of sleeping.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace qv::testsupport {

// Arguments or an environment for a child process, made before the fork: between fork and exec
// a child of a many-threaded test may not allocate (a lock another thread held at the fork,
// the allocator's among them, stays held in the child).
class ExecStrings {
 public:
  ExecStrings() = default;
  explicit ExecStrings(std::vector<std::string> items) : items_(std::move(items)) {}
  // This process's environment with `changes` applied; an empty value removes the variable.
  static ExecStrings Environment(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) vars[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
      if (v.empty())
        vars.erase(k);
      else
        vars[k] = v;
    }
    std::vector<std::string> items;
    for (const auto& [k, v] : vars) items.push_back(k + "=" + v);
    return ExecStrings(std::move(items));
  }
  // The null-terminated array for exec; valid while this object lives unchanged.
  char* const* Array() {
    ptrs_.clear();
    for (auto& i : items_) ptrs_.push_back(i.data());
    ptrs_.push_back(nullptr);
    return ptrs_.data();
  }

 private:
  std::vector<std::string> items_;
  std::vector<char*> ptrs_;
};

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "qv_test") {
    std::random_device rd;
    std::ostringstream name;
    name << prefix << '_' << ::getpid() << '_' << std::hex << rd() << rd();
    path_ = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Tests leave read-only folders behind at times; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ec2;
      if (it->is_directory(ec2) && !it->is_symlink(ec2))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec2);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// The whole file as bytes; empty when it cannot be read.
// The names in folder `dir`, sorted; a folder that cannot be listed fails the test by throwing.
inline std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes bytes to a file, creating its folder; returns the path.
inline std::filesystem::path WriteFile(const std::filesystem::path& p, std::string_view data) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return p;
}

// Polls `cond` until it holds or the limit passes; the limits are generous because tests run on
// loaded machines. True when the condition held.
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

// Gone, or only a zombie waiting for a reaper (a killed program can no longer reap its
// children).
inline bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace qv::testsupport
