// Whole-file writes and ranged reads through the real chunk pipeline: local
// stores, the on-disk cache, the journal and a reopened disk.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/catalog/disk_open.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "tests/support/crash_env.hpp"
#include "tests/support/fake_object_store.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/freed_memory.hpp"
#include "tests/support/sanitizer_build.hpp"

namespace velmora {
namespace {

using engine_testing::has_file;
using engine_testing::Space;
namespace fs = std::filesystem;
using testing::FakeObjectStore;
using testing::FakeOp;

using engine_testing::noise;
using engine_testing::slice;

struct Coding {
  const char* name;
  std::uint8_t data;
  std::uint8_t parity;
  bool cached;
};
void PrintTo(const Coding& c, std::ostream* os) { *os << c.name; }

// A disk of the space over `data + parity` LocalStores, created and saved.
class FilesDisk {
 public:
  explicit FilesDisk(const Coding& c) : coding(c) {
    for (int i = 0; i < c.data + c.parity; ++i) {
      auto store =
          LocalStore::open("s" + std::to_string(i), space.dir.path() / ("s" + std::to_string(i)));
      stores.push_back(*store);
    }
    entry = space.entry(7);
    Bytes dk(32, 0x5A);
    space.meta->insert(dk_object_key(entry.id), dk);
    Engine e(derive_disk_key(space.core.user_key_ref(), dk, entry.id), entry.id,
             space.core.disk_meta_store(entry.mode), stores, c.data, c.parity);
    auto saved = e.commit();
    EXPECT_TRUE(saved) << saved.error().display();
  }

  Engine open() const {
    auto opened = open_state_with_journal(space.core.user_key(), entry.id,
                                          space.core.disk_meta_store(entry.mode), stores,
                                          coding.data, coding.parity);
    EXPECT_TRUE(opened) << opened.error().display();
    if (coding.cached) space.core.attach_caches(*opened, entry.mode, entry.id);
    return std::move(*opened);
  }

  // Uploads every staged chunk and records the placements.
  static void drain_all(Engine& e) {
    StagedUploads staged = e.staged_uploads(1u << 20);
    ASSERT_EQ(staged.missing, 0u);
    const UploadTarget target = e.upload_target();
    std::atomic<bool> never{false};
    const DrainOutcome out = drain_pending_uploads(
        std::move(staged.list), target.router, target.disk_hex, never,
        [&](UploadedBatch b) { e.mark_uploaded(b); }, 8);
    ASSERT_FALSE(out.went_offline || out.stall);
  }

  Coding coding;
  Space space;
  std::vector<ObjectStorePtr> stores;
  DiskEntry entry;
};

class FileRoundTrip : public ::testing::TestWithParam<Coding> {};

// Contents of every shape, written, saved, reopened and read back whole and
// by ranges (crossing chunk boundaries, running past the end), first from
// where the write left them, then from the stores alone.
TEST_P(FileRoundTrip, WriteReopenRead) {
  FilesDisk disk(GetParam());
  Bytes text;
  // The sanitizer builds' sizes still give each large file several chunks
  // (the cuts fall between 256 KiB and 4 MiB), so every range crosses some.
  const std::size_t text_size = kSanitizerBuild ? 1'500'000 : 3'000'000;
  const std::size_t noise_size = kSanitizerBuild ? 3'500'000 : 6'500'000;
  for (int i = 0; text.size() < text_size; ++i) {
    const std::string line = "riga " + std::to_string(i) + " del documento di prova\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"/vuoto", {}},
      {"/piccolo.txt", Bytes{'c', 'i', 'a', 'o'}},
      {"/grande.bin", noise(noise_size, 1)},
      {"/testo.txt", text},
  };
  {
    Engine e = disk.open();
    for (const auto& [path, content] : files) {
      auto w = e.write_file(path, content);
      ASSERT_TRUE(w) << path << ": " << w.error().display();
    }
    ASSERT_TRUE(e.commit());
    EXPECT_EQ(EngineTestAccess::fat(e).lookup("/grande.bin").value()->chunks.size() > 2, true);
  }

  const auto check = [&](Engine& e, const char* when) {
    for (const auto& [path, content] : files) {
      auto whole = e.read_file(path);
      ASSERT_TRUE(whole) << when << " " << path << ": " << whole.error().display();
      EXPECT_TRUE(*whole == content) << when << " " << path;
      const FileNode node = **EngineTestAccess::fat(e).lookup(path);
      ASSERT_EQ(node.size, content.size());
      std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges = {
          {0, 0},
          {0, 10},
          {content.size(), 10},
          {content.size() + 5, 1},
          {content.size() > 10 ? content.size() - 10 : 0, 100},
          {3, std::numeric_limits<std::uint64_t>::max()}};
      // Across every chunk boundary.
      std::uint64_t pos = 0;
      for (const ChunkRef& c : node.chunks) {
        pos += c.plain_len;
        if (pos >= 144) ranges.push_back({pos - 144, 1000});
      }
      for (const auto& [off, len] : ranges) {
        auto got = e.read_range(node, off, len);
        ASSERT_TRUE(got) << when << " " << path << " @" << off;
        EXPECT_TRUE(*got == slice(content, off, len)) << when << " " << path << " @" << off;
      }
    }
  };

  Engine e = disk.open();
  check(e, "riaperto");
  if (GetParam().cached) {
    FilesDisk::drain_all(e);
    ASSERT_TRUE(e.commit());
    EXPECT_EQ(e.pending_count(), 0u);
  }
  Engine again = disk.open();
  if (EngineTestAccess::l2(again)) EngineTestAccess::l2(again)->clear();
  check(again, "dai negozi");
}

INSTANTIATE_TEST_SUITE_P(Codings, FileRoundTrip,
                         ::testing::Values(Coding{"uno_zero", 1, 0, false},
                                           Coding{"uno_zero_cache", 1, 0, true},
                                           Coding{"quattro_due", 4, 2, false},
                                           Coding{"quattro_due_cache", 4, 2, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Equal content is stored once, across files and within one file; the node
// lists a repeated chunk each time.
TEST(FileWrite, EqualContentIsStoredOnce) {
  FilesDisk disk({"uno_zero", 1, 0, false});
  Engine e = disk.open();
  const Bytes block = noise(300'000, 2);
  ASSERT_TRUE(e.write_file("/a", block));
  const std::size_t placed = EngineTestAccess::placement(e).size();
  const std::size_t objects = disk.stores[0]->list("").value().size();
  ASSERT_TRUE(e.write_file("/b", block));
  EXPECT_EQ(EngineTestAccess::placement(e).size(), placed);
  EXPECT_EQ(disk.stores[0]->list("").value().size(), objects);
  EXPECT_EQ(**EngineTestAccess::fat(e).lookup("/a"), **EngineTestAccess::fat(e).lookup("/b"));

  // The spec's 262,144 + 1,048,576 node: a range across the two chunks.
  const Bytes first = noise(262'144, 3);
  const Bytes second = noise(1'048'576, 4);
  ASSERT_TRUE(e.write_file("/p1", first));
  ASSERT_TRUE(e.write_file("/p2", second));
  FileNode joined = **EngineTestAccess::fat(e).lookup("/p1");
  const FileNode& tail = **EngineTestAccess::fat(e).lookup("/p2");
  joined.chunks.insert(joined.chunks.end(), tail.chunks.begin(), tail.chunks.end());
  joined.size += tail.size;
  Bytes all = first;
  all.insert(all.end(), second.begin(), second.end());
  // The first chunk from the RAM cache, the second from the store.
  ASSERT_TRUE(e.read_file("/p1"));
  auto got = e.read_range(joined, 262'000, 1'000);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == slice(all, 262'000, 1'000));
}

// A chunk repeated inside one file is sealed and stored once and listed at
// each place, with the values of its first place, whether the file has few
// spans or many; a chunk stored by an earlier file is not stored again.
TEST(FileWrite, RepeatedChunksAreStoredOnceAndListedEachTime) {
  for (const std::size_t blocks : {std::size_t{5}, std::size_t{40}}) {
    SCOPED_TRACE(blocks);
    FilesDisk disk({"uno_zero", 1, 0, false});
    Engine e = disk.open();
    // Fixed 4 KiB chunks, so each block below is one chunk.
    EngineTestAccess::chunker(e) = ChunkerConfig{4096, 4096, 4096};
    const auto block = [](std::size_t b) { return noise(4096, 100 + b); };
    ASSERT_TRUE(e.write_file("/prima", block(999)));
    const std::size_t placed_before = EngineTestAccess::placement(e).size();

    // Block 0 at every third place, block 999 (already stored) at the second,
    // every other place a block of its own.
    std::vector<std::size_t> order;
    std::set<std::size_t> fresh;
    for (std::size_t i = 0; i < blocks; ++i) {
      order.push_back(i == 1 ? 999 : i % 3 == 0 ? 0 : i);
      if (order.back() != 999) fresh.insert(order.back());
    }
    Bytes content;
    for (std::size_t b : order) {
      const Bytes one = block(b);
      content.insert(content.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(e.write_file("/grande", content));
    EXPECT_EQ(EngineTestAccess::placement(e).size(), placed_before + fresh.size());
    const FileNode node = **EngineTestAccess::fat(e).lookup("/grande");
    ASSERT_EQ(node.chunks.size(), blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
      const std::size_t first = std::ranges::find(order, order[i]) - order.begin();
      EXPECT_EQ(node.chunks[i], node.chunks[first]) << i;
    }
    EXPECT_EQ(node.chunks[1], (**EngineTestAccess::fat(e).lookup("/prima")).chunks[0]);
    EXPECT_EQ(e.read_file("/grande").value(), content);
  }
}

// A write seals its new chunks in parallel and stores only masked keys: the
// clear chunk keys it worked with are wiped before their memory is freed.
TEST(FileWrite, ClearChunkKeysAreWipedBeforeRelease) {
  FilesDisk disk({"uno_zero", 1, 0, false});
  Engine e = disk.open();
  const Bytes content = noise(4'000'000, 8);
  velmora::testing::FreedMemoryWatch watch;
  ASSERT_TRUE(e.write_file("/chiavi", content));
  watch.stop();
  const std::vector<ChunkSpan> spans = cdc_split(content, EngineTestAccess::chunker(e));
  ASSERT_GT(spans.size(), 2u);
  EXPECT_GT(watch.blocks(), 0u);
  for (const ChunkSpan& s : spans) {
    const auto [id, key] = chunk_id_and_key(EngineTestAccess::disk_key(e).expose(),
                                            ByteView(content).subspan(s.offset, s.length));
    EXPECT_FALSE(watch.saw(key.view())) << s.offset;
  }
}

// Writes of an engine without an on-disk cache: the keys are masked, a
// failed upload leaves the node and placements as they were, offline fails
// at once.
TEST(FileWrite, UploadFailuresLeaveTheFileAsItWas) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  Engine e(SecretBytes::generate(), space.entry(3).id, space.meta, {fake}, 1, 0);
  const Bytes before{'v', 'e', 'c', 'c', 'h', 'i', 'o'};
  ASSERT_TRUE(e.write_file("/f", before));
  const FileNode old_node = **EngineTestAccess::fat(e).lookup("/f");
  const std::size_t placed = EngineTestAccess::placement(e).size();
  const std::size_t placed_since = EngineTestAccess::new_placements(e).size();

  // A stored key is masked; unmasking gives the sealing key back.
  const ChunkRef& ref = old_node.chunks.at(0);
  EXPECT_TRUE(EngineTestAccess::chunk_keys_masked(e));
  EXPECT_NE(ref.key, chunk_id_and_key(EngineTestAccess::disk_key(e).expose(), before).second);
  EXPECT_EQ(mask_chunk_key(EngineTestAccess::disk_key(e).expose(), ref.id, ref.key),
            chunk_id_and_key(EngineTestAccess::disk_key(e).expose(), before).second);

  const Bytes big = noise(12'000'000, 5);
  fake->script().fail(FakeOp::Put, "", StorageError::backend("rotto"), 1);
  auto failed = e.write_file("/f", big);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().storage_error());
  EXPECT_EQ(failed.error().storage_error()->kind(), StorageErrorKind::Backend);
  EXPECT_EQ(**EngineTestAccess::fat(e).lookup("/f"), old_node);
  EXPECT_EQ(EngineTestAccess::placement(e).size(), placed);
  EXPECT_EQ(EngineTestAccess::new_placements(e).size(), placed_since);

  EngineTestAccess::offline(e) = true;
  auto offline = e.write_file("/f", big);
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().display(), "storage: offline: server non raggiungibile");
  EXPECT_EQ(**EngineTestAccess::fat(e).lookup("/f"), old_node);

  // A directory at the path fails in the table after the chunks were stored.
  EngineTestAccess::offline(e) = false;
  ASSERT_TRUE(e.mkdir("/cartella"));
  auto dir = e.write_file("/cartella", before);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), CoreError::Fat);
}

// A large file is cut in segments at once, then sealed and stored in
// batches: whatever the segment and the batch, the stored bytes, the
// placements and the node are those of one segment and one batch, with
// chunks repeated inside the file and chunks already stored kept once.
// (Object names are fresh random names and the store of each fragment
// follows the stores' free space, so neither is compared.)
TEST(FileWrite, SealingInBatchesStoresWhatOneBatchStores) {
  Space space;
  const DiskId id = space.entry(4).id;
  const Bytes secret = noise(32, 30);
  const Bytes block = noise(700'000, 31);
  Bytes content = noise(9'000'000, 32);
  content.insert(content.begin() + 3'000'000, block.begin(), block.end());
  content.insert(content.end(), block.begin(), block.end());

  // A placement without the names of its objects and stores.
  using Fragments = std::vector<std::pair<std::uint16_t, Hash>>;
  struct Outcome {
    std::vector<Bytes> objects;  // sorted
    std::map<ChunkId, std::pair<std::uint64_t, Fragments>> placement;
    FileNode node;
    std::size_t new_placements = 0;
  };
  const auto run = [&](std::size_t batch, std::size_t segment) {
    std::vector<std::shared_ptr<FakeObjectStore>> fakes;
    std::vector<ObjectStorePtr> stores;
    for (int i = 0; i < 3; ++i) {
      fakes.push_back(FakeObjectStore::create("s" + std::to_string(i)));
      stores.push_back(fakes.back());
    }
    Engine e(SecretBytes(std::span<const std::uint8_t, 32>(secret.data(), 32)), id, space.meta,
             stores, 2, 1);
    EngineTestAccess::seal_batch_bytes(e) = batch;
    EngineTestAccess::cut_segment_bytes(e) = segment;
    EXPECT_TRUE(e.write_file("/prima", block));
    auto written = e.write_file("/grande", content);
    EXPECT_TRUE(written) << written.error().display();
    Outcome out;
    for (const auto& f : fakes)
      for (const std::string& k : f->keys()) out.objects.push_back(*f->object(k));
    std::ranges::sort(out.objects);
    for (const auto& [chunk, entry] : EngineTestAccess::placement(e)) {
      Fragments frags;
      for (const FragmentLoc& l : entry.fragments) frags.emplace_back(l.index, l.frag_hash);
      out.placement.emplace(chunk, std::pair{entry.ct_len, frags});
    }
    out.node = **EngineTestAccess::fat(e).lookup("/grande");
    out.new_placements = EngineTestAccess::new_placements(e).size();
    EXPECT_EQ(e.read_file("/grande").value(), content);
    return out;
  };
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const Outcome whole = run(kAll, kAll);
  ASSERT_GT(whole.node.chunks.size(), 6u);
  // Cut in segments too (set below the chunks' size, so that most of the
  // segments' own cuts must join the file's): the same spans.
  const std::pair<std::size_t, std::size_t> variants[] = {
      {1, kAll}, {std::size_t{1} << 20, kAll}, {std::size_t{3} << 20, kAll},
      {kAll, 1'000'003}, {std::size_t{1} << 20, 2'500'000}};
  for (const auto& [batch, segment] : variants) {
    SCOPED_TRACE("batch " + std::to_string(batch) + ", segment " + std::to_string(segment));
    const Outcome got = run(batch, segment);
    EXPECT_TRUE(got.objects == whole.objects);
    EXPECT_TRUE(got.placement == whole.placement);
    EXPECT_EQ(got.node, whole.node);
    EXPECT_EQ(got.new_placements, whole.new_placements);
  }
}

// An upload failing in a later batch, after earlier batches were stored,
// fails the write and records nothing of it; the same write then succeeds.
TEST(FileWrite, AFailureInALaterBatchRecordsNothing) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  Engine e(SecretBytes::generate(), space.entry(3).id, space.meta, {fake}, 1, 0);
  EngineTestAccess::seal_batch_bytes(e) = 1;
  const Bytes before = noise(2'000, 40);
  ASSERT_TRUE(e.write_file("/f", before));
  const FileNode old_node = **EngineTestAccess::fat(e).lookup("/f");
  const PlacementMap old_placement = EngineTestAccess::placement(e);
  const std::size_t placed_since = EngineTestAccess::new_placements(e).size();

  const Bytes big = noise(12'000'000, 41);
  std::atomic<int> puts{0};
  fake->script().set_hook([&](FakeOp op, std::string_view) -> std::optional<StorageError> {
    if ((op == FakeOp::Put || op == FakeOp::PutLocated) && ++puts == 5)
      return StorageError::backend("rotto");
    return std::nullopt;
  });
  auto failed = e.write_file("/f", big);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().storage_error());
  EXPECT_GE(puts.load(), 5);
  EXPECT_EQ(**EngineTestAccess::fat(e).lookup("/f"), old_node);
  EXPECT_TRUE(EngineTestAccess::placement(e) == old_placement);
  EXPECT_EQ(EngineTestAccess::new_placements(e).size(), placed_since);
  EXPECT_EQ(e.read_file("/f").value(), before);

  fake->script().set_hook({});
  ASSERT_TRUE(e.write_file("/f", big));
  EXPECT_EQ(e.read_file("/f").value(), big);
}

// With an on-disk cache the new chunks are staged (also offline), the write
// never uploads, and a wholly pinned file keeps its new chunks pinned.
TEST(FileWrite, CachedEnginesStageAndKeepPins) {
  FilesDisk disk({"uno_zero_cache", 1, 0, true});
  Engine e = disk.open();
  EngineTestAccess::offline(e) = true;
  const Bytes v1 = noise(10'000, 6);
  ASSERT_TRUE(e.write_file("/doc", v1));
  EXPECT_EQ(disk.stores[0]->list("").value().size(), 0u) << "nothing uploaded by the write";
  const ChunkId c1 = EngineTestAccess::fat(e).lookup("/doc").value()->chunks[0].id;
  EXPECT_TRUE(EngineTestAccess::l2(e)->is_staged(c1));
  EXPECT_TRUE(EngineTestAccess::offline(e)) << "a write never changes the offline flag";

  ASSERT_TRUE(e.pin_paths({"/doc"}));
  const Bytes v2 = noise(10'000, 7);
  ASSERT_TRUE(e.write_file("/doc", v2));
  const ChunkId c2 = EngineTestAccess::fat(e).lookup("/doc").value()->chunks[0].id;
  EXPECT_TRUE(EngineTestAccess::l2(e)->is_staged(c2));
  EXPECT_TRUE(EngineTestAccess::l2(e)->is_pinned(c2));
  ASSERT_TRUE(e.write_file("/altro", noise(5'000, 8)));
  EXPECT_FALSE(EngineTestAccess::l2(e)->is_pinned(
      EngineTestAccess::fat(e).lookup("/altro").value()->chunks[0].id));
  // The first content is kept by nothing now.
  EXPECT_EQ(e.pending_count(), 2u);
}

// A small file's new chunks stay in the RAM cache after the write, so its
// next read opens nothing; a large file's do not push others out.
TEST(FileWrite, SmallFilesStayInTheRamCache) {
  FilesDisk disk({"uno_zero_cache", 1, 0, true});
  Engine e = disk.open();
  const Bytes small = noise(20'000, 21);
  const Bytes large = noise(3u << 20, 22);
  ASSERT_TRUE(e.write_file("/piccolo", small));
  ASSERT_TRUE(e.write_file("/grande", large));
  const auto& cache = EngineTestAccess::chunk_cache(e);
  const ChunkId id = EngineTestAccess::fat(e).lookup("/piccolo").value()->chunks[0].id;
  EXPECT_EQ(cache->get(id), small);
  for (const ChunkRef& c : EngineTestAccess::fat(e).lookup("/grande").value()->chunks)
    EXPECT_FALSE(cache->get(c.id));
  // Served from memory: the cache entry on disk is not needed.
  EngineTestAccess::l2(e)->remove(id);
  EXPECT_EQ(e.read_file("/piccolo").value(), small);
}

// A chunk the on-disk cache cannot keep fails the write: the node would
// otherwise name bytes kept nowhere.
TEST(FileWrite, CacheWriteFailureFailsTheWrite) {
  FilesDisk disk({"uno_zero_cache", 1, 0, true});
  Engine e = disk.open();
  CoreResult<void> written;
  {
    testing::FileSizeLimit full(1024);
    written = e.write_file("/perso", noise(100'000, 9));
  }
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), CoreError::Storage);
  EXPECT_FALSE(EngineTestAccess::fat(e).lookup("/perso"));
  EXPECT_EQ(e.pending_count(), 0u);
}

// A sequential reader's read brings the chunks over the next bytes into the
// RAM cache in the same window, only when the reader has caught up with
// them; a chunk read ahead that fails fails nothing and is fetched again
// when it is really read.
TEST(FileRead, ReadAheadWarmsTheNextChunksOnce) {
  Space space;
  auto fake = FakeObjectStore::create("finto");
  Engine e(SecretBytes::generate(), space.entry(3).id, space.meta, {fake}, 1, 0);
  const Bytes content = noise(14'000'000, 50);
  ASSERT_TRUE(e.write_file("/f", content));  // too large to stay in the RAM cache
  const FileNode node = **EngineTestAccess::fat(e).lookup("/f");
  const std::size_t n = node.chunks.size();
  ASSERT_GT(n, 8u);
  std::vector<std::uint64_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) start[i + 1] = start[i] + node.chunks[i].plain_len;
  const auto& cache = EngineTestAccess::chunk_cache(e);
  const auto cached = [&](std::size_t i) { return cache->contains(node.chunks[i].id); };
  const auto read = [&](std::size_t chunk, std::uint64_t len, std::uint64_t ahead) {
    auto got = e.read_range(node, start[chunk], len, ahead);
    EXPECT_TRUE(got) << chunk;
    if (got) {
      EXPECT_TRUE(*got == slice(content, start[chunk], len)) << chunk;
    }
  };
  // The bytes cached right after chunk i, up to the first chunk not cached.
  const auto cached_after = [&](std::size_t i) {
    std::size_t j = i + 1;
    while (j < n && cached(j)) ++j;
    return start[j] - start[i + 1];
  };
  constexpr std::uint64_t kWindow = 3'000'000;
  fake->script().clear_log();

  // A reader going through the file chunk by chunk: after each read, more
  // than half the window past it is there already (so it never catches up
  // with the read-ahead), nothing is fetched far past the window, and each
  // chunk is asked of the store once.
  for (std::size_t i = 0; i < n; ++i) {
    read(i, 1000, kWindow);
    const std::uint64_t rest = start[n] - start[i + 1];
    if (rest > 0) {
      EXPECT_GT(2 * cached_after(i), std::min(kWindow, rest)) << "after chunk " << i;
    }
    for (std::size_t j = i + 1; j < n; ++j) {
      if (start[j] >= start[i + 1] + kWindow) {
        EXPECT_FALSE(cached(j)) << "chunk " << j << " fetched after reading chunk " << i;
      }
    }
  }
  EXPECT_EQ(fake->script().count(FakeOp::Get), n);

  // A read-ahead that fails fails no read: the chunk is fetched when really read.
  for (std::size_t i = 3; i < n; ++i) cache->remove(node.chunks[i].id);
  fake->script().clear_log();
  const std::string key3 = EngineTestAccess::placement(e).at(node.chunks[3].id).fragments[0].object_key;
  fake->script().fail(FakeOp::Get, key3, StorageError::backend("rotto"), 1);
  read(2, node.chunks[2].plain_len, node.chunks[3].plain_len + 1);  // takes chunks 3 and 4
  EXPECT_FALSE(cached(3));
  EXPECT_TRUE(cached(4));
  EXPECT_EQ(fake->script().count(FakeOp::Get), 2u);
  read(3, 10, 0);
  EXPECT_TRUE(cached(3));
  EXPECT_EQ(fake->script().count(FakeOp::Get), 3u);

  // Without `ahead` nothing past the range is fetched.
  fake->script().clear_log();
  auto plain = e.read_range(node, start[7], 10);
  ASSERT_TRUE(plain);
  EXPECT_EQ(fake->script().count(FakeOp::Get), 1u);
  EXPECT_FALSE(cached(8));
}

// A damaged cache entry is dropped and the chunk fetched from the stores;
// bytes that do not open never enter the cache.
TEST(FileRead, DamagedCacheEntryFallsBackToTheStores) {
  FilesDisk disk({"uno_zero_cache", 1, 0, true});
  const Bytes content = noise(50'000, 10);
  ChunkRef ref;
  {
    Engine e = disk.open();
    ASSERT_TRUE(e.write_file("/f", content));
    FilesDisk::drain_all(e);
    ASSERT_TRUE(e.commit());
    ref = EngineTestAccess::fat(e).lookup("/f").value()->chunks[0];
    // Back into the cache by a read (the write left the small file in the
    // RAM cache: dropped there first), then damaged on disk.
    EngineTestAccess::chunk_cache(e)->remove(ref.id);
    ASSERT_TRUE(e.read_file("/f"));
    ASSERT_TRUE(EngineTestAccess::l2(e)->contains(ref.id));
    std::ofstream(EngineTestAccess::l2(e)->root() / chunk_key_text(ref.id),
                  std::ios::binary | std::ios::trunc)
        << "rovinato";
  }
  Engine e = disk.open();
  auto got = e.read_file("/f");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(*got == content);
  ASSERT_TRUE(EngineTestAccess::l2(e)->get(ref.id));
  Engine fresh = disk.open();
  EXPECT_TRUE(fresh.read_file("/f").value() == content) << "the cache holds good bytes again";

  // Fetched bytes that do not open stay out of the cache.
  EngineTestAccess::l2(e)->remove(ref.id);
  EngineTestAccess::chunk_cache(e)->remove(ref.id);
  ChunkRef wrong = ref;
  wrong.commitment.bytes[0] ^= 1;
  auto bad = e.fetch_chunk(wrong);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), CoreError::Storage);
  EXPECT_FALSE(EngineTestAccess::l2(e)->contains(ref.id));

  // A staged chunk whose cache entry is gone and that has no placement.
  ASSERT_TRUE(e.write_file("/g", noise(1'000, 11)));
  const ChunkId staged = EngineTestAccess::fat(e).lookup("/g").value()->chunks[0].id;
  EngineTestAccess::l2(e)->remove(staged);
  EngineTestAccess::chunk_cache(e)->remove(staged);
  auto missing = e.read_file("/g");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::MissingPlacement);
}

// A staged chunk whose bytes are gone neither stops the others' uploads nor a
// publish of them; both say how many are missing.
TEST(FileDrain, LostStagedChunksAreSkippedAndCounted) {
  FilesDisk disk({"uno_zero_cache", 1, 0, true});
  Engine e = disk.open();
  ASSERT_TRUE(e.write_file("/perso", noise(1'000, 12)));
  ASSERT_TRUE(e.write_file("/tenuto", noise(1'000, 13)));
  EngineTestAccess::l2(e)->remove(EngineTestAccess::fat(e).lookup("/perso").value()->chunks[0].id);

  StagedUploads staged = e.staged_uploads(10);
  EXPECT_EQ(staged.missing, 1u);
  ASSERT_EQ(staged.list.size(), 1u);
  EXPECT_EQ(staged.list[0].first, EngineTestAccess::fat(e).lookup("/tenuto").value()->chunks[0].id);

  auto published = e.prepare_publish(1, "sync", "sync");
  ASSERT_FALSE(published);
  EXPECT_NE(published.error().display().find("1 chunk"), std::string::npos);
  EXPECT_TRUE(EngineTestAccess::placement(e).contains(
      EngineTestAccess::fat(e).lookup("/tenuto").value()->chunks[0].id));
  EXPECT_EQ(e.pending_count(), 1u);
}

// The drain's batches, bound, exit flag and failure handling.
class Drain : public ::testing::Test {
 protected:
  UploadList chunks(std::size_t n) {
    UploadList out;
    for (std::size_t i = 0; i < n; ++i) {
      ChunkId id;
      id.hash.bytes.fill(static_cast<std::uint8_t>(i + 1));
      out.emplace_back(id, Bytes(100, static_cast<std::uint8_t>(i)));
    }
    return out;
  }
  DrainOutcome run(std::size_t n, std::size_t batch = 8) {
    Router router({fake}, 1, 0);
    return drain_pending_uploads(
        chunks(n), router, "00", exit, [&](UploadedBatch b) { batches.push_back(b.size()); },
        batch);
  }
  std::shared_ptr<FakeObjectStore> fake = FakeObjectStore::create();
  std::atomic<bool> exit{false};
  std::vector<std::size_t> batches;
};

TEST_F(Drain, BatchesAndBound) {
  EXPECT_EQ(run(0), DrainOutcome{});
  EXPECT_TRUE(batches.empty());

  EXPECT_EQ(run(20).peak <= 16, true);
  EXPECT_EQ(batches, (std::vector<std::size_t>{8, 8, 4}));
  EXPECT_EQ(fake->object_count(), 20u);

  batches.clear();
  EXPECT_LE(run(3).peak, 3u);
  batches.clear();
  fake->script().set_latency(std::chrono::milliseconds(5), FakeOp::Put);
  const DrainOutcome slow = run(40);
  EXPECT_LE(slow.peak, 16u);
  EXPECT_LE(fake->script().max_in_flight(), 16);

  batches.clear();
  exit = true;
  EXPECT_EQ(run(5), DrainOutcome{});
  EXPECT_TRUE(batches.empty());
}

TEST_F(Drain, OfflineGoesOnAndRevokedStops) {
  fake->script().fail(FakeOp::Put, "", StorageError::offline(), 2);
  const DrainOutcome some = run(5);
  EXPECT_TRUE(some.went_offline);
  EXPECT_FALSE(some.stall);
  EXPECT_EQ(batches, (std::vector<std::size_t>{3}));

  batches.clear();
  fake->script().fail_always(FakeOp::Put, "", StorageError::offline());
  EXPECT_TRUE(run(4).went_offline);
  EXPECT_TRUE(batches.empty());

  // Five successes, one at a time so the order is fixed, then a refusal.
  fake->script().clear_rules();
  batches.clear();
  // Shared with uploads that the stopped drain abandons and that may still run.
  auto puts = std::make_shared<std::atomic<int>>(0);
  fake->script().set_hook([puts](FakeOp op, std::string_view) -> std::optional<StorageError> {
    if (op != FakeOp::Put && op != FakeOp::PutLocated) return std::nullopt;
    if (puts->fetch_add(1) + 1 > 5) return StorageError::auth_revoked();
    return std::nullopt;
  });
  Router router({fake}, 1, 0);
  UploadList list = chunks(30);
  const DrainOutcome stalled = drain_pending_uploads(
      std::move(list), router, "00", exit, [&](UploadedBatch b) { batches.push_back(b.size()); },
      8);
  EXPECT_TRUE(stalled.stall);
  std::size_t delivered = 0;
  for (std::size_t b : batches) delivered += b;
  EXPECT_LE(delivered, 5u);
  EXPECT_LE(fake->script().count(FakeOp::Put), 30u);
}

// Chunks read by their own upload tasks: no more read than the window holds
// beyond those stored, one that cannot be read skipped while the rest go up,
// and none read once the exit flag is set.
TEST_F(Drain, ReadsAsUploadsStart) {
  fake->script().set_latency(std::chrono::milliseconds(2), FakeOp::Put);
  const UploadList all = chunks(40);
  std::vector<ChunkId> ids;
  for (const auto& [id, bytes] : all) ids.push_back(id);
  // Shared with the upload tasks.
  struct Seen {
    std::mutex mu;
    std::unordered_set<ChunkId> read;
  };
  auto seen = std::make_shared<Seen>();
  auto bytes_of = std::make_shared<UploadList>(all);
  const ChunkId lost = ids[7];
  // Reads beyond the chunks already stored, at the most.
  auto most_ahead = std::make_shared<std::atomic<std::size_t>>(0);
  ChunkReader read = [seen, bytes_of, lost, most_ahead, store = fake](const ChunkId& id) -> std::optional<Bytes> {
    std::lock_guard lock(seen->mu);
    seen->read.insert(id);
    const std::size_t ahead = seen->read.size() - std::min(seen->read.size(), store->object_count());
    if (ahead > most_ahead->load()) most_ahead->store(ahead);
    if (id == lost) return std::nullopt;
    for (const auto& [k, v] : *bytes_of)
      if (k == id) return v;
    return std::nullopt;
  };
  Router router({fake}, 1, 0);
  std::unordered_set<ChunkId> delivered;
  const DrainOutcome out = drain_staged_uploads(
      ids, read, router, "00", exit,
      [&](UploadedBatch b) {
        for (const auto& [id, placed] : b) delivered.insert(id);
      },
      1);
  EXPECT_FALSE(out.went_offline || out.stall);
  EXPECT_LE(out.peak, kMaxUploadsInFlight);
  // The lost chunk was read and counts as ahead until the end.
  EXPECT_LE(most_ahead->load(), kMaxUploadsInFlight + 1);
  EXPECT_GT(most_ahead->load(), 1u) << "the uploads overlapped";
  EXPECT_EQ(delivered.size(), 39u);
  EXPECT_FALSE(delivered.contains(lost));
  EXPECT_EQ(fake->object_count(), 39u);

  seen->read.clear();
  exit = true;
  EXPECT_EQ(drain_staged_uploads(ids, read, router, "00", exit, [](UploadedBatch) {}, 8), DrainOutcome{});
  EXPECT_TRUE(seen->read.empty());
}

// A batch's recording holds up no upload: while the caller's callback still
// records the first batch, the other chunks all go up, the bound still holds
// and every placement arrives afterwards.
TEST_F(Drain, UploadsGoOnWhileABatchIsRecorded) {
  fake->script().set_latency(std::chrono::milliseconds(1), FakeOp::Put);
  constexpr std::size_t kChunks = 48;
  Router router({fake}, 1, 0);
  std::size_t stored_during_first = 0;
  std::size_t delivered = 0;
  const DrainOutcome out = drain_pending_uploads(
      chunks(kChunks), router, "00", exit,
      [&](UploadedBatch b) {
        if (delivered == 0) {
          // Bounded wait, so a drain that holds its uploads for the callback
          // fails here instead of hanging.
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (fake->object_count() < kChunks && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          stored_during_first = fake->object_count();
        }
        delivered += b.size();
      },
      1);
  EXPECT_EQ(stored_during_first, kChunks);
  EXPECT_EQ(delivered, kChunks);
  EXPECT_LE(out.peak, kMaxUploadsInFlight);
  EXPECT_LE(fake->script().max_in_flight(), static_cast<int>(kMaxUploadsInFlight));
}

// Version reads: the file's own list for read_version, any list for ranges.
TEST(FileVersions, ReadVersionAndRanges) {
  FilesDisk disk({"uno_zero", 1, 0, false});
  Engine e = disk.open();
  const Bytes v1 = noise(2'000, 14);
  ASSERT_TRUE(e.write_file("/v", v1));
  ASSERT_TRUE(e.record_version("/v", 10));
  ASSERT_TRUE(e.write_file("/v", noise(3'000, 15)));
  ASSERT_TRUE(e.write_file("/altro", noise(10, 16)));
  const std::string hex = e.file_versions("/v").value().at(0).node_hex;

  EXPECT_TRUE(e.read_version("/v", hex).value() == v1);
  std::string upper = hex;
  std::ranges::transform(upper, upper.begin(), [](char c) { return std::toupper(c); });
  EXPECT_TRUE(e.read_version("/v", upper).value() == v1);
  EXPECT_TRUE(e.read_version_range(hex, 100, 50).value() == slice(v1, 100, 50));
  for (const std::string& bad : {hex.substr(1), "zz" + hex.substr(2), std::string()}) {
    EXPECT_EQ(e.read_version("/v", bad).error().kind(), CoreError::VersionNotFound) << bad;
    EXPECT_EQ(e.read_version_range(bad, 0, 1).error().kind(), CoreError::VersionNotFound);
  }
  EXPECT_EQ(e.read_version("/altro", hex).error().kind(), CoreError::VersionNotFound);
  EXPECT_EQ(e.read_version("/manca", hex).error().kind(), CoreError::Fat);
  EXPECT_EQ(e.read_current_range("/manca", 0, 1).error().kind(), CoreError::Fat);
  EXPECT_EQ(e.read_file("/").error().kind(), CoreError::Fat);
}

TEST(FileFormat, ConversionOfACurrentDiskWritesNothing) {
  FilesDisk disk({"uno_zero", 1, 0, false});
  Engine e = disk.open();
  const auto stored = disk.space.meta->get(state_object_key(disk.entry.id));
  ASSERT_TRUE(e.convert_format());
  ASSERT_TRUE(e.convert_format());
  EXPECT_EQ(disk.space.meta->get(state_object_key(disk.entry.id)), stored);
  EXPECT_FALSE(EngineTestAccess::old_format(e));
}

// The disk's stored state rewritten as older releases sealed it.
void rewrite_in_previous_format(const FilesDisk& disk) {
  const std::string key = state_object_key(disk.entry.id);
  BlobStorePtr meta = disk.space.core.disk_meta_store(disk.entry.mode);
  const SecretBytes disk_key = *load_disk_key(disk.space.core.user_key_ref(), disk.entry.id, *meta);
  SymKey state_key = derive_state_key(disk_key, disk.entry.id);
  auto plain = open_state_blob(*meta->get(key), state_key);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(meta->put(key, seal_encoded_previous_format(plain->view(), state_key, kDiskStateLabel)));
  state_key.wipe();
}

bool stored_in_previous_format(const FilesDisk& disk) {
  const Bytes stored = *disk.space.core.disk_meta_store(disk.entry.mode)->get(state_object_key(disk.entry.id));
  return !(stored.size() >= 4 && std::equal(stored.begin(), stored.begin() + 4, "VLMR"));
}

// A state in the previous format opens with the flag set and keeps that form
// through its saves; the conversion writes the current form once, and the
// journal goes on from the converted state.
TEST(FileFormat, APreviousFormatStateIsKeptUntilConverted) {
  FilesDisk disk({"uno_zero", 1, 0, false});
  {
    Engine e = disk.open();
    ASSERT_TRUE(e.write_file("/a", noise(5'000, 1)));
    ASSERT_TRUE(e.commit());
    // A journal record over that state.
    ASSERT_TRUE(e.write_file("/b", noise(4'000, 2)));
    ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));
  }
  rewrite_in_previous_format(disk);
  {
    Engine e = disk.open();
    EXPECT_TRUE(e.uses_old_format());
    EXPECT_TRUE(e.read_file("/a").value() == noise(5'000, 1));
    EXPECT_TRUE(e.read_file("/b").value() == noise(4'000, 2));
    ASSERT_TRUE(e.write_file("/c", noise(3'000, 3)));
    ASSERT_TRUE(e.commit());
    EXPECT_TRUE(stored_in_previous_format(disk));
  }
  {
    Engine e = disk.open();
    EXPECT_TRUE(e.uses_old_format());
    // A change not saved yet goes with the conversion.
    ASSERT_TRUE(e.write_file("/d", noise(2'000, 4)));
    ASSERT_TRUE(e.convert_format());
    EXPECT_FALSE(e.uses_old_format());
    EXPECT_FALSE(stored_in_previous_format(disk));
    ASSERT_TRUE(e.write_file("/e", noise(1'000, 5)));
    ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));
  }
  Engine e = disk.open();
  EXPECT_FALSE(e.uses_old_format());
  for (const auto& [path, seed, size] : std::vector<std::tuple<std::string, int, std::size_t>>{
           {"/a", 1, 5'000}, {"/b", 2, 4'000}, {"/c", 3, 3'000}, {"/d", 4, 2'000}, {"/e", 5, 1'000}}) {
    auto got = e.read_file(path);
    ASSERT_TRUE(got) << path << ": " << got.error().display();
    EXPECT_TRUE(*got == noise(size, seed)) << path;
  }
}

// The pending count is kept between calls: after each operation of the
// table it equals a fresh walk, and once the drain has caught up the next
// count needs no walk at all.
TEST(FilePending, CountAgreesWithAWalkAcrossOperations) {
  FilesDisk disk({"uno_zero_cache", 1, 0, true});
  Engine e = disk.open();
  EngineTestAccess::offline(e) = true;
  unsigned __int128 trashed = 0;
  const std::vector<std::pair<const char*, std::function<void(Engine&)>>> steps = {
      {"write two files",
       [](Engine& x) {
         ASSERT_TRUE(x.write_file("/a", noise(3'000, 1)));
         ASSERT_TRUE(x.write_file("/b", noise(3'000, 2)));
       }},
      {"same content again", [](Engine& x) { ASSERT_TRUE(x.write_file("/c", noise(3'000, 1))); }},
      {"overwrite before upload", [](Engine& x) { ASSERT_TRUE(x.write_file("/b", noise(9, 3))); }},
      {"rename", [](Engine& x) { ASSERT_TRUE(x.rename("/b", "/b2", false)); }},
      {"version kept, then new content",
       [](Engine& x) {
         ASSERT_TRUE(x.record_version("/b2", 10));
         ASSERT_TRUE(x.write_file("/b2", noise(4'000, 4)));
       }},
      {"remove outright", [](Engine& x) { ASSERT_TRUE(x.remove_path("/c")); }},
      {"into the trash",
       [&](Engine& x) {
         auto id = x.move_to_trash("/a", 20);
         ASSERT_TRUE(id);
         trashed = *id;
       }},
      {"trash entry deleted while offline (no collection runs)",
       [&](Engine& x) { (void)x.trash_delete(trashed); }},
      {"snapshot", [](Engine& x) { (void)x.snapshot_create("s", 30); }},
      {"save offline", [](Engine& x) { ASSERT_TRUE(x.commit_with_mode(SaveMode::Incremental)); }},
      {"new file after the save",
       [](Engine& x) { ASSERT_TRUE(x.write_file("/d", noise(2'000, 5))); }},
      {"online again and drained",
       [](Engine& x) {
         EngineTestAccess::offline(x) = false;
         FilesDisk::drain_all(x);
       }},
      {"empty file", [](Engine& x) { ASSERT_TRUE(x.write_file("/e", {})); }},
  };
  const auto walk = [](const Engine& x) { return x.pending_chunks().size(); };
  for (const auto& [name, run] : steps) {
    ASSERT_NO_FATAL_FAILURE(run(e)) << name;
    EXPECT_EQ(e.pending_count(), walk(e)) << name;
    EXPECT_EQ(e.pending_count(), walk(e)) << name << " (asked twice)";
  }
  EXPECT_EQ(e.pending_count(), 0u);
  // Nothing pending: the next count is answered without a walk.
  const auto& tally = EngineTestAccess::pending_tally(std::as_const(e));
  EXPECT_TRUE(tally.known && tally.candidates.empty());

  // A reopened disk counts what its saved state left pending.
  ASSERT_TRUE(e.write_file("/f", noise(5'000, 6)));
  ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));
  const std::size_t before = walk(e);
  e = disk.open();
  EXPECT_EQ(e.pending_count(), before);
  EXPECT_EQ(e.pending_count(), walk(e));
  FilesDisk::drain_all(e);
  EXPECT_EQ(e.pending_count(), 0u);
  EXPECT_EQ(walk(e), 0u);
}

// Uploads recorded batch by batch keep the count standing: after each batch
// it equals a fresh walk without one being made, content only the trash
// keeps included, and a placement recorded twice changes nothing. The first
// chunks of a batch come from the live files, in the walk's order.
TEST(FilePending, UploadsRecordedInBatchesKeepTheCountWithoutAWalk) {
  FilesDisk disk({"uno_zero_cache", 1, 0, true});
  Engine e = disk.open();
  EngineTestAccess::offline(e) = true;
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(e.write_file("/f" + std::to_string(i), noise(3'000, 40 + i)));
  ASSERT_TRUE(e.move_to_trash("/f5", 10));
  EngineTestAccess::offline(e) = false;
  const auto walk = [](const Engine& x) { return x.pending_chunks().size(); };
  const std::vector<ChunkId> all = e.pending_chunks();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(e.staged_batch(3), std::vector<ChunkId>(all.begin(), all.begin() + 3));
  EXPECT_EQ(e.staged_batch(6), all);
  EXPECT_EQ(e.staged_batch(64), all);
  ASSERT_EQ(e.pending_count(), 6u);

  StagedUploads staged = e.staged_uploads(1u << 20);
  ASSERT_EQ(staged.missing, 0u);
  const UploadTarget target = e.upload_target();
  const std::atomic<bool> never{false};
  std::vector<UploadedBatch> batches;
  (void)drain_pending_uploads(std::move(staged.list), target.router, target.disk_hex, never,
                              [&](UploadedBatch b) { batches.push_back(std::move(b)); }, 2);
  ASSERT_EQ(batches.size(), 3u);
  const auto& tally = EngineTestAccess::pending_tally(std::as_const(e));
  for (const UploadedBatch& b : batches) {
    e.mark_uploaded(b);
    ASSERT_TRUE(tally.counted);
    EXPECT_EQ(tally.count, walk(e));
    EXPECT_EQ(tally.placed, EngineTestAccess::placement(std::as_const(e)).size());
    EXPECT_EQ(e.pending_count(), walk(e));
  }
  EXPECT_EQ(e.pending_count(), 0u);
  e.mark_uploaded(batches.front());
  EXPECT_EQ(e.pending_count(), 0u);
  EXPECT_EQ(walk(e), 0u);
  EXPECT_TRUE(e.staged_batch(64).empty());
}

// Staged chunks share their flush, made before a save that names them: a
// crash after a save keeps every file the save recorded readable from the
// cache; only what was written after the last save may be lost.
// A disk's on-disk cache on the crash double; each attach opens it anew for
// an engine, as a restarted program would.
struct CrashCache {
  explicit CrashCache(const FilesDisk& disk)
      : env(std::make_shared<testing::CrashEnv>(disk.space.dir.path() / "crash")),
        root(disk.space.dir.path() / "crash" / "cache") {}
  void attach(Engine& e) {
    auto opened = ChunkL2::open(root, 1u << 30, env);
    ASSERT_TRUE(opened);
    l2 = std::make_shared<ChunkL2>(*opened);
    e.set_l2(l2);
  }
  std::shared_ptr<testing::CrashEnv> env;
  fs::path root;
  // The cache the last attach opened.
  std::shared_ptr<ChunkL2> l2;
};

TEST(FileWrite, StagedChunksOfASavedStateSurviveACrash) {
  FilesDisk disk({"uno_zero_cache", 1, 0, false});
  CrashCache cache(disk);
  const auto attach = [&](Engine& e) { cache.attach(e); };
  auto& env = cache.env;
  std::vector<std::pair<std::string, Bytes>> saved;
  {
    Engine e = disk.open();
    ASSERT_NO_FATAL_FAILURE(attach(e));
    for (int i = 0; i < 20; ++i) {
      saved.emplace_back("/f" + std::to_string(i), noise(1'000 + 997 * i, 100 + i));
      ASSERT_TRUE(e.write_file(saved.back().first, saved.back().second));
    }
    ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));
    ASSERT_TRUE(e.write_file("/dopo", noise(5'000, 99)));
  }
  cache.l2.reset();
  env->crash();
  Engine back = disk.open();
  ASSERT_NO_FATAL_FAILURE(attach(back));
  EXPECT_EQ(back.pending_count(), saved.size());
  for (const auto& [path, content] : saved) {
    auto got = back.read_file(path);
    ASSERT_TRUE(got) << path << ": " << got.error().display();
    EXPECT_EQ(*got, content) << path;
  }
  EXPECT_FALSE(has_file(back, "/dopo")) << "never saved";
}

// Uploads recorded in memory but never saved: after a crash the reopened
// disk still sees the chunks pending, and their staged copies must be there
// to read the files and upload them again (the first uploads stay behind as
// objects nothing names). The next saved drain releases the copies.
TEST(FileWrite, UploadsACrashLeftUnsavedGoUpAgainFromTheirStagedCopies) {
  FilesDisk disk({"uno_zero_cache", 1, 0, false});
  CrashCache cache(disk);
  const auto attach = [&](Engine& e) { cache.attach(e); };
  auto& env = cache.env;
  const fs::path& root = cache.root;
  std::shared_ptr<ChunkL2>& l2 = cache.l2;
  std::vector<std::pair<std::string, Bytes>> files;
  {
    Engine e = disk.open();
    ASSERT_NO_FATAL_FAILURE(attach(e));
    for (int i = 0; i < 12; ++i) {
      files.emplace_back("/f" + std::to_string(i), noise(2'000 + 991 * i, 200 + i));
      ASSERT_TRUE(e.write_file(files.back().first, files.back().second));
    }
    ASSERT_TRUE(e.commit_with_mode(SaveMode::Incremental));
    FilesDisk::drain_all(e);
    ASSERT_EQ(e.pending_count(), 0u);
    // Whatever the drain did to the cache reached the device.
    ASSERT_TRUE(env->sync_dir(root / "staging"));
    ASSERT_TRUE(env->sync_dir(root));
  }
  l2.reset();
  env->crash();
  Engine back = disk.open();
  ASSERT_NO_FATAL_FAILURE(attach(back));
  EXPECT_EQ(back.pending_count(), files.size());
  for (const auto& [path, content] : files) {
    auto got = back.read_file(path);
    ASSERT_TRUE(got) << path << ": " << got.error().display();
    EXPECT_EQ(*got, content) << path;
  }
  FilesDisk::drain_all(back);
  ASSERT_TRUE(back.commit_with_mode(SaveMode::Incremental));
  EXPECT_TRUE(l2->staged_keys().empty());
  EXPECT_EQ(l2->stats().staging_bytes, 0u);

  Engine stored = disk.open();
  EXPECT_EQ(stored.pending_count(), 0u);
  for (const auto& [path, content] : files) {
    auto got = stored.read_file(path);
    ASSERT_TRUE(got) << path << ": " << got.error().display();
    EXPECT_EQ(*got, content) << path;
  }
}

}  // namespace
}  // namespace velmora
