// Archives made at test time: real ZIP files (jars, modpacks, server packs) written through
// libzip, with entries of any mode (folders, symlinks, devices), and raw archives whose
// central directory declares whatever entry sizes a test needs without the data behind them.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testsupport {

class ZipBuilder {
 public:
  // A regular file; mode 0 leaves the attributes libzip writes by default.
  ZipBuilder& File(std::string name, std::string content, bool deflate = true) {
    items_.push_back({std::move(name), std::move(content), 0, deflate});
    return *this;
  }
  ZipBuilder& Dir(std::string name) {
    if (!name.ends_with('/')) name += '/';
    items_.push_back({std::move(name), {}, 0040755, false});
    return *this;
  }
  ZipBuilder& Symlink(std::string name, std::string target) {
    items_.push_back({std::move(name), std::move(target), 0120777, false});
    return *this;
  }
  // A character device entry (as a Unix tar-to-zip tool would store one).
  ZipBuilder& Device(std::string name) {
    items_.push_back({std::move(name), {}, 0020644, false});
    return *this;
  }
  ZipBuilder& Fifo(std::string name) {
    items_.push_back({std::move(name), {}, 0010644, false});
    return *this;
  }

  // Writes the archive; returns the path.
  std::filesystem::path Write(const std::filesystem::path& path) const {
    std::filesystem::create_directories(path.parent_path());
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& it : items_) {
      zip_int64_t idx;
      if (it.name.ends_with('/') && it.mode == 0040755) {
        idx = zip_dir_add(za, it.name.substr(0, it.name.size() - 1).c_str(), ZIP_FL_ENC_UTF_8);
      } else {
        zip_source_t* s = zip_source_buffer(za, it.content.data(), it.content.size(), 0);
        idx = zip_file_add(za, it.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
          zip_source_free(s);
        } else {
          zip_set_file_compression(za, idx, it.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        }
      }
      if (idx < 0) {
        zip_discard(za);
        throw std::runtime_error("zip add failed: " + it.name);
      }
      if (it.mode) {
        zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(it.mode) << 16);
      }
    }
    if (zip_close(za) != 0) {
      zip_discard(za);
      throw std::runtime_error("zip_close failed");
    }
    return path;
  }

  std::string Bytes(const std::filesystem::path& scratch) const {
    Write(scratch);
    std::ifstream in(scratch, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  struct Item {
    std::string name, content;
    unsigned mode;
    bool deflate;
  };
  std::vector<Item> items_;
};

// An archive written byte by byte whose entries declare sizes that their data does not have.
// Entries added with Add are stored as an empty deflate stream (two bytes) with the declared
// uncompressed size, so huge totals and huge counts cost little disk; entries added with
// AddStored hold real stored data beside whatever size they declare. With `share_local` every
// entry of the central directory points at the first local header, which keeps archives of
// hundreds of thousands of entries small.
class RawZip {
 public:
  void Add(std::string name, uint32_t declared_size) {
    entries_.push_back({std::move(name), declared_size, std::string("\x03\x00", 2), false});
  }
  void AddStored(std::string name, std::string data, uint32_t declared_size) {
    entries_.push_back({std::move(name), declared_size, std::move(data), true});
  }

  std::filesystem::path Write(const std::filesystem::path& path, bool share_local = false) const {
    std::string out;
    std::vector<uint32_t> offsets;
    auto header = [&](const E& e, bool central, uint32_t offset) {
      U32(out, central ? 0x02014b50 : 0x04034b50);
      if (central) U16(out, 0x031e);  // made by Unix
      U16(out, 20);
      U16(out, 0x0800);  // UTF-8 names
      U16(out, e.stored ? 0 : 8);
      U16(out, 0);
      U16(out, 0x21);
      U32(out, e.stored ? Crc(e.data) : 0);
      U32(out, static_cast<uint32_t>(e.data.size()));
      U32(out, e.size);
      U16(out, static_cast<uint16_t>(e.name.size()));
      U16(out, 0);
      if (central) {
        U16(out, 0);
        U16(out, 0);
        U16(out, 0);
        U32(out, 0100644u << 16);
        U32(out, offset);
      }
      out += e.name;
    };
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (share_local && i > 0) {
        offsets.push_back(0);
        continue;
      }
      offsets.push_back(static_cast<uint32_t>(out.size()));
      header(entries_[i], false, 0);
      out += entries_[i].data;
    }
    uint32_t cd_start = static_cast<uint32_t>(out.size());
    for (size_t i = 0; i < entries_.size(); ++i) header(entries_[i], true, offsets[i]);
    uint32_t cd_size = static_cast<uint32_t>(out.size()) - cd_start;
    size_t n = entries_.size();
    if (n >= 0xFFFF) {
      // ZIP64 end record and locator for the entry count.
      uint64_t z64 = out.size();
      U32(out, 0x06064b50);
      U64(out, 44);
      U16(out, 0x031e);
      U16(out, 45);
      U32(out, 0);
      U32(out, 0);
      U64(out, n);
      U64(out, n);
      U64(out, cd_size);
      U64(out, cd_start);
      U32(out, 0x07064b50);
      U32(out, 0);
      U64(out, z64);
      U32(out, 1);
    }
    U32(out, 0x06054b50);
    U16(out, 0);
    U16(out, 0);
    U16(out, n >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n));
    U16(out, n >= 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n));
    U32(out, cd_size);
    U32(out, cd_start);
    U16(out, 0);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    return path;
  }

 private:
  struct E {
    std::string name;
    uint32_t size;
    std::string data;
    bool stored;
  };
  static uint32_t Crc(const std::string& d) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
  }
  static void U16(std::string& o, uint16_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>(v >> 8);
  }
  static void U32(std::string& o, uint32_t v) {
    U16(o, static_cast<uint16_t>(v & 0xFFFF));
    U16(o, static_cast<uint16_t>(v >> 16));
  }
  static void U64(std::string& o, uint64_t v) {
    U32(o, static_cast<uint32_t>(v & 0xFFFFFFFF));
    U32(o, static_cast<uint32_t>(v >> 32));
  }
  std::vector<E> entries_;
};

}  // namespace qv::testsupport
