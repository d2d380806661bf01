#include "web/import_upload.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>

#include "app/machine.h"
#include "atomicfile/fault.h"
#include "atomicfile/ownfolder.h"
#include "base/json.h"
#include "base/nlohmann.h"
#include "web/server.h"

namespace qv::web {

namespace fs = std::filesystem;

namespace {

int IntOr(const std::string& s, int dflt) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return dflt;
  return v;
}

}  // namespace

std::string ImportFormArgs(const Form& form, const std::string& stored) {
  nlohmann::ordered_json a;
  a["file"] = stored;
  a["name"] = form.Value("name");
  // Without an amount the pack gets what the page would offer: 4 GB, or less on a smaller machine.
  a["xmxMb"] = IntOr(form.Value("xmxMb"), std::min(4096, app::MaxHeapMB()));
  // Without a port the import picks a free one, as the creation page does.
  if (int port = IntOr(form.Value("port"), 0); port > 0) a["port"] = port;
  for (const char* k : {"eula", "onlineMode", "allowFlight", "whitelist"})
    a[k] = form.Value(k) == "true";
  a["motd"] = form.Value("motd");
  a["root"] = form.Value("root");
  a["localSource"] = form.Value("localSource");
  return a.dump();
}

Result<std::string> ImportModpackArgs(Request& r, const fs::path& folder, const UploadEnv& env) {
  const std::string too_large(kModpackTooLarge);
  auto form = ParseUpload(r, kModpackLimit, too_large, env);
  if (!form) return Fail(form.error());
  const FormFile* part = (*form)->File("file");
  if (!part) return Fail(BadRequest("缺少整合包文件"));
  // Checked before the upload is stored, so a refused form leaves nothing behind. An empty field
  // takes its default; anything else must be a whole number the server can use.
  if (std::string port = (*form)->Value("port"); !port.empty()) {
    int v = IntOr(port, 0);
    if (v < 1 || v > 65535) {
      return Fail(BadRequest(fmt::format("端口要填 1 到 65535 之间的整数（现在填的是「{}」）", port)));
    }
  }
  if (std::string xmx = (*form)->Value("xmxMb"); !xmx.empty()) {
    int v = IntOr(xmx, 0);
    if (v < app::kMinHeapMB || v > app::MaxHeapMB()) return Fail(BadRequest(app::HeapRefusal()));
  }
  if (auto own = UploadFolder(folder); !own) {
    return Fail(Wrap("保存上传文件失败：", own.error()));
  }
  std::random_device rd;
  fs::path dest;
  std::FILE* f = nullptr;
  for (int i = 0; i < 8 && !f; i++) {
    dest = folder / fmt::format("{:08x}{:08x}.zip", rd(), rd());
    f = CreateUploadFile(dest);
  }
  if (!f) return Fail(Wrap("保存上传文件失败：", atomicfile::WriteFault(errno, dest, part->size)));
  auto src = part->Open();
  Status st =
      CopyUpload(r, f, dest, *src, static_cast<std::int64_t>(part->size), too_large, env.leaser);
  int rc = std::fclose(f);
  if (st && rc != 0) st = Fail(atomicfile::WriteFault(errno, dest, part->size));
  if (!st) {
    RemoveUpload(dest);
    return Fail(Wrap("保存上传文件失败：", st.error(), StatusOf(st.error())));
  }
  auto args = ParseJsonOrDiscarded<nlohmann::ordered_json>(ImportFormArgs(**form, dest.string()));
  std::string name = part->filename;
  if (auto s = name.find_last_of("/\\"); s != std::string::npos) name = name.substr(s + 1);
  args["fileName"] = name;
  return args.dump();
}

}  // namespace qv::web
