#pragma once

// Deflate64 ("enhanced deflate", ZIP method 9): deflate with a 64 KiB window,
// length code 285 carrying 16 extra bits and distance codes 30 and 31. zlib
// and libarchive do not read it, so the backup reader brings its own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "types/result.hpp"

namespace velmora::backup {

// Pulls compressed bytes: fills the span and returns how many were put there,
// 0 at the end of the input.
using ByteSource = std::function<Result<std::size_t, std::string>(std::span<std::uint8_t>)>;
// Takes decompressed bytes; a failure ends the inflation with its text.
using ByteSink = std::function<Result<void, std::string>(std::span<const std::uint8_t>)>;

// Inflates one Deflate64 stream up to its final block. The text of a failure
// says what was wrong with the stream.
Result<void, std::string> inflate64(const ByteSource& in, const ByteSink& out);

}  // namespace velmora::backup
