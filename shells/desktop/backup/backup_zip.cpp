/*
 * Packs a folder tree into a Zip archive and unpacks such an archive back into a folder. Writing
 * goes through libarchive, in a recursive walk that skips links and the archive's own file.
 * Reading first parses the central directory itself, so names, declared sizes and free space are
 * checked before anything is written. libarchive then walks the entries in step with that list,
 * while some compression methods are decoded here from the raw bytes. Either way an entry's bytes
 * pass through one sink, which enforces the declared size and computes the checksum. A restore
 * fills a temporary folder and is renamed into place last, so each error must travel up to the
 * call that removes that folder.
 */
#include "shells/desktop/backup/backup_zip.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include "shells/desktop/backup/inflate64.hpp"

namespace velmora::backup {

namespace fs = std::filesystem;

namespace {

// 1 MiB: the buffer size for file contents, and so the usual step between two progress reports
// while writing.
constexpr std::size_t kChunk = 1 << 20;

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }
std::string io_error(int err) { return "i/o error: " + errno_text(err); }

// Sole owner of one descriptor, with -1 for none. Copying is deleted because two owners would
// close the same number twice, and the second close could hit a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting what close(2) reports (a late write failure).
  int close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    // Forgotten even when close fails, so the destructor does not close the number again.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Runs on the early error returns as well. archive_write_free closes an archive that is still
// open, which can write to its descriptor, so the descriptor has to outlive this owner.
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

std::string writer_text(archive* a) {
  // libarchive returns null here when it has recorded no message, and a std::string must not be
  // built from null.
  const char* s = archive_error_string(a);
  return "i/o error: " + std::string(s ? s : "archive writer failed");
}

// Reads the whole of `n` bytes (short reads are retried); fewer only at the end.
Result<std::size_t, std::string> read_full(int fd, std::uint8_t* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// write(2) may take only part of the buffer; the loop goes on from the first byte not yet taken
// until all `n` are written. An interrupted call is repeated, and any other error ends it with
// part of the data written.
Result<void, std::string> write_full(int fd, const std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, buf, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

// The bytes of the regular files under `folder`, links not followed (as the
// writer takes them); what cannot be read counts nothing.
std::uint64_t tree_bytes(const fs::path& folder) {
  // An estimate for the progress total only: a folder that cannot be listed ends its own loop
  // quietly, whereas TreeWriter::tree reports the same failure as an error.
  std::uint64_t sum = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    auto st = fs::symlink_status(it->path(), sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      sum += tree_bytes(it->path());
    } else if (fs::is_regular_file(st)) {
      auto n = fs::file_size(it->path(), sec);
      if (!sec) sum += n;
    }
  }
  return sum;
}

// The state of one archive-writing walk. tree() recurses over the folders and calls file() for the
// contents, and both emit entries through header(). The archive handle and the progress callback
// are borrowed and must outlive the walk.
struct TreeWriter {
  archive* a;
  // Stamped on every entry in place of the file's own time.
  std::int64_t mtime;
  // Device and inode together identify the archive being written, whatever path leads to it.
  dev_t skip_dev;
  ino_t skip_ino;
  const Progress& progress;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  // One buffer for the whole walk; file() does not recurse, so no two files use it at once.
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kChunk);

  void advance(std::size_t n) {
    done += n;
    // Files can grow after they were counted. With a total of 100 and 90 done, a read of 20 gives
    // 110 done and raises the total to 110, so the callback never sees more done than total.
    total = std::max(total, done);
    if (progress) progress(done, total);
  }

  Result<void, std::string> header(const std::string& name, bool folder, std::int64_t size) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), name.c_str());
    archive_entry_set_filetype(e.get(), folder ? AE_IFDIR : AE_IFREG);
    // Fixed permissions: the source's own mode bits are not carried into the archive.
    archive_entry_set_perm(e.get(), folder ? 0755 : 0644);
    archive_entry_set_mtime(e.get(), mtime, 0);
    if (!folder) archive_entry_set_size(e.get(), size);
    // libarchive's failure codes are negative and fall with severity, so this test lets plain
    // warnings pass and stops on failed or fatal results.
    if (archive_write_header(a, e.get()) < ARCHIVE_WARN) return std::unexpected(writer_text(a));
    return {};
  }

  Result<void, std::string> file(const fs::path& path, const std::string& name) {
    // O_NOFOLLOW: a link put in place since the listing is not followed either.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(io_error(errno));
    struct stat st {};
    // The checks below use the open descriptor rather than the path, so they describe the very
    // file that will be read, even if the path has been replaced since.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error(errno));
    if (!S_ISREG(st.st_mode)) return {};
    // The archive being written may lie inside the folder: it is not taken.
    if (st.st_dev == skip_dev && st.st_ino == skip_ino) return {};
    if (auto r = header(name, false, st.st_size); !r) return r;
    for (;;) {
      auto got = read_full(fd.get(), buf.data(), buf.size());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) break;
      if (archive_write_data(a, buf.data(), *got) < 0) return std::unexpected(writer_text(a));
      advance(*got);
      // read_full comes up short only at the end of the file, which spares one more read. A file
      // of exactly 1 MiB fills the buffer, so its end shows in the next round as 0 bytes.
      if (*got < buf.size()) break;
    }
    if (archive_write_finish_entry(a) < ARCHIVE_WARN) return std::unexpected(writer_text(a));
    return {};
  }

  // Depth first in listing order; a folder's entry comes right before its contents.
  Result<void, std::string> tree(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return std::unexpected("i/o error: " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path& p = it->path();
      std::string leaf = p.filename().string();
      std::replace(leaf.begin(), leaf.end(), '\\', '/');
      // Names are relative to the top folder, whose prefix is empty: file `c` in folder `b` gets
      // the prefix `b/` and becomes `b/c`.
      std::string name = prefix + leaf;
      // Links are never followed: no loop, nothing from outside the folder.
      auto st = fs::symlink_status(p, ec);
      if (ec) return std::unexpected("i/o error: " + ec.message());
      if (fs::is_directory(st)) {
        // The trailing slash marks a folder in a Zip name; is_folder_name relies on it when the
        // archive is read back.
        if (auto r = header(name + "/", true, 0); !r) return r;
        if (auto r = tree(p, name + "/"); !r) return r;
      } else if (fs::is_regular_file(st)) {
        if (auto r = file(p, name); !r) return r;
      }
    }
    if (ec) return std::unexpected("i/o error: " + ec.message());
    return {};
  }
};

// ---- reading ----

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Zip numbers are little-endian: the bytes 50 4b 05 06 give 0x06054b50. Each byte is widened
// before the shift, as a top byte of 0x80 or more would otherwise be shifted into the sign bit of
// an int.
std::uint32_t u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32(p)) | (static_cast<std::uint64_t>(u32(p + 4)) << 32);
}

std::string invalid(std::string_view what) { return "invalid Zip archive: " + std::string(what); }
std::string unsupported(std::string_view what) { return "unsupported Zip archive: " + std::string(what); }

// One central directory record. Sizes and offset are 64 bits wide so that ZIP64 values can replace
// the 32-bit ones. These values, not those of the local header, are what extraction checks
// against.
struct CentralEntry {
  std::string name;  // raw bytes, NULs included
  // Two bits are used here: bit 0 marks an encrypted entry, bit 1 an LZMA stream that has an end
  // marker.
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0;
  std::uint64_t usize = 0;
  // Position of the entry's local header from the start of the file, not of its data.
  std::uint64_t offset = 0;
  std::size_t index = 0;
};

// Reads exactly `n` bytes at `off`, and treats an earlier end of file as an error. pread leaves
// the descriptor's file position alone, which matters because libarchive reads sequentially
// through the same descriptor. The buffer is allocated up front, so callers bound `n` first.
Result<std::vector<std::uint8_t>, std::string> pread_exact(int fd, std::uint64_t off, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, v.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (r == 0) return std::unexpected(invalid("unexpected end of file"));
    got += static_cast<std::size_t>(r);
  }
  return v;
}

// Finds the end record, takes the directory's place from it or from its ZIP64 counterpart, and
// returns the entries in directory order. Any record that does not fit its bounds fails the whole
// archive.
Result<std::vector<CentralEntry>, std::string> read_central(int fd, std::uint64_t file_size) {
  if (file_size < 22) return std::unexpected(invalid("no end of central directory"));
  // The end record is 22 bytes plus a comment of at most 65535, so it starts within the last 65557
  // bytes. A file of 1000 bytes is simply read whole.
  std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, 22 + 65535));
  auto tail = pread_exact(fd, file_size - tail_len, tail_len);
  if (!tail) return std::unexpected(tail.error());
  std::ptrdiff_t at = -1;
  // Searched from the back, so the match nearest the end of the file wins. The index is signed
  // because the loop ends by going below zero.
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(tail_len) - 22; i >= 0; --i)
    if (u32(tail->data() + i) == 0x06054b50) {
      at = i;
      break;
    }
  if (at < 0) return std::unexpected(invalid("no end of central directory"));
  const std::uint8_t* e = tail->data() + at;
  // Back from tail index to file position: in a file of 100000 bytes the tail starts at 34443, so
  // a match at 65535 lies at 99978, which is 22 bytes before the end.
  std::uint64_t eocd_pos = file_size - tail_len + static_cast<std::uint64_t>(at);
  std::uint64_t count = u16(e + 10), cd_size = u32(e + 12), cd_off = u32(e + 16);
  // A ZIP64 locator, if there is one, takes the 20 bytes right before the end record. Without its
  // signature the 32-bit values stand; with it, the record it points to must be valid.
  if (eocd_pos >= 20) {
    auto loc = pread_exact(fd, eocd_pos - 20, 20);
    if (loc && u32(loc->data()) == 0x07064b50) {
      auto z = pread_exact(fd, u64(loc->data() + 8), 56);
      if (!z) return std::unexpected(z.error());
      if (u32(z->data()) != 0x06064b50) return std::unexpected(invalid("bad ZIP64 end of central directory"));
      count = u64(z->data() + 32);
      cd_size = u64(z->data() + 40);
      cd_off = u64(z->data() + 48);
    }
  }
  // Written as a subtraction because the sum of two 64-bit values from the file could wrap around.
  // The check also limits the allocation below to the size of the file.
  if (cd_off > file_size || cd_size > file_size - cd_off) return std::unexpected(invalid("central directory out of bounds"));
  auto cd = pread_exact(fd, cd_off, static_cast<std::size_t>(cd_size));
  if (!cd) return std::unexpected(cd.error());
  std::vector<CentralEntry> out;
  std::size_t p = 0;
  // The count comes from the archive, so nothing is reserved by it. Each entry uses at least 46
  // bytes of the directory, so a count that is too high soon ends in the bounds error.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (p + 46 > cd->size() || u32(cd->data() + p) != 0x02014b50)
      return std::unexpected(invalid("bad central directory entry"));
    const std::uint8_t* h = cd->data() + p;
    CentralEntry ce;
    ce.flags = u16(h + 8);
    ce.method = u16(h + 10);
    ce.crc = u32(h + 16);
    ce.csize = u32(h + 20);
    ce.usize = u32(h + 24);
    std::size_t nlen = u16(h + 28), xlen = u16(h + 30), clen = u16(h + 32);
    ce.offset = u32(h + 42);
    // The name, extra field and comment lengths are checked together before any of those bytes are
    // touched.
    if (p + 46 + nlen + xlen + clen > cd->size()) return std::unexpected(invalid("bad central directory entry"));
    ce.name.assign(reinterpret_cast<const char*>(h + 46), nlen);
    // ZIP64: the values written as all ones follow in the extra field, in order.
    const std::uint8_t* x = h + 46 + nlen;
    // The extra field is a series of records, each with a 2-byte id, a 2-byte length and its data.
    // A record that claims to run past the field ends the walk without an error.
    for (std::size_t q = 0; q + 4 <= xlen;) {
      std::uint16_t id = u16(x + q), len = u16(x + q + 2);
      if (q + 4 + len > xlen) break;
      if (id == 0x0001) {
        const std::uint8_t* v = x + q + 4;
        std::size_t left = len;
        // Consumes 8 bytes only for a field holding all ones, so the order of the three calls
        // below matters. If only the offset is all ones, the record's first 8 bytes are the
        // offset, and both sizes keep their 32-bit values. A record that is too short leaves the
        // field as it was.
        auto take = [&](std::uint64_t& field) {
          if (field != 0xffffffffu) return;
          if (left < 8) return;
          field = u64(v);
          v += 8;
          left -= 8;
        };
        take(ce.usize);
        take(ce.csize);
        take(ce.offset);
      }
      q += 4 + len;
    }
    ce.index = static_cast<std::size_t>(i);
    out.push_back(std::move(ce));
    p += 46 + nlen + xlen + clen;
  }
  return out;
}

// A backslash counts too, matching safe_entry_path, which turns backslashes into slashes.
bool is_folder_name(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Must agree with the dispatch in extract_entries: 9, 14 and 93 go to copy_raw_entry, the rest to
// libarchive. copy_raw_entry takes whatever is neither 9 nor 14 for Zstandard, so a new method
// needs a branch there as well.
bool known_method(std::uint16_t m) {
  return m == 0 || m == 8 || m == 9 || m == 12 || m == 14 || m == 93 || m == 95;
}

// ZIP's LZMA: a 4-byte header (version, properties size), the 5 properties
// bytes, then the raw stream, ended by its end marker when flag bit 1 says so
// and otherwise by the entry's size. liblzma's .lzma decoder reads the same
// stream behind a 13-byte header of properties and size.
Result<void, std::string> copy_lzma(const ByteSource& source, const CentralEntry& ce, const ByteSink& sink) {
  std::vector<std::uint8_t> in(1 << 16), out(1 << 16);
  std::size_t have = 0;
  // The source may return fewer bytes than asked for. Exactly 9 are collected, 4 of header and 5
  // of properties, so that the next read starts at the raw stream.
  while (have < 9) {
    auto got = source(std::span(in.data() + have, 9 - have));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(invalid("truncated LZMA header"));
    have += *got;
  }
  if (u16(in.data() + 2) != 5) return std::unexpected(invalid("bad LZMA properties"));
  std::array<std::uint8_t, 13> alone{};
  std::memcpy(alone.data(), in.data() + 4, 5);
  // All ones means an unknown size in the .lzma header and makes the decoder look for the end
  // marker.
  const std::uint64_t size = (ce.flags & 2) != 0 ? ~std::uint64_t{0} : ce.usize;
  for (int i = 0; i < 8; ++i) alone[5 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  lzma_stream z = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&z, UINT64_MAX) != LZMA_OK) return std::unexpected(io_error(ENOMEM));
  std::unique_ptr<lzma_stream, decltype(&lzma_end)> guard(&z, lzma_end);
  // Passes one piece of input through the decoder and hands the output to the sink. Returns true
  // at the end of the stream and false when more input is needed.
  auto feed = [&](const std::uint8_t* data, std::size_t n, bool finish) -> Result<bool, std::string> {
    z.next_in = data;
    z.avail_in = n;
    for (;;) {
      z.next_out = out.data();
      z.avail_out = out.size();
      lzma_ret r = lzma_code(&z, finish ? LZMA_FINISH : LZMA_RUN);
      if (auto w = sink(std::span<const std::uint8_t>(out.data(), out.size() - z.avail_out)); !w)
        return std::unexpected(w.error());
      if (r == LZMA_STREAM_END) return true;
      if (r != LZMA_OK) return std::unexpected(invalid("LZMA data error " + std::to_string(static_cast<int>(r))));
      // A full output buffer can mean that more output is waiting, so the decoder is called again
      // even with no input left.
      if (z.avail_in == 0 && z.avail_out != 0) return false;
    }
  };
  // The rebuilt 13-byte header goes in first, as if it were the start of the file.
  if (auto r = feed(alone.data(), alone.size(), false); !r) return std::unexpected(r.error());
  for (;;) {
    auto got = source(std::span(in));
    if (!got) return std::unexpected(got.error());
    auto r = feed(in.data(), *got, *got == 0);
    if (!r) return std::unexpected(r.error());
    if (*r) return {};
    if (*got == 0) return std::unexpected(invalid("truncated LZMA stream"));
  }
}

// Copies one entry's content from the archive's own bytes (methods the
// library does not read), checking size and checksum.
Result<void, std::string> copy_raw_entry(int zfd, std::uint64_t file_size, const CentralEntry& ce,
                                         const std::function<Result<void, std::string>(std::span<const std::uint8_t>)>& sink) {
  auto lh = pread_exact(zfd, ce.offset, 30);
  if (!lh) return std::unexpected(lh.error());
  if (u32(lh->data()) != 0x04034b50) return std::unexpected(invalid("bad local file header"));
  // The local header's own name and extra lengths are used, since they may differ from the central
  // ones. With the header at 100, a name of 5 and an extra field of 28, the data starts at 163.
  std::uint64_t data = ce.offset + 30 + u16(lh->data() + 26) + u16(lh->data() + 28);
  if (data > file_size || ce.csize > file_size - data) return std::unexpected(invalid("entry data out of bounds"));
  std::uint64_t pos = data, left = ce.csize;
  // Hands out the compressed bytes in order and returns 0 once `csize` bytes are used up, so a
  // decoder cannot read into the next entry.
  ByteSource source = [&](std::span<std::uint8_t> buf) -> Result<std::size_t, std::string> {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    if (n == 0) return std::size_t{0};
    auto r = pread_exact(zfd, pos, n);
    if (!r) return std::unexpected(r.error());
    std::memcpy(buf.data(), r->data(), n);
    pos += n;
    left -= n;
    return n;
  };
  if (ce.method == 9) {
    auto r = inflate64(source, sink);
    if (!r) return std::unexpected(invalid(r.error()));
    return {};
  }
  if (ce.method == 14) return copy_lzma(source, ce, sink);
  // Zstandard (93).
  std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> z(ZSTD_createDStream(), ZSTD_freeDStream);
  if (!z) return std::unexpected(io_error(ENOMEM));
  (void)ZSTD_initDStream(z.get());
  std::vector<std::uint8_t> in(ZSTD_DStreamInSize()), out(ZSTD_DStreamOutSize());
  // The decoder returns 0 once a frame is complete and flushed. Starting from a nonzero value
  // makes an entry without any compressed bytes count as truncated.
  std::size_t last = 1;
  for (;;) {
    auto got = source(std::span(in));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    ZSTD_inBuffer ib{in.data(), *got, 0};
    while (ib.pos < ib.size) {
      ZSTD_outBuffer ob{out.data(), out.size(), 0};
      last = ZSTD_decompressStream(z.get(), &ob, &ib);
      if (ZSTD_isError(last)) return std::unexpected(invalid(std::string("Zstandard: ") + ZSTD_getErrorName(last)));
      if (auto r = sink(std::span<const std::uint8_t>(out.data(), ob.pos)); !r) return r;
    }
  }
  if (last != 0) return std::unexpected(invalid("Zstandard: truncated frame"));
  return {};
}

}  // namespace

Result<void, std::string> write_backup_zip(const fs::path& top, const fs::path& out, std::int64_t mtime,
                                           const Progress& progress) {
  // An existing file is emptied at once, and the owner-only mode applies only when the file is
  // newly created. The descriptor is declared before the archive handle, so it is closed after the
  // handle is freed.
  Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(errno_text(errno));
  struct stat self {};
  if (::fstat(fd.get(), &self) != 0) return std::unexpected(errno_text(errno));
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  if (!a) return std::unexpected(io_error(ENOMEM));
  if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
      archive_write_set_options(a.get(), "zip:compression=deflate,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 1 << 16) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open_fd(a.get(), fd.get()) != ARCHIVE_OK)
    return std::unexpected(writer_text(a.get()));
  TreeWriter w{a.get(), mtime, self.st_dev, self.st_ino, progress};
  if (progress) {
    w.total = tree_bytes(top);
    progress(0, w.total);
  }
  if (auto r = w.tree(top, ""); !r) return r;
  // Closing writes the central directory, so it has to come before the fsync. The descriptor stays
  // open, since libarchive does not close one it was given, and is closed explicitly to catch a
  // late error.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return std::unexpected(writer_text(a.get()));
  if (::fsync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (fd.close() != 0) return std::unexpected(errno_text(errno));
  return {};
}

// Turns an entry name into a clean relative path, or nullopt if it is absolute, starts with a
// drive letter, holds a NUL or climbs above the top. `a/./b//../c` becomes `a/c`, while
// `a/../../b` is refused at the second `..`. A name such as `./` gives an empty string, meaning
// the top folder itself.
std::optional<std::string> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  if (!n.empty() && n[0] == '/') return std::nullopt;
  if (n.size() >= 2 && n[1] == ':' && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z')))
    return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes n.size(), so the piece after the last slash is handled as well; it is empty
  // for a name like `a/`.
  while (start <= n.size()) {
    std::size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    std::string part = n.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The target may not exist yet, so the path is climbed to its nearest existing ancestor. Any error
// other than a missing path, or running out of parents, gives nullopt, and the caller then skips
// its space check. The figure is what unprivileged users may still use.
std::optional<std::uint64_t> free_space(const fs::path& folder) {
  fs::path p = folder;
  for (;;) {
    struct statvfs sv {};
    if (::statvfs(p.c_str(), &sv) == 0) return static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    if (errno != ENOENT || !p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

namespace {

// More than any data space could hold: a total above it is no backup of ours
// (and a sum that would wrap is refused before it could).
constexpr std::uint64_t kMaxRestoreBytes = std::uint64_t{1} << 50;

// Creates the folders of rel below top, each owner-only; the existing ones
// must be folders.
Result<void, std::string> make_folders(const fs::path& top, const fs::path& rel) {
  fs::path at = top;
  for (const auto& part : rel) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    // Saved because lstat overwrites errno. lstat also reports a link as a link, so a link in a
    // folder's place is refused even when it points to a folder.
    const int err = errno;
    struct stat st {};
    if (err != EEXIST || ::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(errno_text(err));
  }
  return {};
}

// The missing folders of path, from the nearest existing one down, each
// owner-only.
Result<void, std::string> make_parents(const fs::path& path) {
  fs::path existing = path;
  std::vector<fs::path> missing;
  struct stat st {};
  // stat follows links, unlike the check in make_folders, so the way to the target may lead
  // through linked folders. If only `/a` exists, `/a/b/c` collects `c` and then `b`, and the loop
  // below creates them in reverse.
  while (::stat(existing.c_str(), &st) != 0) {
    if (errno != ENOENT || !existing.has_relative_path()) return std::unexpected(errno_text(errno));
    missing.push_back(existing);
    existing = existing.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  return {};
}

// `target` is here the working folder, which must already exist, and `total` serves only the
// progress reports. On failure the files written so far stay for the caller to remove.
Result<void, std::string> extract_entries(int zfd, std::uint64_t file_size, const std::vector<CentralEntry>& central,
                                          const fs::path& target, std::uint64_t total, const Progress& progress);

}  // namespace

Result<void, std::string> extract_backup_zip(const fs::path& archive_path, const fs::path& target,
                                             const Progress& progress) {
  // What a failure says: what went wrong in Italian, the library's or the
  // system's own cause after it.
  auto failed = [](const std::string& cause) {
    return std::unexpected("Ripristino del backup non riuscito: " + cause);
  };
  Fd zfd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (zfd.get() < 0) return failed(errno_text(errno));
  struct stat zst {};
  if (::fstat(zfd.get(), &zst) != 0) return failed(errno_text(errno));
  const auto file_size = static_cast<std::uint64_t>(zst.st_size);
  auto central = read_central(zfd.get(), file_size);
  if (!central) return failed(central.error());

  // A name that would land outside the folder refuses the whole archive: an
  // archive that holds one is not a backup of ours.
  for (const auto& ce : *central)
    if (!safe_entry_path(ce.name)) return failed(invalid("unsafe entry name"));

  // What the files will take, as the archive declares it (each entry is held
  // to its declared size as it is written).
  std::uint64_t needed = 0;
  for (const auto& ce : *central) {
    if (is_folder_name(ce.name)) continue;
    // `needed` never exceeds the limit, so the subtraction cannot wrap. An entry that would pass
    // the limit is refused before it is added.
    if (ce.usize > kMaxRestoreBytes - needed) return failed(invalid("declared sizes too large"));
    needed += ce.usize;
  }
  if (auto free = free_space(target); free && needed > *free)
    return std::unexpected("Spazio insufficiente per il ripristino: servono " + std::to_string(needed) +
                           " byte, liberi " + std::to_string(*free) + ".");
  if (progress) progress(0, needed);

  // Written into a folder of its own beside the target, owner-only from the
  // start, and put in the target's place only once every entry checked out:
  // a failure leaves nothing behind.
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (auto made = make_parents(parent); !made) return failed(made.error());
  // For the target `/d/space` this gives `/d/.space.import-XXXXXX`; mkdtemp replaces the X's in
  // place and creates the folder with mode 0700. Sharing the target's parent lets the final step
  // be a plain rename.
  std::string pattern = (parent / ("." + target.filename().string() + ".import-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return failed(errno_text(errno));
  const fs::path work(pattern);
  auto extracted = extract_entries(zfd.get(), file_size, *central, work, needed, progress);
  if (extracted) {
    // Everything restored reaches the disk before the caller points the
    // settings at it.
    Fd tfd(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (tfd.get() >= 0) (void)::syncfs(tfd.get());
    // An empty target folder is replaced; the check that it is empty is the
    // caller's.
    if (::rename(work.c_str(), target.c_str()) != 0) extracted = std::unexpected(errno_text(errno));
  }
  // Covers a failed rename as well as a failed extraction. An error while cleaning up is ignored,
  // so the message keeps the first cause.
  if (!extracted) {
    std::error_code ec;
    fs::remove_all(work, ec);
    return failed(extracted.error());
  }
  return {};
}

namespace {

// Pairs entries by position: each round takes the next entry of the sorted list and the next
// header from libarchive. Names, sizes and checksums come from the list; libarchive supplies only
// data and its own encryption check. Every path that continues must therefore have read its header
// first.
Result<void, std::string> extract_entries(int zfd_raw, std::uint64_t file_size, const std::vector<CentralEntry>& central,
                                          const fs::path& target, std::uint64_t total, const Progress& progress) {
  std::uint64_t done = 0;
  if (central.empty()) return {};
  // Offers get() as Fd does but never closes: the descriptor belongs to extract_backup_zip, which
  // still holds it.
  struct NotOwned {
    int fd;
    int get() const { return fd; }
  } zfd{zfd_raw};

  std::unique_ptr<archive, ReaderDeleter> a(archive_read_new());
  if (!a) return std::unexpected(io_error(ENOMEM));
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_fd(a.get(), zfd.get(), 1 << 16) != ARCHIVE_OK)
    return std::unexpected(invalid(archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open"));

  // The library walks the entries in the order of their data in the file.
  std::vector<CentralEntry> order = central;
  std::stable_sort(order.begin(), order.end(),
                   [](const CentralEntry& x, const CentralEntry& y) { return x.offset < y.offset; });
  std::vector<std::uint8_t> buf(kChunk);
  for (const auto& ce : order) {
    if ((ce.flags & 1) != 0) return std::unexpected(unsupported("encrypted entry"));
    if (!known_method(ce.method))
      return std::unexpected(unsupported("compression method " + std::to_string(ce.method)));
    archive_entry* ae = nullptr;
    int r = archive_read_next_header(a.get(), &ae);
    if (r == ARCHIVE_EOF) return std::unexpected(invalid("central directory lists more entries than the file holds"));
    if (r < ARCHIVE_WARN) {
      const char* s = archive_error_string(a.get());
      return std::unexpected(invalid(s ? s : "bad entry"));
    }
    if (archive_entry_is_encrypted(ae)) return std::unexpected(unsupported("encrypted entry"));
    auto rel = safe_entry_path(ce.name);
    if (!rel) return std::unexpected(invalid("unsafe entry name"));
    const bool folder = is_folder_name(ce.name);
    // The header has already been read, so skipping here keeps the pairing in step.
    if (rel->empty()) continue;  // the top itself
    const fs::path relp(*rel);
    const fs::path outp = target / relp;
    if (folder) {
      if (auto m = make_folders(target, relp); !m) return m;
      continue;
    }
    // An archive need not list a folder before its files, or at all, so the parents are created
    // here when missing.
    if (auto m = make_folders(target, relp.parent_path()); !m) return m;
    Fd ofd(::open(outp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (ofd.get() < 0) return std::unexpected(errno_text(errno));
    std::uint64_t written = 0;
    uLong crc = crc32(0, nullptr, 0);
    auto sink = [&](std::span<const std::uint8_t> bytes) -> Result<void, std::string> {
      // `written` never exceeds the declared size, so the subtraction cannot wrap. Checking before
      // the write keeps the files within the total that was compared with the free space.
      if (bytes.size() > ce.usize - written) return std::unexpected(invalid("entry larger than its declared size"));
      written += bytes.size();
      for (std::size_t off = 0; off < bytes.size();) {
        // zlib takes the length as a uInt, so a larger span is fed in pieces of at most 1 GiB.
        auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size() - off, 1u << 30));
        crc = crc32(crc, bytes.data() + off, n);
        off += n;
      }
      if (auto w = write_full(ofd.get(), bytes.data(), bytes.size()); !w) return w;
      done += bytes.size();
      if (progress && !bytes.empty()) progress(done, total);
      return {};
    };
    // These methods read the archive through pread and leave the entry's data unread in
    // libarchive, whose next header call skips over it.
    if (ce.method == 9 || ce.method == 14 || ce.method == 93) {
      if (auto c = copy_raw_entry(zfd.get(), file_size, ce, sink); !c) return c;
    } else {
      for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
        if (n < 0) {
          const char* s = archive_error_string(a.get());
          return std::unexpected(invalid(s ? s : "cannot read entry"));
        }
        if (n == 0) break;
        if (auto w = sink(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))); !w) return w;
      }
    }
    if (written != ce.usize) return std::unexpected(invalid("entry shorter than its declared size"));
    // Known only after the whole file is written; the error makes the caller delete the working
    // folder, bad file included.
    if (crc != ce.crc) return std::unexpected(invalid("bad CRC of " + *rel));
    if (ofd.close() != 0) return std::unexpected(errno_text(errno));
  }
  return {};
}

}  // namespace

}  // namespace velmora::backup
