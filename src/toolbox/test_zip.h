// Test helpers of the toolbox: reading a generated archive back, and PNG images in memory.
#pragma once

#include <png.h>
#include <zip.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qv::toolbox::testing {

// One archive entry as ReadZip hands it back: data holds the content after decompression, and
// method is the number the archive records for it, where 0 means stored and 8 means deflated.
struct ZipEntry {
  std::string name, data;
  int method = 0;
  bool utf8_flag = false;
};

// The entries of an archive in central-directory order.
inline std::vector<ZipEntry> ReadZip(const std::string& bytes) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 leaves the buffer with the caller, so bytes must outlive the archive; it does, because
  // the archive is closed before the function returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze) : nullptr;
  if (!za) {
    // A successful open takes the source over and zip_close releases it. Only a failed open leaves
    // it here to be freed.
    if (src) zip_source_free(src);
    throw std::runtime_error("not a zip");
  }
  std::vector<ZipEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    ZipEntry e;
    // The raw flag gives the name's bytes as stored, without conversion, so a test sees the
    // encoding that was really written.
    e.name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    e.method = st.comp_method;
    e.data.resize(st.size);
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (st.size) zip_fread(f, e.data.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// An RGBA image of w×h pixels, each set by fn(x, y, px).
template <class F>
std::string MakePNG(int w, int h, F fn) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w * h * 4));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) fn(x, y, &px[static_cast<std::size_t>((y * w + x) * 4)]);
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(w);
  img.height = static_cast<png_uint_32>(h);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The call without a buffer only works out the size; the second one writes. It may set size
  // again, hence the resize after it.
  png_image_write_to_memory(&img, nullptr, &size, 0, px.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&img, out.data(), &size, 0, px.data(), 0, nullptr);
  out.resize(size);
  return out;
}

struct Pixels {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  const unsigned char* At(int x, int y) const { return &px[static_cast<std::size_t>((y * w + x) * 4)]; }
};
inline Pixels DecodePNG(const std::string& data) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) throw std::runtime_error("png");
  // Must follow the begin call, which fills in the file's own format. Setting RGBA here makes
  // libpng convert, and PNG_IMAGE_SIZE counts four bytes a pixel.
  img.format = PNG_FORMAT_RGBA;
  Pixels p{static_cast<int>(img.width), static_cast<int>(img.height), {}};
  p.px.resize(PNG_IMAGE_SIZE(img));
  png_image_finish_read(&img, nullptr, p.px.data(), 0, nullptr);
  return p;
}

}  // namespace qv::toolbox::testing
