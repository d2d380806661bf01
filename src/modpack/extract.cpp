/*
 * Hands an archive's files to a caller's sink in two passes. The first walks the entries, checks
 * names and sizes and collects them in a Batch; the second opens each collected entry and streams
 * it through a BoundedEntry. Path, count and size errors therefore come back before the sink is
 * called at all, while open, read and sink errors can still stop a run halfway. The batch points
 * at entries of the open reader, so the reader must outlive the run.
 */
#include <fmt/format.h>

#include <set>

#include "modpack/internal.h"

namespace qv::modpack {

using namespace detail;

namespace {

// A bounded reader over one entry: its declared size plus one byte at most.
class BoundedEntry : public EntryStream {
 public:
  // The extra byte cannot wrap to zero here, because Batch::Add has already refused sizes above
  // INT64_MAX.
  BoundedEntry(std::unique_ptr<zipguard::EntryReader> in, std::uint64_t declared)
      : in_(std::move(in)), declared_(declared), left_(declared + 1) {}
  Result<size_t> Read(void* buf, size_t n) override {
    if (left_ == 0 || n == 0) return size_t{0};
    // The minimum is taken in 64 bits and is at most n, so the cast back loses nothing. With 4
    // bytes declared and 10 stored, a 4096-byte read asks for 5 and the next one returns 0.
    auto k = in_->Read(buf, static_cast<size_t>(std::min<std::uint64_t>(n, left_)));
    if (k) left_ -= *k;
    return k;
  }
  std::uint64_t declared() const override { return declared_; }

 private:
  std::unique_ptr<zipguard::EntryReader> in_;
  std::uint64_t declared_;
  std::uint64_t left_;
};

// The entries to hand over, with the limits checked before the first one leaves.
struct Batch {
  struct Item {
    const zipguard::Entry* entry;
    std::string rel;
  };
  std::vector<Item> items;
  std::uint64_t total = 0;

  // `what` names the archive in the size error ("整合包" or "压缩包").
  Status Add(const zipguard::Entry& e, std::string rel, std::string_view name,
             std::string_view what) {
    constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
    // Comparing with kMax - e.size avoids a sum that could wrap. It also keeps the total within
    // INT64_MAX.
    if (e.size > kMax || total > kMax - e.size) {
      return Fail(Errorf(400, "{}里的文件大小不对: {}", what, name));
    }
    total += e.size;
    items.push_back({&e, std::move(rel)});
    return Ok();
  }

  double GiB() const { return static_cast<double>(total) / 1073741824.0; }

  // Hands each entry in turn to the sink; `handed` counts the successful ones.
  Status Run(zipguard::Reader& r, const Sink& sink, std::int64_t& handed) {
    for (const Item& it : items) {
      auto f = r.OpenEntry(*it.entry);
      if (!f) return Fail(f.error());
      BoundedEntry in(std::move(*f), it.entry->size);
      if (auto st = sink(it.rel, in); !st) return st;
      // Counted after the sink accepts, so the entry that fails is left out.
      ++handed;
    }
    return Ok();
  }
};

}  // namespace

Status ExtractOverrides(const Pack& pack, const std::filesystem::path& server_dir, const Sink& sink,
                        const Context& ctx, std::vector<std::string>* repeated) {
  (void)server_dir;  // the sink decides where each file lands
  auto zr =
      zipguard::OpenContext(ctx, pack.zip_path, zipguard::kMaxEntries, zipguard::kMaxDirBytes);
  if (!zr) return Fail(zr.error());
  Batch batch;
  for (const std::string& dir : pack.override_dirs) {
    // The slash keeps "overrides" from matching "overridesX/no.txt".
    std::string prefix = dir + "/";
    // One set per folder: a path found in two override folders goes out twice, in folder order.
    std::set<std::string> in_dir;
    for (const auto& e : (*zr)->Entries()) {
      std::string name = EntryName(e);
      if (!name.starts_with(prefix) || !IsRegularEntry(e)) continue;
      auto rel = SafeRelPath(std::string_view(name).substr(prefix.size()));
      if (!rel) return Fail(rel.error());
      // Compared after cleaning, byte for byte, so "Case.txt" and "case.txt" are two files. A
      // repeat never reaches the batch and counts towards neither limit.
      if (!in_dir.insert(*rel).second) {
        if (repeated) repeated->push_back(*rel);
        continue;
      }
      if (auto st = batch.Add(e, std::move(*rel), name, "整合包"); !st) return st;
    }
  }
  // Checked after the whole walk so that the message can give the full number. Exactly the limit
  // is still accepted.
  if (static_cast<std::int64_t>(batch.items.size()) > kMaxExtractFiles) {
    return Fail(Errorf(413, "整合包的覆盖文件有 {} 个，超过了一次能导入的上限（{} 个）",
                       batch.items.size(), kMaxExtractFiles));
  }
  if (batch.total > static_cast<std::uint64_t>(kMaxExtractBytes)) {
    return Fail(Errorf(413, "整合包的覆盖文件解开后有 {:.1f} GB，超过了一次能导入的上限（{} GB）",
                       batch.GiB(), kMaxExtractBytes >> 30));
  }
  std::int64_t handed = 0;
  return batch.Run(**zr, sink, handed);
}

Extracted ExtractServer(const Pack* pack, const Sink& sink, const Context& ctx) {
  Extracted out;
  if (!pack || pack->format != "server") {
    out.err = BadRequest("这不是服务端压缩包");
    return out;
  }
  auto zr =
      zipguard::OpenContext(ctx, pack->zip_path, zipguard::kMaxEntries, zipguard::kMaxDirBytes);
  if (!zr) {
    out.err = Wrap("无法打开整合包（需为 .mrpack 或 zip）: ", zr.error());
    return out;
  }
  // Covers entries outside the pack's root too, which the loop below skips before its own path
  // check.
  if (auto st = AuditServerPaths(**zr); !st) {
    out.err = st.error();
    return out;
  }
  Batch batch;
  for (const auto& e : (*zr)->Entries()) {
    if (!IsRegularEntry(e)) continue;
    std::string name = EntryName(e);
    auto rel = RelUnder(name, pack->root);
    if (!rel) continue;
    auto clean = SafeRelPath(*rel);
    if (!clean) {
      out.err = clean.error();
      return out;
    }
    if (auto st = batch.Add(e, std::move(*clean), name, "压缩包"); !st) {
      out.err = st.error();
      return out;
    }
  }
  if (static_cast<std::int64_t>(batch.items.size()) > kMaxExtractFiles) {
    out.err = Errorf(413, "压缩包里有 {} 个文件，超过了一次能导入的上限（{} 个）",
                     batch.items.size(), kMaxExtractFiles);
    return out;
  }
  if (batch.total > static_cast<std::uint64_t>(kMaxExtractBytes)) {
    out.err = Errorf(413, "压缩包解开后有 {:.1f} GB，超过了一次能导入的上限（{} GB）", batch.GiB(),
                     kMaxExtractBytes >> 30);
    return out;
  }
  // The count is filled in place, so after an error it still tells how many files were handed
  // over.
  if (auto st = batch.Run(**zr, sink, out.count); !st) out.err = st.error();
  return out;
}

}  // namespace qv::modpack
