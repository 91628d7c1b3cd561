/*
 * Turns a node into the byte string that names it, hashes that string into its id, and gives the
 * table's errors their Italian text. Both public functions go through encode_into, which computes
 * the exact length first and then moves one write cursor through the put helpers, so the size
 * formulas and the writes must change together. encode_canonical returns fresh bytes, while
 * node_id hashes a buffer kept per thread.
 */
#include "fat/node.hpp"

#include "crypto/hash.hpp"

namespace velmora {

std::string_view FatError::display() const {
  switch (kind()) {
    case NotFound:
      return "non trovato";
    case NotADirectory:
      return "non è una directory";
    case NotAFile:
      return "non è un file";
    case AlreadyExists:
      return "esiste già";
    case InvalidPath:
      return "percorso non valido";
    case Corrupt:
      return "struttura corrotta";
    case NotEmpty:
      return "la cartella non è vuota";
  }
  // Each case above returns, so only a value outside the enum gets here.
  impossible_error_kind();
}

namespace {

void put_be32(std::uint8_t*& p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
  p += 4;
}

void put_be64(std::uint8_t*& p, std::uint64_t v) {
  // High half first: 0x0102030405060708 goes out as 01 02 03 up to 08.
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p, static_cast<std::uint32_t>(v));
}

void put_raw(std::uint8_t*& p, const std::uint8_t* src, std::size_t n) {
  if (n) std::memcpy(p, src, n);
  p += n;
}

// 116 bytes per chunk; must equal what the loop in encode_into writes for one.
constexpr std::size_t kChunkRecord = 32 + 32 + 12 + 32 + 4 + 4;

}  // namespace

namespace {

// Fills out (cleared first, capacity kept) with the canonical bytes.
void encode_into(const Node& node, Bytes& out) {
  out.clear();
  if (const auto* file = std::get_if<FileNode>(&node)) {
    // The buffer is sized once and filled in place.
    out.resize(1 + 8 + 4 + kChunkRecord * file->chunks.size());
    std::uint8_t* p = out.data();
    *p++ = 0x01;
    put_be64(p, file->size);
    put_be32(p, static_cast<std::uint32_t>(file->chunks.size()));
    for (const ChunkRef& c : file->chunks) {
      put_raw(p, c.id.hash.data(), 32);
      put_raw(p, c.key.data(), 32);
      put_raw(p, c.nonce.data(), 12);
      put_raw(p, c.commitment.data(), 32);
      put_be32(p, c.plain_len);
      put_be32(p, c.ct_len);
    }
    return;
  }
  const auto& dir = std::get<DirNode>(node);
  std::size_t total = 1 + 4;
  // Length, name, inode and kind: an entry named "a" takes 4 + 1 + 16 + 1 = 22 bytes, so a
  // directory holding just that is 27 bytes long.
  for (const auto& [name, entry] : dir.entries) total += 4 + name.size() + 16 + 1;
  out.resize(total);
  std::uint8_t* p = out.data();
  *p++ = 0x02;
  put_be32(p, static_cast<std::uint32_t>(dir.entries.size()));
  for (const auto& [name, entry] : dir.entries) {
    put_be32(p, static_cast<std::uint32_t>(name.size()));
    put_raw(p, reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    put_raw(p, entry.inode.data(), 16);
    *p++ = entry.kind == NodeKind::Dir ? 1 : 0;
  }
}

}  // namespace

Bytes encode_canonical(const Node& node) {
  Bytes out;
  encode_into(node, out);
  return out;
}

NodeId node_id(const Node& node) {
  // Interning is on every write path: reuse one buffer per thread instead of
  // allocating per node. Very large buffers (huge directories) are released.
  thread_local Bytes buffer;
  encode_into(node, buffer);
  NodeId id(hash(buffer));
  if (buffer.capacity() > (1u << 20)) Bytes().swap(buffer);
  return id;
}

}  // namespace velmora
