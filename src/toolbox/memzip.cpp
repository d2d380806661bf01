// The in-memory ZIP writer of the toolbox's packs: the program's one ZIP writer (the backups'),
// writing into a string, so every archive the program makes carries the same headers.
#include <ctime>

#include "inst/zipstream.h"
#include "toolbox/toolbox.h"

namespace qv::toolbox {

struct MemZip::Impl {
  inst::StringWriter out;
  inst::ZipStreamWriter zip{out, Context{}, 1};
  bool done = false;
};

MemZip::MemZip() : impl_(std::make_unique<Impl>()) {}

MemZip::~MemZip() = default;

Status MemZip::Add(const std::string& name, std::string bytes) {
  if (impl_->done) return Fail(Internal("压缩包已经写完了"));
  inst::ZipEntryOptions o;
  o.mtime = std::time(nullptr);
  return impl_->zip.AddBytes(name, bytes, o);
}

Result<std::string> MemZip::Finish() {
  if (impl_->done) return Fail(Internal("压缩包已经写完了"));
  impl_->done = true;
  if (auto st = impl_->zip.Finish(); !st) return Fail(st.error());
  return std::move(impl_->out.bytes);
}

}  // namespace qv::toolbox
