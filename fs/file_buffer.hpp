#pragma once

// FileBuffer: the whole content of a file being written through a handle.
//
// Small contents live on the heap. Past kMappedFrom bytes the content moves
// once into an anonymous mapping whose spare room is only reserved address
// space: growing it touches no page beyond what is written, and a mapping
// that must move is moved by the kernel (mremap) without copying. A 1 GiB
// copy so holds about 1 GiB, never the 2 GiB of a doubling vector.
//
// Every byte from size() to the end of the room reads as zero, as growing
// a vector with zeros would give.

#include <cstddef>
#include <cstdint>

#include "types/bytes.hpp"

namespace velmora {

class FileBuffer {
 public:
  // Contents above this size go into a mapping.
  static constexpr std::size_t kMappedFrom = std::size_t{1} << 20;

  FileBuffer() = default;
  explicit FileBuffer(Bytes content);
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  FileBuffer(FileBuffer&& other) noexcept;
  FileBuffer& operator=(FileBuffer&& other) noexcept;
  ~FileBuffer();

  std::size_t size() const { return mapped_ ? size_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  const std::uint8_t* data() const { return mapped_ ? mapped_ : heap_.data(); }
  ByteView view() const { return ByteView(data(), size()); }
  operator ByteView() const { return view(); }  // NOLINT: a view, like Bytes gives
  // True when the content lies in a mapping (for tests).
  bool mapped() const { return mapped_ != nullptr; }

  // Cuts or grows with zeros. Throws std::bad_alloc when no room is had.
  void resize(std::size_t n);
  // Places `bytes` at `offset`, growing with zeros up to it when needed.
  void write_at(std::size_t offset, ByteView bytes);

 private:
  void reserve_mapped(std::size_t n);
  void release();

  Bytes heap_;
  std::uint8_t* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::size_t room_ = 0;
};

}  // namespace velmora
