/*
 * Opens a folder dialog as a child process and turns its exit into a path, an empty answer or an
 * error. PickFolder takes the one process-wide lock, tries zenity and, if that fails, kdialog;
 * both go through RunDialog, which checks the desktop and the program before starting it. The
 * codes on RunDialog's errors travel back to PickFolder, which picks the final answer from them.
 * The owner window is the other shared state and is read afresh for each dialog.
 */
#include "hostdlg/hostdlg.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/brackets.h"
#include "platform/process.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace qv::hostdlg {
namespace {

constexpr std::string_view kNoDesktopCode = "hostdlg.nodesktop";
constexpr std::string_view kNoProgramCode = "hostdlg.noprogram";

std::atomic<std::uint64_t> owner_window{0};
std::mutex dialog_mu;  // only ever tried, never waited for

std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// A folder name may end in blanks; only the dialog's line end is dropped.
std::string DropLineEnd(std::string s) {
  // The line feed goes first, so that "/a\r\n" loses both characters.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

bool HaveDesktop() {
  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as missing.
  return (d && *d) || (w && *w);
}

std::string StartFolder(const std::string& initial) {
  if (!initial.empty() && std::filesystem::path(initial).is_absolute()) return initial;
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

// Runs one dialog program. Exit 0: the printed folder (empty output counts as a cancel);
// exit 1: cancelled; anything else: an error with the program's own words.
Result<std::string> RunDialog(const PickOptions& opts, std::vector<std::string> args,
                              std::optional<std::vector<std::string>> env) {
  const std::string& prog = args[0];
  // Checked before the program, so a machine lacking both reports the missing desktop.
  if (!HaveDesktop()) {
    return Fail(
        Error(500, "没有图形桌面（DISPLAY 和 WAYLAND_DISPLAY 都没有设置）").WithCode(kNoDesktopCode));
  }
  if (!platform::LookPath(prog)) return Fail(Errorf(500, "找不到 {}", prog).WithCode(kNoProgramCode));
  platform::SpawnOptions so;
  so.args = std::move(args);
  so.env = std::move(env);
  so.pipe_stdin = false;
  auto run = platform::Run(so, opts.ctx, {}, 1 << 20);
  if (!run) return Fail(run.error());
  if (run->status.Ok()) return DropLineEnd(std::move(run->output));
  // A child ended by a signal must not pass for a cancel, so exit code 1 counts only without one.
  if (run->status.signal == 0 && run->status.code == 1) return std::string();
  std::string err = TrimSpace(run->error_output);
  return Fail(Errorf(500, "{} {}{}{}", prog, run->status.Describe(), err.empty() ? "" : "：", err));
}

Result<std::string> Native(const PickOptions& opts) {
  std::vector<std::string> args = {"zenity", "--file-selection", "--directory"};
  if (!opts.title.empty()) args.push_back("--title=" + opts.title);
  // A trailing slash makes zenity open the folder itself rather than select it in its parent.
  std::string start = StartFolder(opts.initial);
  args.push_back("--filename=" + (start.ends_with('/') ? start : start + "/"));
  if (auto w = Owner()) args.push_back(fmt::format("--attach={}", w));
  return RunDialog(opts, std::move(args), std::nullopt);
}

Result<std::string> Fallback(const PickOptions& opts) {
  // The child gets a copy of the environment; an inherited title is left out so that the name
  // appears once, with this dialog's value.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!std::string_view(*e).starts_with("QUARVANE_DLG_TITLE=")) env.emplace_back(*e);
  }
  env.push_back("QUARVANE_DLG_TITLE=" + opts.title);
  std::vector<std::string> args = {"kdialog", "--getexistingdirectory", StartFolder(opts.initial)};
  if (!opts.title.empty()) {
    args.push_back("--title");
    args.push_back(opts.title);
  }
  if (auto w = Owner()) {
    args.push_back("--attach");
    args.push_back(fmt::format("{}", w));
  }
  return RunDialog(opts, std::move(args), std::move(env));
}

}  // namespace

Error ErrBusy() {
  return Error(409, "选择文件夹的窗口已经开着了，先在那个窗口里选好，或者把它关掉")
      .WithCode(kBusyCode);
}

Error ErrOpen() {
  return Error(503, "选择文件夹的窗口没能打开（原因记在日志里），请直接填写文件夹的完整路径");
}

Error ErrNoDesktop() {
  return Error(503, "这台电脑没有图形桌面，打不开选择文件夹的窗口，请直接填写文件夹的完整路径");
}

Error ErrNoDialogProgram() {
  return Error(503, "没有装 zenity 或 kdialog，打不开选择文件夹的窗口，请直接填写文件夹的完整路径");
}

void SetOwner(std::uint64_t window) { owner_window.store(window); }
std::uint64_t Owner() { return owner_window.load(); }

Result<std::string> PickFolder(const PickOptions& opts) {
  // Held until the function returns, through the fallback as well, so no second dialog can slip in
  // between the two.
  std::unique_lock lock(dialog_mu, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(ErrBusy());

  auto native = Native(opts);
  // A cancel is a success with an empty path and ends here too; otherwise kdialog would open right
  // after the person closed zenity.
  if (native) return native;
  // An ended context also shows up as a failed dialog, so it is checked before the fallback opens
  // a new one.
  if (opts.ctx.Done()) return Fail(opts.ctx.Err().error());
  if (opts.log) {
    opts.log(fmt::format("选择文件夹：系统对话框打不开{}，改用 kdialog",
                         Bracketed(native.error().message)));
  }
  auto fallback = Fallback(opts);
  if (fallback) return fallback;
  if (opts.ctx.Done()) return Fail(opts.ctx.Err().error());
  if (opts.log) {
    opts.log(fmt::format("选择文件夹：kdialog 这条路也没走通：{}", fallback.error().message));
  }
  // Trying again cannot help here, so the answer names the cause and the way on.
  if (native.error().Is(kNoDesktopCode)) return Fail(ErrNoDesktop());
  // Both must be missing: with zenity absent but kdialog installed and failing, the answer is
  // ErrOpen.
  if (native.error().Is(kNoProgramCode) && fallback.error().Is(kNoProgramCode))
    return Fail(ErrNoDialogProgram());
  return Fail(ErrOpen());
}

Result<nlohmann::json> PickDir(const PickOptions& opts) {
  auto path = PickFolder(opts);
  if (!path) return Fail(path.error());
  return nlohmann::json{{"path", *path}};
}

}  // namespace qv::hostdlg
