/*
 * Turns start at sign-in on and off by writing or deleting one desktop entry in the user's
 * autostart folder, and deletes a second entry under an older name. Set builds the file through
 * Command, ExecLine and EntryText. Enabled parses the file afresh at each call, so the state lives
 * on disk alone and nothing here caches it. Both removals go through RemoveEntry and differ only
 * in the path and the wording of the error.
 */
#include "autostart/autostart.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "atomicfile/atomicfile.h"
#include "atomicfile/nofollow.h"
#include "base/log.h"
#include "base/syswords.h"
#include "platform/sysinfo.h"

namespace qv::autostart {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "quarvane.desktop";
constexpr std::string_view kLegacyName = "stavewick.desktop";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// An unset or empty HOME falls back to the password database entry of the real user, then to the
// root folder.
fs::path HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// Removes one entry file. Missing is success; anything else (a directory in its place, a
// folder that refuses the removal) is the caller's failure to report.
Status RemoveEntry(const fs::path& p, std::string_view what) {
  std::error_code ec;
  // Looks at the link itself and not at its target, so a dangling link counts as present and a
  // link to a folder is removed as a link.
  auto st = fs::symlink_status(p, ec);
  if (ec || st.type() == fs::file_type::not_found) {
    // A missing path may come with an error code set. The not_a_directory case means a parent in
    // the path is a file, so no entry can exist below it.
    if (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      return Ok();
    }
    return Fail(Errorf(500, "{}「{}」失败：{}", what, p.string(), SystemWords(ec)));
  }
  if (st.type() == fs::file_type::directory) {
    // remove() would take an empty directory away; an entry that is a directory is not ours.
    return Fail(Errorf(500, "{}「{}」失败：那里是一个文件夹，不是自启动项", what, p.string()));
  }
  // If the file vanishes after the check above, remove returns false without an error, which still
  // counts as success.
  if (!fs::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Errorf(500, "{}「{}」失败：{}", what, p.string(), SystemWords(ec)));
  }
  return Ok();
}

}  // namespace

fs::path AutostartDir() {
  const char* x = std::getenv("XDG_CONFIG_HOME");
  fs::path base = (x && *x && fs::path(x).is_absolute()) ? fs::path(x) : HomeDir() / ".config";
  return base / "autostart";
}

fs::path EntryPath() { return AutostartDir() / kEntryName; }
fs::path LegacyEntryPath() { return AutostartDir() / kLegacyName; }

bool Enabled() {
  // The entry is the program's own: a pipe at its name must not hold the page's answer.
  auto read = atomicfile::ReadRegular(EntryPath(), 1 << 20);
  if (!read) return false;
  std::istringstream in(std::move(*read));
  std::string line;
  bool in_group = false;
  bool has_exec = false, hidden = false;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      // Any other header ends the group, so an Exec key in a later group does not count.
      in_group = l == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(l.substr(0, eq));
    std::string_view val = Trim(l.substr(eq + 1));
    // The last of several equal keys decides: "Exec=/x" followed by "Exec=" leaves has_exec false.
    if (key == "Exec") has_exec = !val.empty();
    if (key == "Hidden") hidden = val == "true";
  }
  return has_exec && !hidden;
}

std::string ExecLine(const fs::path& exe) {
  // Quoting of the Exec key first, then the string escapes every value gets in the file.
  std::string quoted = "\"";
  for (char c : exe.string()) {
    // A dollar sign shows both passes: "/x/$a" becomes "/x/\$a" here, and the second loop doubles
    // the backslash to give "/x/\\$a". A backslash in the path therefore ends up as four.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A percent sign starts a field code in an Exec value, so a literal one is written twice.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" -minimized";
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The value goes in verbatim, so it must already be escaped by ExecLine; a raw line feed in it
// would start a new line of the entry.
std::string EntryText(std::string_view exec) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Quarvane\n"
      "Comment=登录后在托盘中启动 Quarvane\n"
      "Exec={}\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
}

Result<std::string> Command() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  return ExecLine(*exe);
}

Status Set(bool on) {
  fs::path entry = EntryPath();
  if (!on) return RemoveEntry(entry, "删除开机自启项");
  // Resolved before the disk is touched, so a failure here leaves the folder and any earlier entry
  // as they were.
  auto exec = Command();
  if (!exec) return Fail(exec.error());
  std::error_code ec;
  fs::create_directories(entry.parent_path(), ec);
  if (ec) {
    return Fail(Errorf(500, "创建自启动文件夹「{}」失败：{}", entry.parent_path().string(),
                       SystemWords(ec)));
  }
  return atomicfile::Write(entry, EntryText(*exec), 0644);
}

Status RemoveLegacy() { return RemoveEntry(LegacyEntryPath(), "删除旧版自启项"); }

void RemoveLegacyAtStart() {
  if (auto st = RemoveLegacy(); !st) {
    log::Line("删除旧版（Stavewick）开机自启项失败:" + st.error().message);
  }
}

}  // namespace qv::autostart
