// The host's folder dialog: lets the person at the host machine pick a folder, because the
// web page cannot browse the host's disks itself. The desktop's dialog is zenity; where it
// cannot be shown, kdialog is the fallback, and the title also reaches that fallback in the
// environment variable QUARVANE_DLG_TITLE. Both run as children from an argument list (no
// shell), found on PATH. One dialog at a time in the whole process: a second call while one is
// open fails at once with ErrBusy instead of queueing.
//
// Only callers on the host machine may open it; the operation layer checks that (the dialog
// would appear on the host's screen, not the remote caller's).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::hostdlg {

inline constexpr std::string_view kBusyCode = "hostdlg.busy";

// "选择文件夹的窗口已经开着了，…" with status 409 and kBusyCode.
Error ErrBusy();
// The dialogs could not be shown; each is status 503 and names the cause and the way on (typing
// the folder's full path), since trying again cannot help. ErrOpen: any other cause (the log
// lines carry it); ErrNoDesktop: no DISPLAY nor WAYLAND_DISPLAY; ErrNoDialogProgram: neither
// zenity nor kdialog is installed.
Error ErrOpen();
Error ErrNoDesktop();
Error ErrNoDialogProgram();

// The window the dialog belongs to (an X11 window id; 0 = none). The desktop shell sets it
// once its window exists.
void SetOwner(std::uint64_t window);
std::uint64_t Owner();

struct PickOptions {
  std::string title;    // the dialog's title; empty = the dialog's own
  std::string initial;  // an absolute folder to start in; empty (or not absolute) = home
  // Receives the two diagnostic lines when the dialogs fail; null = no logging.
  std::function<void(std::string_view line)> log;
  Context ctx;  // ends an open dialog (its child is killed) and the call with ctx's error
};

// The chosen folder, or "" when the person cancelled. ErrBusy while another dialog is open,
// ErrNoDesktop, ErrNoDialogProgram or ErrOpen when neither dialog could be shown (the log lines
// carry why), or the context's error.
Result<std::string> PickFolder(const PickOptions& opts);

// What the folder-pick route answers: {"path": folder} ("" when cancelled); errors are
// PickFolder's with their statuses (409 busy, 503 when no dialog can be shown).
Result<nlohmann::json> PickDir(const PickOptions& opts);

}  // namespace qv::hostdlg
