#include "crypto/hash.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "crypto/kdf.hpp"

namespace velmora {
namespace {

// The input pattern of BLAKE3's published vectors: byte i is i % 251.
Bytes blake3_pattern(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

bool have_b3sum() { return std::system("command -v b3sum >/dev/null 2>&1") == 0; }

std::string temp_path(const std::string& name) {
  return testing::TempDir() + "velmora_crypto_" + std::to_string(::getpid()) + "_" + name;
}

void write_file(const std::string& path, ByteView data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs b3sum over the bytes (arguments already quoted) and returns its hex digest.
std::string b3sum(ByteView data, const std::string& args, ByteView key = {}) {
  std::string data_path = temp_path("data");
  write_file(data_path, data);
  std::string cmd = "b3sum --no-names " + args + " '" + data_path + "'";
  std::string key_path;
  if (!key.empty()) {
    key_path = temp_path("key");
    write_file(key_path, key);
    cmd += " < '" + key_path + "'";
  }
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  std::remove(data_path.c_str());
  if (!key_path.empty()) std::remove(key_path.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

SymKey test_key() {
  SymKey k;
  for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
  return k;
}

class Blake3VsB3sum : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!have_b3sum()) GTEST_SKIP() << "b3sum not installed";
  }
};

TEST_P(Blake3VsB3sum, PlainKeyedAndDeriveModesMatch) {
  Bytes data = blake3_pattern(GetParam());
  SymKey key = test_key();
  EXPECT_EQ(to_hex(hash(data).view()), b3sum(data, ""));
  EXPECT_EQ(to_hex(subkey(key.view(), data).view()), b3sum(data, "--keyed", key.view()));
  EXPECT_EQ(to_hex(derive_key("velmora test context", data).view()),
            b3sum(data, "--derive-key 'velmora test context'"));

  // Fed in uneven pieces, the incremental hasher gives the same digest.
  Blake3Hasher h;
  for (std::size_t at = 0, step = 1; at < data.size(); at += step, step = step * 3 + 1)
    h.update(ByteView(data).subspan(at, std::min(step, data.size() - at)));
  EXPECT_EQ(h.finalize(), hash(data));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Blake3VsB3sum,
                         testing::Values(0, 1, 1023, 1024, 1025, 64 * 1024, 1024 * 1024 + 1));

TEST(ContentNonce, IsThePrefixOfTheHash) {
  for (std::size_t n : {0u, 5u, 4096u}) {
    Bytes data = blake3_pattern(n);
    Nonce a = content_nonce(data);
    EXPECT_EQ(a, content_nonce(data));
    EXPECT_EQ(a, Nonce::from(hash(data).view()));
  }
  // BLAKE3 of the empty string starts af1349b9f5f9a1a6a0404dea.
  EXPECT_EQ(to_hex(content_nonce({}).view()), "af1349b9f5f9a1a6a0404dea");
}

// The chunk derivations, recomputed with b3sum's modes and labels.
TEST(ChunkDerivations, MatchB3sum) {
  if (!have_b3sum()) GTEST_SKIP() << "b3sum not installed";
  SymKey secret = test_key();
  Bytes chunk = blake3_pattern(3000);
  auto [id, key] = chunk_id_and_key(secret.view(), chunk);
  Bytes r;
  ASSERT_TRUE(from_hex(b3sum(chunk, "--keyed", secret.view()), r));
  EXPECT_EQ(to_hex(id.view()), b3sum(r, "--derive-key 'velmora chunk id v1'"));
  EXPECT_EQ(to_hex(key.view()), b3sum(r, "--derive-key 'velmora chunk key v1'"));

  Bytes m = concat(as_bytes("velmora-chunkkey-mask-v1"), id.view());
  ASSERT_EQ(m.size(), 56u);
  Bytes pad;
  ASSERT_TRUE(from_hex(b3sum(m, "--keyed", secret.view()), pad));
  SymKey masked = mask_chunk_key(secret.view(), id, key);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(masked.bytes[i], key.bytes[i] ^ pad[i]);
}

// The library learns the processor's features on its first hash. Each test
// runs in a process of its own under ctest, so here eight threads make the
// process's first hashes at once; ThreadSanitizer reports it if that first
// detection is not settled before them. Sizes reach the one-block, the
// many-chunk and the extended-output paths.
TEST(Blake3Hasher, FirstHashesFromManyThreadsAtOnceAgree) {
  constexpr int kThreads = 8;
  const std::vector<std::size_t> sizes = {1, 1025, 64 * 1024 + 3};
  std::vector<std::vector<Hash>> got(kThreads);
  std::vector<SymKey> derived(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (std::size_t n : sizes) got[t].push_back(hash(blake3_pattern(n)));
      derived[t] = derive_key("velmora test", blake3_pattern(33));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(got[t][i], hash(blake3_pattern(sizes[i]))) << "thread " << t << ", size " << sizes[i];
    }
    EXPECT_EQ(derived[t], derive_key("velmora test", blake3_pattern(33))) << "thread " << t;
  }
}

}  // namespace
}  // namespace velmora
