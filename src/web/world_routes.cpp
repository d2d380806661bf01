/*
 * Registers the world-import and instance-world HTTP routes, which turn a request into JSON
 * arguments and hand them to Server::Do under an operation name. Most routes only forward the
 * body, the instance from the path, or both. The upload route has more to do: while Do gathers the
 * arguments, it takes an upload slot, opens the upload folder, leases disk space and streams the
 * file into it. The operation then gets the path of the stored file instead of its bytes. The slot
 * count is shared by the whole process.
 */
#include "web/world_routes.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/datadir.h"
#include "atomicfile/fault.h"
#include "atomicfile/ownfolder.h"
#include "diskguard/diskguard.h"
#include "platform/fs.h"
#include "web/server.h"
#include "web/uploads.h"

namespace qv::web {

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

constexpr std::int64_t kWorldLimit = 8589934592LL;  // 8 GiB
constexpr std::int64_t kWorldReserve = 1LL << 30;
constexpr const char* kWorldTooLarge =
    "这个压缩包超过了 8 GB 的上限。这么大的地图，请在运行 Quarvane 的那台电脑上直接选择地图文件夹导入。";
constexpr const char* kWorldBusy = "同时上传的地图太多了，等前一个传完再试";
constexpr const char* kWorldUnknownSpace =
    "暂时查不到上传缓存所在磁盘的剩余空间，没有接收文件。请稍后重试，或在这台电脑上直接选择地图文件夹";

// The world-import service's upload folder.
fs::path WorldUploadDir() { return app::CacheDir() / "worldimport" / "uploads"; }

// Sizes for messages, in binary units. KB rounds up, so 1 byte reads as 1 KB and 1536 bytes as 2
// KB; from 1 GiB one decimal is kept, so 1610612736 gives 1.5 GB.
std::string Bytes(std::int64_t n) {
  if (n >= (1LL << 30))
    return fmt::format("{:.1f} GB", static_cast<double>(n) / static_cast<double>(1LL << 30));
  if (n < (1LL << 20)) return fmt::format("{} KB", (n + 1023) / 1024);
  return fmt::format("{:.0f} MB", static_cast<double>(n) / static_cast<double>(1LL << 20));
}

// Two uploads are received at once in the whole process; a third is refused, not queued.
struct Slots {
  // Guards used. Hold it for the test and the increment together, or two requests could both take
  // the last slot.
  std::mutex mu;
  int used = 0;
};
Slots& UploadSlots() {
  static Slots s;
  return s;
}
// Fits a diskguard lease to the SpaceLease interface that a PartFile carries. The pointer must not
// be null, since the destructor closes the lease without a check.
class WorldLease final : public SpaceLease {
 public:
  explicit WorldLease(std::unique_ptr<diskguard::Lease> l) : lease_(std::move(l)) {}
  ~WorldLease() override { lease_->Close(); }
  Status Recheck() override { return lease_->Check(0); }

 private:
  std::unique_ptr<diskguard::Lease> lease_;
};

Error NoSpaceError(const Error& e) {
  auto info = diskguard::AsNoSpace(e);
  std::string left = info ? Bytes(info->free) : "不多";
  return Error(507, "运行 Quarvane 的电脑上放上传文件的盘空间不够（只剩 " + left +
                        "），没有收下这个文件。请先腾出空间，或者在那台电脑上直接选地图文件夹导入");
}

// Failures of the free-space lease and of the writing, in the route's own words.
Error SpaceError(Error e) {
  // A full disk becomes 507 and an unreadable free-space figure 503; other errors pass through
  // unchanged. The upload's map_error relies on these two statuses to spot messages that are
  // already worded.
  if (e.Find(qv::code::kNoSpace)) return NoSpaceError(e);
  if (e.Is(diskguard::kUnknown)) return Error(503, kWorldUnknownSpace);
  return e;
}

std::string Dump(const ojson& j) {
  // Invalid UTF-8 is replaced instead of making dump throw, which matters because paths and
  // uploaded file names end up in this JSON.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void WorldRoutes(Server& s) {
  Router& m = s.router();
  Server* srv = &s;
  // Handlers outlive this call, so they hold copies of op and args and a plain Server pointer; the
  // server has to outlive them. The helpers below may capture by reference because they are used
  // only during registration.
  auto run = [srv](std::string op, ArgFn args) -> Handler {
    return OpHandler{op, [srv, op, args = std::move(args)](ResponseWriter& w, Request& r) {
                       srv->Do(w, r, op, args);
                     }};
  };
  auto body = [&](std::string op) {
    return run(std::move(op), [](Request& r) { return BodyArgs(r, {}); });
  };
  auto with_inst = [&](std::string op) {
    return run(std::move(op), [](Request& r) { return BodyArgs(r, {{"inst", r.PathValue("name")}}); });
  };
  auto inst_only = [&](std::string op) {
    // Ignores the request body: the instance named in the path is the sole argument.
    return run(std::move(op), [](Request& r) -> Result<std::string> {
      return Dump(ojson{{"inst", r.PathValue("name")}});
    });
  };

  m.Handle("POST /api/world/scan", body("world.import.scanpath"));
  m.Handle("POST /api/world/upload",
           OpHandler{"world.import.scan", [srv](ResponseWriter& w, Request& r) {
                       // Brackets the whole of Do, with finish called after it returns, because
                       // the file is received inside Do's argument callback.
                       auto finish = BeginUpload(w, r, srv->deps().timings.upload_idle);
                       srv->Do(w, r, "world.import.scan", [](Request& rq) -> Result<std::string> {
                         FileUploadOptions o;
                         o.limit = kWorldLimit;
                         o.too_large = kWorldTooLarge;
                         o.too_many = "上传表单的字段太多，请只选择一个地图文件";
                         o.others_too_large = "上传附带的表单内容太大，没有接收地图";
                         o.missing = "缺少地图文件";
                         o.empty = "上传的文件是空的";
                         o.map_error = [&rq](Error e) {
                           // Passes a copy, as the original error is still needed below when it is
                           // not about disk space.
                           Error mapped = SpaceError(e);
                           if (mapped.status == 507 || mapped.status == 503) return mapped;
                           return UploadError(&rq, Wrap("保存上传的文件失败：", std::move(e), 500),
                                              kWorldTooLarge);
                         };
                         // Set only once a slot is really taken, so the guard below gives nothing
                         // back for a refused upload. The guard covers every return from this
                         // callback, including failures after the slot was taken.
                         bool have_slot = false;
                         struct Give {
                           bool& have;
                           ~Give() {
                             if (!have) return;
                             std::lock_guard l(UploadSlots().mu);
                             --UploadSlots().used;
                           }
                         } give{have_slot};
                         auto got = ReceiveFile(
                             rq, o,
                             [&](const PartHeader&, std::int64_t expected) -> Result<PartFile> {
                               {
                                 // The inner block frees the mutex before the slow disk work. With
                                 // used at 1, the first arrival makes it 2 and the next gets 429.
                                 std::lock_guard l(UploadSlots().mu);
                                 if (UploadSlots().used >= 2) return Fail(Error(429, kWorldBusy));
                                 ++UploadSlots().used;
                                 have_slot = true;
                               }
                               fs::path dir = WorldUploadDir();
                               auto own = UploadFolder(dir);
                               if (!own) {
                                 return Fail(Wrap("保存上传的文件失败：", own.error(),
                                                  own.error().Is(atomicfile::kCodeNotOwn) ? 0 : 500));
                               }
                               // A disk that takes no writes shows whatever room it had left:
                               // told as full, the person would free space for nothing.
                               struct statvfs disk {};
                               // Asks about the folder already opened, through its descriptor. If
                               // the query itself fails, the upload goes on to the lease.
                               if (::fstatvfs((*own)->RootFd(), &disk) == 0 &&
                                   (disk.f_flag & ST_RDONLY) != 0) {
                                 Error e = atomicfile::WriteFault(EROFS, dir);
                                 e.message = fmt::format(
                                     "运行 Quarvane 的电脑上放上传文件的文件夹 {} 所在的盘是只读的，没有收下这个文件。"
                                     "请把数据文件夹放到能写入的盘上，或者在那台电脑上直接选地图文件夹导入",
                                     dir.string());
                                 return Fail(std::move(e));
                               }
                               diskguard::Options lo;
                               // A negative expected size means it is not known, so no room is
                               // asked for up front. A 3 GiB part asks for 3 GiB with a 1 GiB
                               // reserve.
                               lo.need = expected < 0 ? 0 : expected;
                               lo.reserve = kWorldReserve;
                               lo.shared = true;
                               lo.check_every = 64LL << 20;
                               auto lease = diskguard::Acquire(rq.ctx, dir, lo);
                               if (!lease) return Fail(SpaceError(lease.error()));
                               // The stored name is random, so uploads sharing a client file name
                               // do not collide; the client's name is returned separately as name.
                               auto f = CreatePartFile(dir / ("u" + RandomHex(9) + ".upload"));
                               if (!f) return Fail(f.error());
                               // The lease travels with the part file, so it lasts while the file
                               // is being written.
                               f->lease = std::make_unique<WorldLease>(std::move(*lease));
                               return f;
                             });
                         if (!got) return Fail(got.error());
                         // The file is complete here, so its space lease is closed before the
                         // arguments go back to Do.
                         got->lease.reset();
                         return Dump(ojson{{"file", got->path.string()}, {"name", got->name}});
                       });
                       finish();
                     }});
  m.Handle("POST /api/world/readme", body("world.import.readme"));
  m.Handle("POST /api/world/plan", body("world.import.plan"));
  m.Handle("POST /api/world/import", body("world.import.run"));
  m.Handle("POST /api/world/cancel", body("world.import.cancel"));
  m.Handle("POST /api/world/discard", body("world.import.discard"));
  m.Handle("GET /api/instances/{name}/world", inst_only("world.status"));
  m.Handle("POST /api/instances/{name}/world/restore", with_inst("world.restore"));
  m.Handle("POST /api/instances/{name}/world/delete", with_inst("world.point.delete"));
  // Unlike restore and delete, retry passes nothing from its body.
  m.Handle("POST /api/instances/{name}/world/retry", inst_only("world.recover.retry"));
}

}  // namespace qv::web
