// Arbitrary bytes into the envelope parser, and an accepted payload on into
// the decoder as the sealed payload it would carry.

#include <cstddef>
#include <cstdint>

#include "core/records/formato.hpp"
#include "fuzz/record_shapes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  ByteView input(data, size);
  auto payload = formato::parse(input);
  if (!payload) {
    if (payload.error().display().empty()) __builtin_trap();
    return 0;
  }
  if (payload->data() != data + formato::kHeaderSize ||
      payload->size() != size - formato::kHeaderSize)
    __builtin_trap();
  if (!shapes::roundtrip_holds<shapes::Sealed>(*payload) ||
      !shapes::roundtrip_holds<shapes::Nested>(*payload))
    __builtin_trap();
  return 0;
}
