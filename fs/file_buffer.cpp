#include "fs/file_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "storage/buffer_pool.hpp"

namespace velmora {

namespace {

std::size_t page_size() {
  static const std::size_t page = [] {
    const long p = ::sysconf(_SC_PAGE_SIZE);
    return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
  }();
  return page;
}

std::size_t page_up(std::size_t n) {
  const std::size_t p = page_size();
  return (n + p - 1) / p * p;
}

// The smallest room a mapping starts with.
constexpr std::size_t kFirstRoom = std::size_t{8} << 20;

}  // namespace

FileBuffer::FileBuffer(Bytes content) : heap_(std::move(content)) {}

FileBuffer::FileBuffer(FileBuffer&& other) noexcept
    : heap_(std::move(other.heap_)),
      mapped_(std::exchange(other.mapped_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      room_(std::exchange(other.room_, 0)) {
  other.heap_.clear();
}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
  if (this != &other) {
    release();
    heap_ = std::move(other.heap_);
    other.heap_.clear();
    mapped_ = std::exchange(other.mapped_, nullptr);
    size_ = std::exchange(other.size_, 0);
    room_ = std::exchange(other.room_, 0);
  }
  return *this;
}

FileBuffer::~FileBuffer() { release(); }

void FileBuffer::release() {
  if (mapped_) ::munmap(mapped_, room_);
  mapped_ = nullptr;
  size_ = room_ = 0;
  // Kept for the next file instead of freed, whose fresh heap memory cost a
  // page fault every few small files; zeroed whole first, since what comes
  // back to the pool is never a secret.
  if (heap_.capacity() >= kMinShelvedBuffer) {
    std::memset(heap_.data(), 0, heap_.size());
    heap_.resize(heap_.capacity());
    give_buffer(std::move(heap_));
  }
  heap_.clear();
}

void FileBuffer::reserve_mapped(std::size_t n) {
  if (mapped_ && n <= room_) return;
  // Leaving the heap, the room holds all the heap holds as well: a cut of
  // loaded content larger than the first room comes through here with a
  // smaller n, and the cut happens only after the move.
  const std::size_t need = mapped_ ? n : std::max(n, heap_.size());
  // Room is address space only: doubling it costs no memory until written.
  std::size_t room = std::max({need, room_ * 2, kFirstRoom});
  if (room < need) throw std::bad_alloc();  // the doubling overflowed
  room = page_up(room);
  if (room < need) throw std::bad_alloc();
  if (!mapped_) {
    void* p = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                     -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Large pages where the system offers them: a first write into fresh
    // memory then faults once per 2 MiB rather than once per page. Only a
    // hint; it fails harmlessly where there are none.
    ::madvise(p, room, MADV_HUGEPAGE);
    mapped_ = static_cast<std::uint8_t*>(p);
    room_ = room;
    size_ = heap_.size();
    if (size_ != 0) std::memcpy(mapped_, heap_.data(), size_);
    Bytes().swap(heap_);
    return;
  }
  void* p = ::mremap(mapped_, room_, room, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  mapped_ = static_cast<std::uint8_t*>(p);
  room_ = room;
}

void FileBuffer::resize(std::size_t n) {
  if (!mapped_) {
    if (n <= kMappedFrom) {
      heap_.resize(n, 0);
      return;
    }
    reserve_mapped(n);
  } else if (n > room_) {
    reserve_mapped(n);
  }
  if (n < size_) {
    // What is cut reads as zero again if the file grows back; whole pages
    // are handed back to the system, which zeroes them.
    const std::size_t cut_from = page_up(n);
    std::memset(mapped_ + n, 0, std::min(size_, cut_from) - n);
    const std::size_t end = page_up(size_);
    if (end > cut_from) ::madvise(mapped_ + cut_from, end - cut_from, MADV_DONTNEED);
  }
  size_ = n;
}

void FileBuffer::write_at(std::size_t offset, ByteView bytes) {
  const std::size_t end = offset + bytes.size();
  // The whole of a small file in one write (a copy's usual first write): a
  // kept buffer, and nothing zeroed that the write covers at once.
  if (!mapped_ && offset == 0 && heap_.empty() && end <= kMappedFrom && heap_.capacity() < end) {
    heap_ = take_buffer_for_overwrite(end);
    std::memcpy(heap_.data(), bytes.data(), end);
    return;
  }
  if (end > size()) resize(end);
  if (bytes.empty()) return;
  std::uint8_t* base = mapped_ ? mapped_ : heap_.data();
  std::memcpy(base + offset, bytes.data(), bytes.size());
}

}  // namespace velmora
