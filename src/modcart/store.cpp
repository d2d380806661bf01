// The cart document and its records. cart.json is only ever replaced as a whole file, flushed
// before the rename, and never written while a read of it failed: a damaged or locked document
// must not be overwritten by an empty cart and take the user's list with it.
#include <errno.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "atomicfile/aside.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/json.h"
#include "base/log.h"
#include "modcart/modcart.h"
#include "modcart/util.h"
#include "platform/fs.h"

namespace qv::modcart {

namespace {

// Names the folder the file really is in, as this computer writes paths.
Error LoadError(const fs::path& file, bool corrupt, std::string cause) {
  // Both wordings say that adding, removing and installing are blocked. They differ in the way
  // out: a corrupt document has to be mended or moved away, while an unreadable one may open on a
  // later try.
  std::string text =
      fmt::format("待装清单的存档 cart.json（在 {} 里）", file.parent_path().string()) +
      (corrupt ? "内容坏了，读不出清单里的东西。为了不丢掉清单和你从电脑添加的文件，"
                 "修好之前不能往清单里加、移除或安装："
               : "读不出来（可能被别的程序占着，或者没有读取权限）。为了不丢掉清单和"
                 "你从电脑添加的文件，读出来之前不能往清单里加、移除或安装：") +
      cause;
  Error e(503, std::move(text));
  e.code = std::string(kLoadErrCode);
  e.hint = corrupt
               ? "清单的存档 cart.json 内容坏了。用记事本修好它，或者改名挪走后从空清单开始"
               : "清单的存档 cart.json 读不出来，可能被别的程序占着。关掉占用它的程序后点「重试」";
  // The constructor reads this flag back to decide whether waiting and reading again can help.
  e.data = {{"corrupt", corrupt}};
  e.cause = std::make_shared<const Error>(Error(503, cause));
  return e;
}

// Absent, null and wrongly typed members all come back as an empty string, so a caller that must
// tell a wrong type apart has to run Want first.
std::string Str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member that is present must have the type the document gives it.
Status Want(const nlohmann::json& j, const char* k, bool (nlohmann::json::*is)() const noexcept,
            const char* what) {
  // Absent and null both pass, so a caller still has to cope with null before it converts the
  // value.
  auto it = j.find(k);
  if (it == j.end() || it->is_null() || ((*it).*is)()) return Ok();
  return Fail(Error(400, fmt::format("[json.exception.type_error] \"{}\" 应是{}", k, what)));
}

// One bad entry fails the whole load, since LoadLocked turns this error into a corrupt document
// instead of dropping the entry. {"title": 5} is refused, while {} passes and gives an Item whose
// fields are all empty.
Result<Item> ItemFrom(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error(400, "[json.exception.type_error] 清单项应是对象"));
  for (const char* k : {"projectId", "slug", "title", "icon", "kind", "license", "serverSide",
                        "clientSide", "addedAt"}) {
    if (auto st = Want(j, k, &nlohmann::json::is_string, "文本"); !st) return Fail(st.error());
  }
  // The values fill Item by position and are all strings, so the compiler would not notice two of
  // them swapped. Keep this order in step with the struct.
  return Item{Str(j, "projectId"),  Str(j, "slug"),       Str(j, "title"),
              Str(j, "icon"),       Str(j, "kind"),       Str(j, "license"),
              Str(j, "serverSide"), Str(j, "clientSide"), Str(j, "addedAt")};
}

// Follows the same rule as ItemFrom: a wrong type in a checked member refuses the document. The
// inst field is not read here; LoadLocked fills it from the map key.
Result<LocalFile> LocalFrom(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(Error(400, "[json.exception.type_error] 本地文件应是对象"));
  for (const char* k : {"sha1", "fileName", "title", "modId", "version", "loader", "addedAt"}) {
    if (auto st = Want(j, k, &nlohmann::json::is_string, "文本"); !st) return Fail(st.error());
  }
  // A whole number of either sign passes, while 1.5 or "12" is refused.
  if (auto st = Want(j, "size", &nlohmann::json::is_number_integer, "整数"); !st) {
    return Fail(st.error());
  }
  LocalFile f;
  f.sha1 = Str(j, "sha1");
  f.file_name = Str(j, "fileName");
  // The type is tested again because Want lets null through, and get would throw on it. The size
  // then keeps its default.
  if (auto it = j.find("size"); it != j.end() && it->is_number_integer())
    f.size = it->get<std::int64_t>();
  f.title = Str(j, "title");
  f.mod_id = Str(j, "modId");
  f.version = Str(j, "version");
  f.loader = Str(j, "loader");
  f.added_at = Str(j, "addedAt");
  // This member is not checked with Want: a value that is not text is ignored and does not block
  // the cart.
  if (auto it = j.find("unread"); it != j.end() && it->is_string())
    f.unread = it->get<std::string>();
  return f;
}

}  // namespace

// ---- JSON views ----

void to_json(ojson& j, const Item& v) {
  // Optional fields are left out when empty, and Str reads a missing member back as empty, so an
  // Item survives being written and loaded again. A new field has to be added both here and in
  // ItemFrom.
  j = ojson::object();
  j["projectId"] = v.project_id;
  j["slug"] = v.slug;
  j["title"] = v.title;
  if (!v.icon.empty()) j["icon"] = v.icon;
  j["kind"] = v.kind;
  if (!v.license.empty()) j["license"] = v.license;
  if (!v.server_side.empty()) j["serverSide"] = v.server_side;
  if (!v.client_side.empty()) j["clientSide"] = v.client_side;
  j["addedAt"] = v.added_at;
}

// The inst field is not written, because the list's key in "locals" already carries it and
// LoadLocked restores it from there.
void to_json(ojson& j, const LocalFile& v) {
  j = ojson::object();
  j["sha1"] = v.sha1;
  j["fileName"] = v.file_name;
  j["size"] = v.size;
  j["title"] = v.title;
  if (!v.mod_id.empty()) j["modId"] = v.mod_id;
  if (!v.version.empty()) j["version"] = v.version;
  j["loader"] = v.loader;
  j["addedAt"] = v.added_at;
  if (!v.unread.empty()) j["unread"] = v.unread;
}

// Add also puts this form into its error data when none of the requested projects could be added.
void to_json(ojson& j, const Skipped& v) {
  j = ojson::object();
  j["projectId"] = v.project_id;
  if (!v.title.empty()) j["title"] = v.title;
  j["reason"] = v.reason;
}

// ---- the service ----

Service::Service(fs::path dir, std::string api, Tuning tuning)
    : dir_(std::move(dir)), tuning_(std::move(tuning)) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  // Trailing slashes are gone by now, so an address that differs from kPublicAPI just by an added
  // slash still counts as official. An address made of slashes alone falls back to the public one.
  api_ = api.empty() ? std::string(kPublicAPI) : api;
  official_ = api_ == kPublicAPI;
  (void)LoadLocked();
  // Up to three further reads, each after a pause, for a file that may be held only briefly. A
  // corrupt document is not retried, since waiting does not mend it. The pauses hold up whoever
  // constructs the service.
  for (int i = 0; i < 3 && load_err_ && !load_err_->data.value("corrupt", false); ++i) {
    std::this_thread::sleep_for(tuning_.load_retry);
    (void)LoadLocked();
  }
  // Returning here skips SweepStaged: without a loaded document locals_ is empty and cannot tell
  // which staged files still belong to a cart.
  if (load_err_) {
    log::Printf("待装清单没读出来，读成之前不许保存、不清暂存的本地文件: {}", load_err_->message);
    return;
  }
  SweepStaged();
}

// Confirms a "not found" before LoadLocked accepts it as a cart that does not exist yet. Returns
// nothing when the file is truly absent, and otherwise an error saying why that cannot be
// concluded.
std::optional<Error> Service::ReallyMissing() const {
  fs::path program = dir_.parent_path().parent_path();
  auto home = atomicfile::KeptAt(program);
  if (!home) {
    int err = platform::ErrnoOf(home.error());
    if (err == ENOTDIR) return Error(503, "程序文件夹的位置上不是文件夹");
    return Error(503, "程序文件夹访问不了：" + (err ? SysText(err) : home.error().message));
  }
  fs::path rel = CartPath().lexically_relative(program);
  // The path grows by one part per turn. With a program folder /p and the document at
  // /p/a/b/cart.json, the entries looked up are a, a/b and a/b/cart.json.
  fs::path cur;
  std::vector<fs::path> parts(rel.begin(), rel.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    cur /= parts[i];
    // Through the data folder's door: every folder on the way judged again.
    auto at = home->Entry(cur.string());
    // ENOENT at a step proves the file absent, since nothing can lie below a missing folder.
    // Another failure proves nothing and is reported as unreadable.
    if (!at) {
      if (platform::ErrnoOf(at.error()) == ENOENT) return std::nullopt;
      return Error(503, at.error().message);
    }
    if (!*at) return std::nullopt;
    // The last part exists although the read has just said it did not, so the file appeared in
    // between. Treating it as missing would let the next save replace it.
    if (i + 1 == parts.size()) return Error(503, "刚才读的时候说不存在，再看又在了，这次先不读");
    if ((*at)->kind != atomicfile::EntryKind::kDir) {
      return Error(503, fmt::format("{} 的位置上不是文件夹", parts[i].string()));
    }
  }
  return std::nullopt;
}

// A cheap identity of the file, compared in RetryLoadLocked to notice that it was changed or
// replaced. lstat stamps a link itself, not its target. A failed lstat, as for a missing file,
// gives an empty stamp.
std::optional<Service::Stamp> Service::StampOf(const fs::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  // Seconds and nanoseconds are folded into one number: 5 s and 7 ns become 5000000007.
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Reads and checks the document into local maps and moves them into the members only at the end. A
// failure sets load_err_, which blocks WriteLocked, and leaves carts_, locals_ and stored_ as they
// were. Once the service is shared, mu_ must be held.
Status Service::LoadLocked() {
  // Taken before the read: a change made meanwhile is read again next time.
  std::optional<Stamp> stamp = StampOf(CartPath());
  // Read without a stream that throws on a folder at the name (that ended the program at
  // start) and without following a link or hanging on a pipe put there.
  auto read = atomicfile::ReadRegular(CartPath(), kJsonStoredMax);
  if (!read && read.error().Is(atomicfile::kCodeNotOwn)) {
    // Another user's entry on the way: refused in its own words, with what mends it.
    Error refused = read.error();
    // Without the flag set to false here, the error would not carry the same data as those made by
    // LoadError.
    refused.data = {{"corrupt", false}};
    load_err_ = refused;
    return Fail(refused);
  }
  if (!read) {
    int err = platform::ErrnoOf(read.error());
    if (read.error().Is(code::kNotFound)) {
      if (auto cause = ReallyMissing()) {
        load_err_ = LoadError(CartPath(), false, cause->message);
        return Fail(*load_err_);
      }
      // A confirmed absence is a good load, so saving is allowed and the first save creates the
      // file. The maps are not touched: they are empty at start, and later they keep what they
      // hold.
      load_err_.reset();
      stored_ = stamp;
      return Ok();
    }
    // What no retry can change is not a busy file: the user has to move it away.
    bool lasting = err == EISDIR || err == ELOOP || err == EINVAL || err == EFBIG;
    // Passing lasting as the corrupt flag picks the advice to mend or move the file and keeps the
    // constructor from retrying.
    load_err_ = LoadError(CartPath(), lasting, read.error().message);
    return Fail(*load_err_);
  }
  std::string data = std::move(*read);
  // Editors such as Notepad, which the hint suggests, can put a byte order mark in front. It goes
  // before the blank test, so a file holding nothing but the mark counts as empty.
  if (data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  // A blank file is treated as damage and not as an empty cart, because a saved empty cart still
  // contains "carts".
  if (data.find_first_not_of(" \t\r\n") == std::string::npos) {
    load_err_ = LoadError(CartPath(), true, "文件是空的");
    return Fail(*load_err_);
  }
  auto parsed = ParseJsonNamed(data, kJsonStoredMax, "cart.json");
  if (!parsed) {
    const Error& e = parsed.error();
    load_err_ = LoadError(CartPath(), true, e.message);
    return Fail(*load_err_);
  }
  nlohmann::json doc = std::move(*parsed);
  auto corrupt = [&](std::string cause) {
    load_err_ = LoadError(CartPath(), true, std::move(cause));
    return Fail(*load_err_);
  };
  if (!doc.is_object()) return corrupt("[json.exception.type_error] 文件应是一个 JSON 对象");
  auto carts = doc.find("carts");
  if (carts != doc.end() && !carts->is_null() && !carts->is_object()) {
    return corrupt("[json.exception.type_error] \"carts\" 应是对象");
  }
  auto locals = doc.find("locals");
  if (locals != doc.end() && !locals->is_null() && !locals->is_object()) {
    return corrupt("[json.exception.type_error] \"locals\" 应是对象");
  }
  std::map<std::string, std::vector<Item>> new_carts;
  std::map<std::string, std::vector<LocalFile>> new_locals;
  if (carts != doc.end() && carts->is_object()) {
    for (auto& [k, v] : carts->items()) {
      // A null list means no entries, like a missing one.
      if (v.is_null()) continue;
      if (!v.is_array()) return corrupt("[json.exception.type_error] 清单应是数组");
      for (auto& e : v) {
        auto it = ItemFrom(e);
        if (!it) return corrupt(it.error().message);
        new_carts[k].push_back(std::move(*it));
      }
      // The lookup in this test creates the key for an empty array, and the erase takes it out
      // again. A key in carts_ therefore has at least one item, which Clear relies on.
      if (new_carts[k].empty()) new_carts.erase(k);
    }
  }
  if (locals != doc.end() && locals->is_object()) {
    for (auto& [k, v] : locals->items()) {
      if (v.is_null()) continue;
      if (!v.is_array()) return corrupt("[json.exception.type_error] 本地文件清单应是数组");
      for (auto& e : v) {
        auto it = LocalFrom(e);
        if (!it) return corrupt(it.error().message);
        // The key is the one place the document stores this, so each record gets its copy here.
        it->inst = k;
        new_locals[k].push_back(std::move(*it));
      }
    }
  }
  // {} is refused while {"carts": {}} is a valid empty cart. WriteLocked writes "carts" even when
  // there is nothing in it, so a file without it was not saved here in full.
  if (carts == doc.end() || carts->is_null()) return corrupt("文件里找不到 \"carts\" 这一项");
  // The checks have passed, so the members change together from here on. The stamp is the one
  // taken before the read.
  load_err_.reset();
  stored_ = stamp;
  carts_ = std::move(new_carts);
  locals_ = CheckedLocals(std::move(new_locals));
  return Ok();
}

// Call this under mu_ before changing a cart. It reloads when the file's stamp has changed, or
// whenever the last load failed, so a mended file is picked up without a restart.
Status Service::RetryLoadLocked() {
  if (!load_err_) {
    // What lies at the document's name now is the cart: something put there since (a pipe, a
    // copy from elsewhere) is read, and shown when it cannot be, never hidden behind the cart
    // held here nor replaced by it.
    if (StampOf(CartPath()) == stored_) return Ok();
    if (LoadLocked()) return Ok();
    log::Printf("待装清单没读出来，读成之前不许保存: {}", load_err_->message);
    return Fail(*load_err_);
  }
  // Copied first because LoadLocked replaces load_err_.
  std::string before = load_err_->message;
  if (LoadLocked()) {
    log::Printf("待装清单读出来了，恢复正常");
    return Ok();
  }
  // Logged only when the reason changes, so repeated tries on the same fault do not fill the log.
  if (load_err_->message != before) log::Printf("待装清单还是没读出来: {}", load_err_->message);
  return Fail(*load_err_);
}

// Takes mu_ itself, so code already holding it must call RetryLoadLocked instead.
Status Service::LoadErr() {
  std::lock_guard lock(mu_);
  return RetryLoadLocked();
}

// Saves the maps it is given and leaves carts_ and locals_ alone, so a caller can write a proposed
// state first and adopt it only on success. Needs mu_ held.
Status Service::WriteLocked(const std::map<std::string, std::vector<Item>>& carts,
                            const std::map<std::string, std::vector<LocalFile>>& locals) {
  // Holds the rule that nothing is written over a document that could not be read.
  if (load_err_) return Fail(*load_err_);
  ojson doc = ojson::object();
  doc["version"] = 1;
  ojson c = ojson::object();
  for (const auto& [k, v] : carts) {
    if (!v.empty()) c[k] = v;
  }
  // Written even when empty, since LoadLocked takes a document without "carts" for a damaged one.
  // "locals" may be missing and is left out when empty.
  doc["carts"] = std::move(c);
  ojson l = ojson::object();
  for (const auto& [k, v] : locals) {
    if (!v.empty()) l[k] = v;
  }
  if (!l.empty()) doc["locals"] = std::move(l);
  std::string text = SafeDump(doc, 2);
  auto fail = [](int err) { return Fail(Internal("保存待装清单失败：" + SysText(err))); };
  // A refusal of what another user could change keeps its own words and command.
  auto failed = [&](const Error& e) {
    // An error that carries a system number is told in the system's words; one without keeps its
    // own message behind the prefix.
    if (int err = platform::ErrnoOf(e)) return fail(err);
    return Fail(Wrap("保存待装清单失败：", e));
  };
  if (auto made = atomicfile::MakeFolders(dir_, 0700); !made) return failed(made.error());
  // The temporary file lies beside the document, so the move stays within one folder and can
  // replace the old file in a single step.
  fs::path tmp = CartPath();
  tmp += ".tmp";
  {
    auto fd = atomicfile::OpenTruncate(tmp, 0644);
    if (!fd) return failed(fd.error());
    std::FILE* f = ::fdopen(*fd, "wb");
    if (!f) {
      // errno is saved before close, which may overwrite it. When fdopen fails the descriptor
      // still belongs to this function; after success fclose closes it.
      int err = errno;
      ::close(*fd);
      return fail(err);
    }
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = errno;
    // A crash after the rename must not leave a cut document that blocks every cart.
    ok = ok && std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    if (!ok) err = errno;
    // fclose runs even after a failed write so the descriptor is released, but its error counts
    // only if nothing failed earlier.
    if (std::fclose(f) != 0 && ok) {
      ok = false;
      err = errno;
    }
    if (!ok) {
      (void)atomicfile::RemoveFile(tmp);
      // EIO stands in when a failed call left no error number, so the message still has a reason.
      return fail(err ? err : EIO);
    }
  }
  if (auto st = atomicfile::MoveTo(tmp, CartPath()); !st) {
    (void)atomicfile::RemoveFile(tmp);
    int err = platform::ErrnoOf(st.error());
    return Fail(Internal("保存待装清单失败：" + (err ? SysText(err) : st.error().message)));
  }
  // Stamps the file just written, so the next RetryLoadLocked does not take this save for a change
  // from outside.
  stored_ = StampOf(CartPath());
  return Ok();
}

// Changes a copy, saves it and only then adopts it, so a failed save leaves memory as it was. An
// empty list removes the key, which keeps empty carts out of carts_.
Status Service::PutLocked(const std::string& key, std::vector<Item> items) {
  auto next = carts_;
  if (items.empty()) {
    next.erase(key);
  } else {
    next[key] = std::move(items);
  }
  if (auto st = WriteLocked(next, locals_); !st) return st;
  carts_ = std::move(next);
  return Ok();
}

// Works like PutLocked for the local files; the carts are written along unchanged because the
// document is saved whole.
Status Service::PutLocalsLocked(const std::string& key, std::vector<LocalFile> files) {
  auto next = locals_;
  if (files.empty()) {
    next.erase(key);
  } else {
    next[key] = std::move(files);
  }
  if (auto st = WriteLocked(carts_, next); !st) return st;
  locals_ = std::move(next);
  return Ok();
}

// Answers from memory without looking at the file, and an unknown key gives an empty list. After a
// failed load this may be empty or outdated, which LoadErr reports.
std::vector<Item> Service::List(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = carts_.find(key);
  return it == carts_.end() ? std::vector<Item>{} : it->second;
}

// Checks the document first so a blocked cart fails early, looks the projects up without holding
// mu_, then locks and checks again, because the file or the cart may have changed during the
// lookup.
Result<Service::AddResult> Service::Add(const Context& ctx, const std::string& key,
                                        std::vector<std::string> raw) {
  std::vector<std::string> ids;
  for (auto& r : raw) {
    std::string t = Trim(r);
    // Drops blanks and exact repeats. "Foo" and "foo" both stay here and are matched up later by
    // project id.
    if (t.empty() || std::find(ids.begin(), ids.end(), t) != ids.end()) continue;
    ids.push_back(std::move(t));
  }
  if (ids.empty()) return Fail(BadRequest("没有给要加入的项目"));
  // Counted after the repeats are gone: 60 entries with 15 repeats leave 45 and pass.
  if (ids.size() > 50) return Fail(BadRequest(fmt::format("一次最多加 {} 项", 50)));
  if (auto st = LoadErr(); !st) return Fail(st.error());
  auto projects = Projects(ctx, ids);
  if (!projects) return Fail(projects.error());
  AddResult out;
  std::vector<Item> fresh;
  std::string now = NowRFC3339();
  for (const auto& id : ids) {
    const nlohmann::json* p = nullptr;
    for (const auto& rec : *projects) {
      // Ids are compared exactly, slugs without regard to case. The empty slug test keeps a record
      // without a slug from matching by it.
      if (Str(rec, "id") == id ||
          (!Str(rec, "slug").empty() && Lower(Str(rec, "slug")) == Lower(id))) {
        p = &rec;
        break;
      }
    }
    if (!p) {
      // The same text is compared below to choose between 404 and 400, so change both together.
      out.skipped.push_back({id, "", "Modrinth 上找不到这个项目"});
      continue;
    }
    std::string type = Str(*p, "project_type"), pid = Str(*p, "id"), title = Str(*p, "title");
    if (type != "mod" && type != "plugin") {
      static const std::map<std::string, std::string> kNames = {{"shader", "光影"},
                                                                {"modpack", "整合包"},
                                                                {"datapack", "数据包"},
                                                                {"resourcepack", "资源包"}};
      auto n = kNames.find(type);
      std::string name = n != kNames.end() ? n->second : "「" + type + "」类型的项目";
      out.skipped.push_back({pid, title, "这是" + name + "，不是模组或插件"});
      continue;
    }
    // Client-only mods are refused for a server's cart but allowed under kToolbox.
    if (type == "mod" && Str(*p, "server_side") == "unsupported" && key != kToolbox) {
      out.skipped.push_back({pid, title, "只在客户端用的模组，装到服务器上没有用"});
      continue;
    }
    // A project asked for by both id and slug arrives here twice. The second is dropped silently
    // and not listed as skipped.
    if (std::any_of(fresh.begin(), fresh.end(),
                    [&](const Item& i) { return i.project_id == pid; })) {
      continue;
    }
    Item it;
    it.project_id = pid;
    it.slug = Str(*p, "slug");
    it.title = title;
    it.icon = Str(*p, "icon_url");
    it.kind = type;
    if (auto l = p->find("license"); l != p->end() && l->is_object()) it.license = Str(*l, "id");
    it.server_side = Str(*p, "server_side");
    it.client_side = Str(*p, "client_side");
    it.added_at = now;
    fresh.push_back(std::move(it));
  }
  // Nothing usable was asked for. The answer is 404 only if every project was unknown; a single
  // one refused for its type or side makes it 400.
  if (fresh.empty()) {
    std::vector<std::string> parts;
    bool all_unknown = true;
    for (const auto& s : out.skipped) {
      parts.push_back((s.title.empty() ? s.project_id : s.title) + "：" + s.reason);
      if (s.reason != "Modrinth 上找不到这个项目") all_unknown = false;
    }
    ojson skipped = out.skipped;
    return Fail(Error(all_unknown ? 404 : 400, "没有加入任何项目（" + Join(parts, "；") + "）")
                    .WithData(JsonAs<nlohmann::json>(skipped)));
  }
  std::lock_guard lock(mu_);
  if (auto st = RetryLoadLocked(); !st) return Fail(st.error());
  std::vector<Item> cart = carts_.count(key) ? carts_[key] : std::vector<Item>{};
  std::size_t before = cart.size();
  for (auto& it : fresh) {
    // A project already in the cart keeps its old record, including its addedAt.
    if (std::none_of(cart.begin(), cart.end(),
                     [&](const Item& c) { return c.project_id == it.project_id; })) {
      cart.push_back(std::move(it));
    }
  }
  std::size_t nlocal = locals_.count(key) ? locals_[key].size() : 0;
  // Local files count towards the same limit. A batch that would exceed it is refused whole, and
  // the message gives the count before the batch.
  if (cart.size() + nlocal > kMaxEntries) {
    return Fail(BadRequest(
        fmt::format("待装清单最多放 {} 项，现在已经有 {} 项", kMaxEntries, before + nlocal)));
  }
  // When every project was already there, no save takes place and the call still succeeds.
  if (cart.size() != before) {
    if (auto st = PutLocked(key, cart); !st) return Fail(st.error());
  }
  out.items = std::move(cart);
  return out;
}

// Ids and slugs must match exactly here, unlike the slug matching in Add. Unknown ids are ignored,
// and the result is the cart that remains.
Result<std::vector<Item>> Service::RemoveMany(const std::string& key,
                                              const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  if (auto st = RetryLoadLocked(); !st) return Fail(st.error());
  std::vector<Item> cart = carts_.count(key) ? carts_[key] : std::vector<Item>{};
  std::vector<Item> kept;
  for (auto& it : cart) {
    bool drop = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return id == it.project_id || id == it.slug;
    });
    if (!drop) kept.push_back(it);
  }
  // Equal sizes mean nothing matched, so the file is not rewritten.
  if (kept.size() == cart.size()) return cart;
  if (auto st = PutLocked(key, kept); !st) return Fail(st.error());
  return kept;
}

// Clears only the projects; local files under the same key stay. A key without a cart succeeds
// without a write.
Status Service::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto st = RetryLoadLocked(); !st) return st;
  if (!carts_.count(key)) return Ok();
  return PutLocked(key, {});
}

// Marks the name as busy and returns the function that frees it. The caller must run that function
// on failure too, as merely dropping it leaves the name marked. It uses this, so the service has
// to outlive it.
Result<std::function<void()>> Service::BeginInstall(const std::string& name) {
  std::lock_guard lock(install_mu_);
  if (installing_.count(name)) {
    return Fail(Conflict(fmt::format("正在给「{}」装模组，等这一批装完再装", name)));
  }
  installing_.insert(name);
  // Copies of the returned function share this flag, so only the first call frees the name. A late
  // second call could otherwise free a newer install of the same name.
  auto done = std::make_shared<std::once_flag>();
  return std::function<void()>([this, name, done] {
    std::call_once(*done, [&] {
      std::lock_guard l(install_mu_);
      installing_.erase(name);
    });
  });
}

// ---- free functions ----

namespace {
// Sorting makes the result independent of list order, and the line feed keeps {"ab", "c"} apart
// from {"a", "bc"}. Repeated keys are not merged and do change the result.
std::string Print16(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  std::string joined = Join(keys, "\n");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(joined.data(), joined.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // Eight bytes at two digits each; the padding keeps a byte such as 0x0a as "0a".
  for (int i = 0; i < 8; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}
}  // namespace

// Depends on the project ids alone, so a new title or addedAt does not change it.
std::string Fingerprint(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.project_id);
  return Print16(std::move(ids));
}

// Built from the content hashes alone, so renaming a file does not change it.
std::string LocalFingerprint(const std::vector<LocalFile>& files) {
  std::vector<std::string> ids;
  for (const auto& f : files) ids.push_back(f.sha1);
  return Print16(std::move(ids));
}

std::string PrintOf(std::vector<std::string> texts) { return Print16(std::move(texts)); }

// Keeps the first record of each project in the order met, so earlier lists win over later ones.
std::vector<Item> Merge(const std::vector<std::vector<Item>>& lists) {
  std::vector<Item> out;
  for (const auto& l : lists) {
    for (const auto& i : l) {
      if (std::none_of(out.begin(), out.end(),
                       [&](const Item& o) { return o.project_id == i.project_id; })) {
        out.push_back(i);
      }
    }
  }
  return out;
}

// Same first-wins rule as Merge, with equal sha1 marking a duplicate even when the file names
// differ.
std::vector<LocalFile> MergeLocal(const std::vector<std::vector<LocalFile>>& lists) {
  std::vector<LocalFile> out;
  for (const auto& l : lists) {
    for (const auto& f : l) {
      if (std::none_of(out.begin(), out.end(),
                       [&](const LocalFile& o) { return o.sha1 == f.sha1; })) {
        out.push_back(f);
      }
    }
  }
  return out;
}

}  // namespace qv::modcart
