#pragma once

// Random bytes from the operating system's generator. There is no error
// result: a system without a working generator cannot run this program, so
// a failure ends the process with "OS CSPRNG non disponibile".

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora {

// Fills the whole span; every request goes to the system (no state here).
void fill_random(std::span<std::uint8_t> out);

// Prints "<message>: <status>" to stderr and aborts. Shared by the fatal
// paths of this folder (randomness, AEAD encryption, misuse).
[[noreturn]] void crypto_fatal(std::string_view message, std::string_view status);

// A key argument must hold exactly 32 bytes; anything else is a programming
// error and fatal, never a silent read past the end.
void require_key32(std::span<const std::uint8_t> key);

}  // namespace velmora
