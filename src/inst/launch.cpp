#include "inst/launch.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "app/trust.h"
#include "base/ascii.h"
#include "inst/fileio.h"
#include "mcsrc/registry.h"
#include "modinfo/jarfacts.h"
#include "procutil/jvmopts.h"
#include "zipguard/zipguard.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWinArgs = "win_args.txt";
constexpr std::string_view kUnixArgs = "unix_args.txt";

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back one at a time as themselves
// (so they are copied through unchanged).
struct Cp {
  char32_t c;
  size_t len;
  bool valid;
};

Cp NextCp(std::string_view s, size_t i) {
  unsigned char c = s[i];
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {c, 1, false};
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return {c, 1, false};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, static_cast<size_t>(n), true};
}

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text with every control character made a blank.
std::string NoControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Cp cp = NextCp(s, i);
    if (cp.valid && IsControl(cp.c)) {
      out += ' ';
    } else {
      out.append(s.substr(i, cp.len));
    }
    i += cp.len;
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Cp cp = NextCp(s, i);
    if (cp.valid && IsControl(cp.c)) return true;
    i += cp.len;
  }
  return false;
}

// The argument file of an "args:" target in the form each platform's launcher reads: Forge
// and NeoForge installers write win_args.txt (";" class path) and unix_args.txt (":") side by
// side, so a server moved between machines keeps working with either name in its settings.
std::string ArgsFileFor(std::string_view rel, bool windows, const fs::path& dir) {
  std::string r(rel);
  for (auto& c : r) {
    if (c == '\\') c = '/';
  }
  size_t slash = r.rfind('/');
  std::string base = slash == std::string::npos ? r : r.substr(slash + 1);
  std::string head = slash == std::string::npos ? "" : r.substr(0, slash + 1);
  if (windows) {
    if (base == kUnixArgs) r = head + std::string(kWinArgs);
    for (auto& c : r) {
      if (c == '/') c = '\\';
    }
    return r;
  }
  if (base == kWinArgs) {
    std::string twin = head + std::string(kUnixArgs);
    std::error_code ec;
    if (dir.empty() || fs::exists(dir / twin, ec)) r = twin;
  }
  return r;
}

std::vector<std::string> Args(const Settings& s, bool windows, const fs::path& dir) {
  std::vector<std::string> a;
  a.push_back(fmt::format("-Xms{}M", s.xms_mb));
  a.push_back(fmt::format("-Xmx{}M", s.xmx_mb));
  a.push_back("-Dfile.encoding=UTF-8");
  if (s.console_encoding != "gbk") {
    a.push_back("-Dstdout.encoding=UTF-8");
    a.push_back("-Dstderr.encoding=UTF-8");
  }
  for (auto& e : s.extra_jvm) a.push_back(e);
  std::string_view t = s.launch_target;
  if (t.starts_with("args:")) {
    a.push_back("@" + ArgsFileFor(t.substr(5), windows, dir));
    a.push_back("nogui");
  } else if (t.starts_with("jar:")) {
    a.push_back("-jar");
    a.push_back(std::string(t.substr(4)));
    a.push_back("nogui");
  }
  return a;
}

std::string KeyOf(std::string_view arg) {
  size_t eq = arg.find('=');
  return std::string(eq == std::string_view::npos ? arg : arg.substr(0, eq));
}

}  // namespace

Result<platform::OwnedFd> PinLaunchFile(const Settings& s, const fs::path& dir,
                                        std::vector<std::string>& args, std::string_view outcome) {
  std::string_view t = s.launch_target;
  const bool jar = t.starts_with("jar:");
  // Both targets end the line with the file and "nogui" (Args).
  if ((!jar && !t.starts_with("args:")) || args.size() < 2) return platform::OwnedFd();
  std::string& arg = args[args.size() - 2];
  std::string_view name = jar ? std::string_view(arg) : std::string_view(arg).substr(1);
  const fs::path file = dir / fs::path(name);
  // One that is missing is refused too: left to the JVM, it could be put there after the check.
  auto fd = app::OpenRunnable(jar ? "这台服务器的服务端 jar" : "这台服务器的启动参数文件", file,
                              outcome);
  if (!fd) return Fail(fd.error());
  const std::string held = platform::InheritedPath(fd->Get());
  if (jar) {
    // Read through the descriptor: what is at the path now may be another file already.
    auto zip = zipguard::OpenFd(fd->Get(), name);
    if (zip) {
      if (auto mf = (*zip)->Open("META-INF/MANIFEST.MF")) {
        auto text = (*mf)->ReadAll(1 << 20);
        if (text && !modinfo::ParseManifest(*text)["Class-Path"].empty()) return platform::OwnedFd();
      }
    }
  }
  arg = jar ? held : "@" + held;
  return fd;
}

std::vector<std::string> LaunchArgs(const Settings& s, const fs::path& dir) {
  return Args(s, false, dir);
}

std::vector<std::string> WindowsLaunchArgs(const Settings& s) { return Args(s, true, {}); }

char32_t BatNoControl(char32_t c) { return IsControl(c) ? U' ' : c; }

std::string BatEscapeTitle(std::string_view text) {
  std::string s = NoControl(text);
  std::string out;
  for (char c : s) {
    switch (c) {
      case '%': out += "%%"; break;
      case '^': out += "^^"; break;
      case '&': case '|': case '<': case '>': case '(': case ')':
        out += '^';
        out += c;
        break;
      default: out += c;
    }
  }
  return out;
}

std::string BatQuoteArg(std::string_view arg) {
  std::string s = NoControl(arg);
  std::string out = "\"";
  size_t pending = 0;
  for (char c : s) {
    if (c == '\\') {
      pending++;
      continue;
    }
    if (c == '"') {
      out.append(pending * 2, '\\');
      out += "\"\"";
    } else if (c == '%') {
      out.append(pending, '\\');
      out += "%%";
    } else {
      out.append(pending, '\\');
      out += c;
    }
    pending = 0;
  }
  out.append(pending * 2, '\\');
  out += '"';
  return out;
}

std::string ShQuoteArg(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string RunBatText(const Settings& s) {
  std::string out;
  out += "@echo off\r\n";
  out += "setlocal DisableDelayedExpansion\r\n";
  out += "chcp 65001 >nul\r\n";
  out += "title " + BatEscapeTitle(s.name) + " - Quarvane\r\n";
  out += "cd /d \"%~dp0\"\r\n";
  out += BatQuoteArg(s.java_path);
  for (auto& a : WindowsLaunchArgs(s)) out += " " + BatQuoteArg(a);
  out += "\r\n";
  out += "pause\r\n";
  return out;
}

std::string RunShText(const Settings& s, const fs::path& dir) {
  std::string out;
  out += "#!/bin/sh\n";
  out += "# " + NoControl(s.name) + " - Quarvane\n";
  out += "cd \"$(dirname \"$0\")\" || exit 1\n";
  out += "exec " + ShQuoteArg(s.java_path);
  for (auto& a : LaunchArgs(s, dir)) out += " " + ShQuoteArg(a);
  out += "\n";
  return out;
}

std::string UserJvmArgsText(const Settings& s) {
  return fmt::format("# Quarvane 生成\n-Xms{}M\n-Xmx{}M\n", s.xms_mb, s.xmx_mb);
}

Status WriteRunBat(const Settings& s, const fs::path& dir) {
  if (std::string_view(s.launch_target).starts_with("args:")) {
    (void)WriteServerFile(dir, "user_jvm_args.txt", UserJvmArgsText(s), 0644);
  }
  if (auto st = WriteServerFile(dir, "run.bat", RunBatText(s), 0644); !st) return st;
  return WriteServerFile(dir, "run.sh", RunShText(s, dir), 0755);
}

bool DangerousJvmArg(std::string_view arg) {
  std::string t = Lower(arg);
  // An argument file or a flags file can carry any option, the dangerous ones included.
  if (t.starts_with("@")) return true;
  for (std::string_view bad : {"-xx:onoutofmemoryerror", "-xx:onerror", "-javaagent", "-agentlib",
                               "-agentpath", "-xrun", "-xx:flags=", "-xx:vmoptionsfile"}) {
    if (t.find(bad) != std::string::npos) return true;
  }
  return false;
}

Status ValidateJVMArgs(const std::vector<std::string>& next, const std::vector<std::string>& current,
                       bool from_host) {
  std::set<std::string_view> have(current.begin(), current.end());
  for (auto& a : next) {
    if (have.count(a)) continue;
    if (HasControl(a)) return Fail(BadRequest("JVM 参数里不能有换行、制表符这类控制字符"));
    if (a.find('"') != std::string::npos) return Fail(BadRequest("JVM 参数里不能有双引号"));
    if (!from_host && !procutil::JvmOptionSafeForRemote(a)) {
      return Fail(Error(403, "会运行命令或加载代理的 JVM 参数只能在本机设置"));
    }
  }
  return Ok();
}

bool IsLog4jFlag(std::string_view arg) {
  return arg == kLog4jNoLookups || arg == kLog4jConf112 || arg == kLog4jConf17;
}

std::vector<std::string> WithJVMFlags(const std::vector<std::string>& user,
                                      const std::vector<std::string>& managed) {
  std::set<std::string> managed_keys;
  for (auto& m : managed) managed_keys.insert(KeyOf(m));
  std::set<std::string> kept;
  std::vector<std::string> out;
  for (auto& a : user) {
    if (!managed_keys.count(KeyOf(a))) {
      out.push_back(a);
      continue;
    }
    bool is_managed = std::find(managed.begin(), managed.end(), a) != managed.end();
    if (is_managed && !kept.count(a)) {
      kept.insert(a);
      out.push_back(a);
    }
  }
  for (auto& m : managed) {
    if (!kept.count(m)) {
      kept.insert(m);
      out.push_back(m);
    }
  }
  return out;
}

std::optional<std::pair<bool, std::string>> Log4jPlanCached(const std::string& mc) {
  static const struct {
    const char* from;
    bool flag;
    const char* file;
  } kRows[] = {{"1.18.1", false, ""}, {"1.17", true, ""}, {"1.12", true, "log4j2_112-116.xml"},
               {"1.7", true, "log4j2_17-111.xml"}};
  for (auto& r : kRows) {
    auto d = mcsrc::NewerOrEqualCached(mc, r.from);
    if (!d.decided) return std::nullopt;
    if (d.newer_or_equal) return std::make_pair(r.flag, std::string(r.file));
  }
  return std::make_pair(false, std::string());
}

std::vector<std::string> Log4jFlags(const Settings& s, const fs::path& dir,
                                    const std::optional<std::pair<bool, std::string>>& plan,
                                    bool proxy) {
  if (proxy) return {};
  std::vector<std::string> flags;
  if (plan) {
    if (plan->first) flags.emplace_back(kLog4jNoLookups);
    if (!plan->second.empty()) flags.push_back("-Dlog4j.configurationFile=" + plan->second);
  } else {
    for (auto& e : s.extra_jvm) {
      if (IsLog4jFlag(e)) flags.push_back(e);
    }
  }
  std::vector<std::string> out;
  constexpr std::string_view kConf = "-Dlog4j.configurationFile=";
  for (auto& f : flags) {
    if (std::string_view(f).starts_with(kConf)) {
      std::error_code ec;
      if (!fs::exists(dir / f.substr(kConf.size()), ec)) continue;
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace qv::inst
