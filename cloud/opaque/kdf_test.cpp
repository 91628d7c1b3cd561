// Published vectors: RFC 5869 (HKDF, SHA-256 test case 1) and RFC 9380
// appendix K.3 (expand_message_xmd with SHA-512).

#include "cloud/opaque/kdf.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::opaque {
namespace {

// The high nibble comes first, so 0x0b becomes "0b", as the vectors are written.
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Both ends are included: range(0x00, 0x0c) gives 13 bytes. The counter is an int because a byte
// counter would wrap at to = 0xff and never end.
Bytes range(std::uint8_t from, std::uint8_t to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

// The 42-byte output spans two SHA-256 blocks, so this covers feeding the first block into the
// second as well as cutting the second to 10 bytes.
TEST(Hkdf, Rfc5869TestCase1) {
  const Bytes ikm(22, 0x0b);
  const Bytes salt = range(0x00, 0x0c);
  const Bytes info = range(0xf0, 0xf9);
  const Bytes prk = hkdf_extract(KdfHash::Sha256, salt, ikm);
  EXPECT_EQ(hex(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(hex(hkdf_expand(KdfHash::Sha256, prk, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // An output shorter than one block is the prefix of the longer one.
  EXPECT_EQ(hex(hkdf_expand(KdfHash::Sha256, prk, info, 10)), "3cb25f25faacd57a9043");
}

// The 0x20 cases keep half of a single SHA-512 block; the 0x80 case needs two blocks and so covers
// the XOR chaining. The empty message gives unrelated outputs for the two lengths because the
// length is hashed into b0, from which every block follows.
TEST(ExpandMessageXmd, Rfc9380Sha512Vectors) {
  const std::string dst = "QUUX-V01-CS02-with-expander-SHA512-256";
  struct Case {
    std::string msg;
    std::size_t len;
    std::string out;
  };
  const Case cases[] = {
      {"", 0x20, "6b9a7312411d92f921c6f68ca0b6380730a1a4d982c507211a90964c394179ba"},
      {"abc", 0x20, "0da749f12fbe5483eb066a5f595055679b976e93abe9be6f0f6318bce7aca8dc"},
      {"abcdef0123456789", 0x20,
       "087e45a86e2939ee8b91100af1583c4938e0f5fc6c9db4b107b83346bc967f58"},
      {"", 0x80,
       "41b037d1734a5f8df225dd8c7de38f851efdb45c372887be655212d07251b921b052b62eaed99b46f72f2ef4cc9"
       "6bf"
       "af254ebbbec091e1a3b9e4fb5e5b619d2e0c5414800a1d882b62bb5cd1778f098b8eb6cb399d5d9d18f5d5842cf"
       "5d1"
       "3d7eb00a7cff859b605da678b318bd0e65ebff70bec88c753b159a805d2c89c55961"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg);
    EXPECT_EQ(hex(expand_message_xmd_sha512(as_bytes(c.msg), as_bytes(dst), c.len)), c.out);
  }
}

}  // namespace
}  // namespace velmora::opaque
