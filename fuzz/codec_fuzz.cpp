// Arbitrary bytes into the record decoder, for every representative shape; a
// decoded value must encode to its announced size and decode back unchanged.

#include <cstddef>
#include <cstdint>

#include "fuzz/record_shapes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!velmora::shapes::all_shapes_hold(velmora::ByteView(data, size))) __builtin_trap();
  return 0;
}
