/*
 * Builds a whole ZIP archive in memory and writes it to disk in one go. Each item is compressed by
 * its own method, then one header routine is run twice: once for the local header in front of the
 * data, once for the matching record in a separate central directory buffer. That buffer is
 * appended after the last entry and the end record closes the file, so offsets can be taken from
 * the growing string. The number helpers write low byte first whatever the host's byte order.
 */
#pragma once

// A small ZIP writer for the tests: entries whose names, methods, flags and
// checksums the test chooses, including what no ordinary tool writes (NUL in
// a name, a wrong CRC, a declared size far beyond the content).

#include <cstdint>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace velmora::testing {

struct ZipItem {
  std::string name;  // raw bytes
  std::string data;  // uncompressed content
  std::uint16_t method = 0;  // 0 stored, 8 deflate, 93 zstd, 95 xz
  std::uint16_t flags = 0;   // bit 0: encrypted
  bool bad_crc = false;
  // Replaces only the uncompressed size. The compressed size stays the real one, so a reader still
  // finds the next entry.
  std::optional<std::uint64_t> declared_size;  // written as ZIP64 when set
};

inline std::string zip_compress(const ZipItem& it) {
  switch (it.method) {
    case 0: return it.data;
    case 8: {
      z_stream z{};
      // Negative window bits give a raw deflate stream without the zlib header and trailer, which
      // is what ZIP stores for method 8.
      if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
      std::string out(deflateBound(&z, it.data.size()) + 16, '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(it.data.data()));
      z.avail_in = static_cast<uInt>(it.data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      // One call has to consume everything, which works because the output was sized from
      // deflateBound; any other result is an error.
      if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case 93: {
      std::string out(ZSTD_compressBound(it.data.size()), '\0');
      std::size_t n = ZSTD_compress(out.data(), out.size(), it.data.data(), it.data.size(), 3);
      if (ZSTD_isError(n)) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
    case 95: {
      std::string out(lzma_stream_buffer_bound(it.data.size()), '\0');
      std::size_t pos = 0;
      if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(it.data.data()),
                                  it.data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                                  out.size()) != LZMA_OK)
        throw std::runtime_error("xz");
      out.resize(pos);
      return out;
    }
    default: throw std::runtime_error("method");
  }
}

inline void zip_put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void zip_put32(std::string& s, std::uint32_t v) {
  zip_put16(s, v & 0xffff);
  zip_put16(s, v >> 16);
}
inline void zip_put64(std::string& s, std::uint64_t v) {
  zip_put32(s, static_cast<std::uint32_t>(v));
  zip_put32(s, static_cast<std::uint32_t>(v >> 32));
}

inline void write_zip(const std::string& path, const std::vector<ZipItem>& items) {
  std::string file, central;
  for (const auto& it : items) {
    const std::string comp = zip_compress(it);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), static_cast<uInt>(it.data.size())));
    // XOR with a nonzero constant differs from the true checksum for every content, including
    // empty data.
    if (it.bad_crc) crc ^= 0x5a5a5a5a;
    const bool z64 = it.declared_size.has_value();
    const std::uint64_t usize = z64 ? *it.declared_size : it.data.size();
    // Taken before the local header is appended, so the central record points at that header; the
    // first entry gets 0.
    const auto offset = static_cast<std::uint32_t>(file.size());
    std::string extra;
    if (z64) {
      zip_put16(extra, 0x0001);
      zip_put16(extra, 16);
      // The ZIP64 field holds the uncompressed size first, then the compressed one: two 8-byte
      // values, hence the length 16. The 32-bit fields are filled with ones to send the reader
      // here.
      zip_put64(extra, usize);
      zip_put64(extra, comp.size());
    }
    auto header = [&](std::string& s, bool central_dir) {
      zip_put32(s, central_dir ? 0x02014b50 : 0x04034b50);
      if (central_dir) zip_put16(s, 0x031e);  // made by Unix, 3.0
      zip_put16(s, z64 ? 45 : 20);
      zip_put16(s, it.flags);
      zip_put16(s, it.method);
      zip_put16(s, 0);       // time
      zip_put16(s, 0x5921);  // date: 2024-09-01
      zip_put32(s, crc);
      zip_put32(s, z64 ? 0xffffffffu : static_cast<std::uint32_t>(comp.size()));
      zip_put32(s, z64 ? 0xffffffffu : static_cast<std::uint32_t>(usize));
      zip_put16(s, static_cast<std::uint32_t>(it.name.size()));
      zip_put16(s, static_cast<std::uint32_t>(extra.size()));
      if (central_dir) {
        zip_put16(s, 0);  // comment
        zip_put16(s, 0);  // disk
        zip_put16(s, 0);  // internal attributes
        // The Unix mode sits in the upper 16 bits; a trailing slash in the name makes the entry a
        // directory.
        zip_put32(s, (it.name.ends_with("/") ? 040755u : 0100644u) << 16);
        zip_put32(s, offset);
      }
      s += it.name;
      s += extra;
    };
    header(file, false);
    file += comp;
    header(central, true);
  }
  // The central directory starts where the last entry's data ended, so this must be read before it
  // is appended.
  const auto cd_off = static_cast<std::uint32_t>(file.size());
  file += central;
  zip_put32(file, 0x06054b50);
  zip_put16(file, 0);
  zip_put16(file, 0);
  zip_put16(file, static_cast<std::uint32_t>(items.size()));
  zip_put16(file, static_cast<std::uint32_t>(items.size()));
  zip_put32(file, static_cast<std::uint32_t>(central.size()));
  zip_put32(file, cd_off);
  zip_put16(file, 0);
  std::ofstream(path, std::ios::binary) << file;
}

}  // namespace velmora::testing
