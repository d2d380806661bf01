// The in-memory ZIP writer of the toolbox's packs, over libzip's buffer source.
#include <zip.h>

#include <ctime>
#include <deque>

#include "toolbox/toolbox.h"

namespace qv::toolbox {

struct MemZip::Impl {
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  std::deque<std::string> data;  // libzip reads the entries' bytes at close
  std::string err;
};

MemZip::MemZip() : impl_(std::make_unique<Impl>()) {
  zip_error_t ze;
  zip_error_init(&ze);
  impl_->src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (impl_->src) {
    impl_->za = zip_open_from_source(impl_->src, ZIP_TRUNCATE, &ze);
    if (!impl_->za) {
      zip_source_free(impl_->src);
      impl_->src = nullptr;
    }
  }
  if (!impl_->za) impl_->err = zip_error_strerror(&ze);
  zip_error_fini(&ze);
}

MemZip::~MemZip() {
  if (impl_->za) zip_discard(impl_->za);
}

Status MemZip::Add(const std::string& name, std::string bytes) {
  if (!impl_->za) return Fail(Plain(impl_->err.empty() ? "压缩包已经写完了" : impl_->err));
  auto& held = impl_->data.emplace_back(std::move(bytes));
  zip_source_t* s = zip_source_buffer(impl_->za, held.data(), held.size(), 0);
  if (!s) return Fail(Plain(zip_strerror(impl_->za)));
  zip_int64_t idx = zip_file_add(impl_->za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(s);
    return Fail(Plain(zip_strerror(impl_->za)));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(impl_->za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_mtime(impl_->za, i, std::time(nullptr), 0) != 0)
    return Fail(Plain(zip_strerror(impl_->za)));
  return Ok();
}

Result<std::string> MemZip::Finish() {
  if (!impl_->za) return Fail(Plain(impl_->err.empty() ? "压缩包已经写完了" : impl_->err));
  zip_source_keep(impl_->src);
  if (zip_close(impl_->za) != 0) {
    std::string e = zip_strerror(impl_->za);
    zip_discard(impl_->za);
    impl_->za = nullptr;
    zip_source_free(impl_->src);
    return Fail(Plain(e));
  }
  impl_->za = nullptr;
  impl_->data.clear();
  std::string out;
  zip_source_t* src = impl_->src;
  impl_->src = nullptr;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) {
    zip_source_free(src);
    return Fail(Plain("读不出压缩好的内容"));
  }
  out.resize(st.size);
  zip_int64_t n = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return Fail(Plain("读不出压缩好的内容"));
  return out;
}

}  // namespace qv::toolbox
