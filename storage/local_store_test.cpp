/*
 * Drives a folder-backed store through its public calls and compares the outcome with the real
 * files on disk, then checks that the offline store answers reads and writes with an error.
 * Fixture tests open their store in a fresh temporary folder, so files can be planted, linked or
 * read there without the store knowing. Durability tests swap in an environment that can drop
 * unflushed data or make flushes fail, and follow a fixed order: put, flush, crash, get. The crash
 * is the step that tells flushed data from data merely written. Temporary names and zeroing are
 * also tested directly through the detail helpers.
 */
#include "storage/local_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "storage/offline_store.hpp"
#include "tests/support/crash_env.hpp"
#include "tests/support/file_size_limit.hpp"
#include "tests/support/forwarding_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using velmora::testing::CrashEnv;
using velmora::testing::TempDir;

// The store's root sits one level below the temporary base folder. That gap lets a test put files
// beside the root and see that no key, link or removal reaches them.
class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable string. Afterwards
    // tmpl holds the name of the folder really made.
    std::string tmpl = (fs::temp_directory_path() / "velmora-local-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base = tmpl;
    root = base / "space";
    auto s = LocalStore::open("local", root);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use store
    // without checking it for null.
    ASSERT_TRUE(s);
    store = *s;
  }
  void TearDown() override { fs::remove_all(base); }

  // Writes past the store, so a store already open has not counted these bytes. The stream is a
  // temporary that closes at the end of the statement, which puts the content in the file before
  // the helper returns.
  void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string. The tests compare with non-empty
  // contents, so a missing file cannot pass for a right one.
  std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Lists a single level, dot files included, so a leftover temporary shows up here. The iteration
  // order is unspecified, which is why folders with several entries are compared without regard to
  // order.
  std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path base, root;
  std::shared_ptr<LocalStore> store;
};

TEST_F(LocalStoreTest, OpenCreatesTheRootOrFailsWithBackend) {
  // None of the three nested folders exists yet, so opening has to make the whole chain.
  auto nested = LocalStore::open_owned("cache:a", base / "x" / "y" / "z");
  ASSERT_TRUE(nested);
  EXPECT_TRUE(fs::is_directory(base / "x" / "y" / "z"));
  EXPECT_EQ((*nested)->name(), "cache:a");
  EXPECT_EQ(store->name(), "local");

  write_file(base / "file", "x");
  // A regular file stands where a parent folder is needed, so the root cannot be made and open has
  // to return an error instead of a store.
  auto bad = LocalStore::open("local", base / "file" / "sub");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StorageErrorKind::Backend);
}

TEST_F(LocalStoreTest, PutCreatesFoldersReplacesAtomicallyAndLeavesNoTemporary) {
  ASSERT_TRUE(store->put("disks/ab/obj/cd", to_bytes("first")));
  // The comparison is with the full listing, so a temporary file left beside "cd" would fail it.
  EXPECT_EQ(names_in(root / "disks" / "ab" / "obj"), std::vector<std::string>{"cd"});
  EXPECT_EQ(store->get("disks/ab/obj/cd"), to_bytes("first"));
  // A fragment is new nearly always; one put again still replaces it whole.
  ASSERT_TRUE(store->put("disks/ab/obj/cd", to_bytes("again, longer")));
  EXPECT_EQ(names_in(root / "disks" / "ab" / "obj"), std::vector<std::string>{"cd"});
  EXPECT_EQ(store->get("disks/ab/obj/cd"), to_bytes("again, longer"));

  ASSERT_TRUE(store->put("account", to_bytes("v1")));
  ASSERT_TRUE(store->put("account", to_bytes("second value")));
  EXPECT_EQ(store->get("account"), to_bytes("second value"));
  // An object of zero bytes still exists: get answers with empty bytes, not with not_found.
  ASSERT_TRUE(store->put("empty", {}));
  EXPECT_EQ(store->get("empty"), Bytes{});
  EXPECT_THAT(names_in(root), UnorderedElementsAre("disks", "account", "empty"));

  // A missing file and a missing folder on the way to it give the same answer, so callers need not
  // tell them apart.
  EXPECT_EQ(store->get("nope").error(), StorageError::not_found());
  EXPECT_EQ(store->get("disks/none/x").error(), StorageError::not_found());
}

// The machine's files, except that an unnamed file is never linked in: a
// system without any way to link one says so only when the link is tried.
class LinkRefusingEnv final : public velmora::testing::ForwardingEnv {
 public:
  // Fails at the last step of the unnamed-file way, which forces the store to fall back within the
  // same put.
  EnvResult<bool> commit_new(NewFile&) override {
    ++refused;
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  }

  int refused = 0;
};

// A fragment whose unnamed file cannot be linked is still stored, counted
// once, and leaves nothing else behind.
TEST_F(LocalStoreTest, AFragmentThatCannotBeLinkedIsWrittenTheReplacingWay) {
  auto env = std::make_shared<LinkRefusingEnv>();
  auto s = LocalStore::open("local", base / "refusing", {.env = env});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->put("disks/ab/obj/f", to_bytes("fragment")));
  // Shows that linking was really tried. Without this check the test would also pass for a store
  // that went straight to the replacing way.
  EXPECT_GE(env->refused, 1);
  EXPECT_EQ((*s)->get("disks/ab/obj/f"), to_bytes("fragment"));
  EXPECT_EQ(names_in(base / "refusing" / "disks" / "ab" / "obj"), std::vector<std::string>{"f"});
  // "fragment" is 8 bytes long. Counting both the refused attempt and the fallback would give 16.
  EXPECT_EQ((*s)->usage(), (StoreUsage{8, std::nullopt}));
  ASSERT_TRUE((*s)->flush_durable());
}

TEST_F(LocalStoreTest, LocatedCallsAreTheTraitDefaults) {
  auto loc = store->put_located("k", to_bytes("v"));
  ASSERT_TRUE(loc);
  // Two layers are checked: the call itself succeeded, and the optional inside it is empty because
  // this store has no location to report.
  EXPECT_FALSE(loc->has_value());
  // The location passed in matches nothing, yet the object is found, so the key alone decides what
  // is read.
  EXPECT_EQ(store->get_located("k", std::string("ignored")), to_bytes("v"));
  EXPECT_FALSE(store->supports_prefix_delete());
}

TEST_F(LocalStoreTest, ListWalksEverythingButDotFilesAndUsageCountsThem) {
  ASSERT_TRUE(store->put("account", to_bytes("12345")));
  ASSERT_TRUE(store->put("disks/ab/obj/cd", to_bytes("123")));
  ASSERT_TRUE(store->put("disks/ab/state", to_bytes("12")));
  ASSERT_TRUE(store->put("disks/abc/state", to_bytes("1")));
  write_file(root / "disks" / "ab" / "obj" / ".cd.tmp1-9", "leftover");  // 8 bytes
  // Only the file's own name decides whether it is hidden. "inside" has no leading dot, so it is
  // listed although its folder has one.
  write_file(root / ".hidden" / "inside", "7");
  // Files written behind the store's back are counted when it is opened.
  store = *LocalStore::open("local", root);

  auto all = store->list("");
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, UnorderedElementsAre("account", "disks/ab/obj/cd", "disks/ab/state",
                                         "disks/abc/state", ".hidden/inside"));
  // The final "/" ends the match at a folder boundary. Without it "disks/abc/state" would match as
  // well.
  EXPECT_THAT(*store->list("disks/ab/"), UnorderedElementsAre("disks/ab/obj/cd", "disks/ab/state"));
  EXPECT_THAT(*store->list("zzz/"), ::testing::IsEmpty());
  // In order: account 5, cd 3, the two state files 2 and 1, the leftover temporary 8 and the file
  // in .hidden 1, which makes 20. The leftover is missing from the list but still takes up space.
  EXPECT_EQ(store->usage(), (StoreUsage{5 + 3 + 2 + 1 + 8 + 1, std::nullopt}));

  // Here the change behind the store's back must show without opening it again: with the root
  // gone, list is empty rather than an error and usage is 0, not the earlier 20.
  fs::remove_all(root);
  EXPECT_THAT(*store->list(""), ::testing::IsEmpty());
  EXPECT_EQ(store->usage(), (StoreUsage{0, std::nullopt}));
}

TEST(ValidateStoreKey, RefusesKeysThatReachTheRootOrClimbOutOfIt) {
  // Both separators count, and surrounding white space is ignored, including the wide space
  // U+3000. A key is refused when nothing but separators, spaces or "." is left, or when one of
  // its levels is "..".
  for (const char* k : {"", "   ", "/", "//", "\\", " / ", "/\\/", ".", "..", " .. ", "/../",
                        "a/../b", "a\\..\\b", "..\\x", "a/..", "\t..\n", "\u3000..\u3000"}) {
    EXPECT_FALSE(validate_store_key(k)) << k;
  }
  // Two dots matter only as a whole level, so "..." and "a..b" are ordinary names. This check is
  // looser than the one in put: it accepts a trailing "/" and a leading one, while put refuses
  // "a/" and an absolute path, as a later test shows.
  for (const char* k : {"./a", "...", "a..b", "disks/ab/", "/account", "account.bak", ".x"}) {
    EXPECT_TRUE(validate_store_key(k)) << k;
  }
}

TEST_F(LocalStoreTest, DeleteRefusesDangerousKeysAndToleratesMissingFiles) {
  ASSERT_TRUE(store->put("a/b", to_bytes("x")));
  for (const char* k : {"", "  ", "//", ".", "..", "a/../b", "a\\..\\b"}) {
    auto r = store->remove(k);
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error(),
              StorageError::backend(std::string("delete rifiutato: chiave pericolosa ") +
                                    velmora::quoted(k) + " (protezione anti wipe-root, FIX-3)"));
  }
  // The message quotes the key and escapes it: each backslash of the key appears twice in the
  // text, and so four times in this literal.
  EXPECT_EQ(store->remove("a\\..\\b").error().display(),
            "backend: delete rifiutato: chiave pericolosa \"a\\\\..\\\\b\" (protezione anti "
            "wipe-root, FIX-3)");
  EXPECT_TRUE(fs::exists(root / "a" / "b"));

  // These keys are accepted but name no file. Removing what is not there counts as success, so a
  // removal can be repeated without harm.
  EXPECT_TRUE(store->remove("./zz"));
  EXPECT_TRUE(store->remove("..."));
  EXPECT_TRUE(store->remove("missing/file"));
  // "a" is a folder that still holds "b". remove deals with single objects and must fail here;
  // taking away a whole folder is the work of remove_prefix.
  auto folder = store->remove("a");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), StorageErrorKind::Backend);
  EXPECT_TRUE(store->remove("a/b"));
  EXPECT_FALSE(fs::exists(root / "a" / "b"));
}

// Every operation, not only the removals, keeps to the root.
TEST_F(LocalStoreTest, EveryOperationRefusesKeysThatWouldLeaveTheRoot) {
  write_file(base / "outside", "keep");
  const std::string abs = (base / "outside").string();
  // Not all of these climb out: "a//b" and "a/" stay below the root but are refused too, because a
  // level in them is empty.
  for (std::string k :
       {std::string("../outside"), std::string("a/../../outside"), abs,
        std::string("\\..\\outside"), std::string("a//b"), std::string("a/"), std::string("..")}) {
    auto put = store->put(k, to_bytes("evil"));
    ASSERT_FALSE(put) << k;
    EXPECT_EQ(put.error(),
              StorageError::backend("put rifiutato: chiave pericolosa " + velmora::quoted(k) +
                                    " (protezione anti wipe-root, FIX-3)"));
    auto get = store->get(k);
    ASSERT_FALSE(get) << k;
    EXPECT_EQ(get.error(),
              StorageError::backend("get rifiutato: chiave pericolosa " + velmora::quoted(k) +
                                    " (protezione anti wipe-root, FIX-3)"));
    EXPECT_FALSE(store->remove(k)) << k;
  }
  // A trailing "/" is normal for a prefix, so "a/" is absent from this list, and each entry has
  // another ground for refusal: a "..", an absolute path or an empty level.
  for (std::string p : {std::string("../outside/"), std::string("a/../../outside"), abs + "/",
                        std::string("\\..\\outside"), std::string("a//b/")}) {
    EXPECT_FALSE(store->remove_prefix(p)) << p;
    EXPECT_FALSE(store->remove_prefix_secure(p)) << p;
  }
  EXPECT_EQ(read_file(base / "outside"), "keep");
  // A refused put must leave no trace. Making parent folders before checking the key would show up
  // here or in the root, for instance as a folder "a" from "a/../../outside".
  EXPECT_THAT(names_in(base), UnorderedElementsAre("space", "outside"));
  EXPECT_THAT(names_in(root), ::testing::IsEmpty());
  // A backslash separates levels as "/" does, inside the root.
  ASSERT_TRUE(store->put("x\\y", to_bytes("1")));
  EXPECT_EQ(store->get("x/y"), to_bytes("1"));
  EXPECT_THAT(*store->list("x/"), UnorderedElementsAre("x/y"));
}

TEST_F(LocalStoreTest, RemovePrefixRemovesTheNamedFolderOrFile) {
  // An empty prefix lists everything in list, but here it would mean removing the root itself, so
  // it is refused along with "/".
  for (const char* p : {"/", "", "..", "a/../"}) {
    auto r = store->remove_prefix(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(),
              StorageError::backend(std::string("remove_prefix rifiutato: prefix pericoloso ") +
                                    velmora::quoted(p) + " (protezione anti wipe-root, FIX-3)"));
  }
  ASSERT_TRUE(store->put("disks/ab/obj/1", to_bytes("x")));
  ASSERT_TRUE(store->put("disks/ab/state", to_bytes("x")));
  ASSERT_TRUE(store->put("disks/abc/state", to_bytes("x")));
  ASSERT_TRUE(store->put("account", to_bytes("x")));
  EXPECT_TRUE(store->remove_prefix("disks/ab/"));
  EXPECT_FALSE(fs::exists(root / "disks" / "ab"));
  // The prefix names a folder and not a run of letters, so "disks/abc" outlives the removal of
  // "disks/ab/".
  EXPECT_TRUE(fs::exists(root / "disks" / "abc" / "state"));
  EXPECT_TRUE(store->remove_prefix("disks/none/"));
  // Without a trailing "/" the prefix may also name one file, which is then removed like a folder
  // would be.
  EXPECT_TRUE(store->remove_prefix("account"));
  EXPECT_FALSE(fs::exists(root / "account"));
}

TEST(LocalStoreOverwrite, ZerosInPiecesOfOneMebibyte) {
  std::string tmpl = (fs::temp_directory_path() / "velmora-zero-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  // writes is the size divided by one mebibyte, rounded up: 3 MiB takes 3 writes, 100 bytes take
  // 1, one byte over a mebibyte takes 2 and an empty file takes none.
  struct Case {
    std::size_t size;
    std::size_t writes;
  };
  for (auto c : {Case{3 << 20, 3}, Case{100, 1}, Case{0, 0}, Case{(1 << 20) + 1, 2}}) {
    const fs::path f = dir / "f";
    std::ofstream(f, std::ios::binary) << std::string(c.size, 'A');
    // The return value counts writes, not bytes. Comparing the whole content afterwards also shows
    // that the file kept its length, with the last short piece neither cut off nor padded to a
    // full mebibyte.
    EXPECT_EQ(local_store_detail::overwrite_with_zeros(f), c.writes) << c.size;
    std::ifstream in(f, std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(content, std::string(c.size, '\0')) << c.size;
  }
  EXPECT_EQ(local_store_detail::overwrite_with_zeros(dir / "missing"), 0u);
  fs::remove_all(dir);
}

TEST_F(LocalStoreTest, SecureRemovalOverwritesThenRemoves) {
  auto r = store->remove_prefix_secure("/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "backend: remove_prefix_secure rifiutato: prefix pericoloso \"/\" (anti wipe-root, "
            "FIX-3)");
  ASSERT_TRUE(store->put("disks/ab/obj/big", Bytes(3 << 20, 0xAB)));
  ASSERT_TRUE(store->put("disks/ab/state", Bytes(100, 0xCD)));
  ASSERT_TRUE(store->put("disks/ab/empty", {}));
  ASSERT_TRUE(store->put("disks/abc/state", Bytes(10, 0xEF)));
  // Second names of the same files show what was written to them.
  fs::create_hard_link(root / "disks/ab/obj/big", base / "big-link");
  // A hard link keeps the data readable after the store's own name is gone. Zeros written to a new
  // file and renamed over the old one would leave the old bytes visible through these links.
  fs::create_hard_link(root / "disks/ab/state", base / "state-link");
  fs::create_hard_link(root / "disks/abc/state", base / "sibling-link");

  // Without the final "/" the listing also matches disks/abc, which the removal does not
  // reach; the overwrite keeps to what is removed.
  ASSERT_TRUE(store->remove_prefix_secure("disks/ab"));
  EXPECT_FALSE(fs::exists(root / "disks" / "ab"));
  EXPECT_EQ(read_file(base / "big-link"), std::string(3 << 20, '\0'));
  EXPECT_EQ(read_file(base / "state-link"), std::string(100, '\0'));
  // The sibling folder whose name begins with the same letters is neither overwritten
  // nor removed.
  EXPECT_EQ(read_file(base / "sibling-link"), std::string(10, '\xEF'));
  EXPECT_TRUE(fs::exists(root / "disks" / "abc" / "state"));
}

// Temporary siblings are unique per write, also against a leftover or another process.
TEST_F(LocalStoreTest, TemporaryNamesAreUniquePerWrite) {
  const std::uint64_t n = local_store_detail::next_temp_number();
  // The numbers must keep growing, because within one process the number is the only part that
  // tells two temporary names for the same key apart.
  EXPECT_GT(local_store_detail::next_temp_number(), n);
  const std::string name = local_store_detail::temp_name("cd", 7);
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\.cd\.tmp[0-9]+-7)"))) << name;
  EXPECT_NE(name, local_store_detail::temp_name("cd", 8));
  // ".{name}.tmp{pid}-{n}" exactly, whatever the lengths: leftovers of older
  // runs are recognised by that form.
  const std::string pid = std::to_string(::getpid());
  // Covers the shortest number, one digit, and the largest 64-bit one, twenty digits, so that a
  // name built in a buffer of the wrong size would be noticed.
  for (const std::uint64_t k : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
    EXPECT_EQ(local_store_detail::temp_name("cd", k), ".cd.tmp" + pid + "-" + std::to_string(k));
    const std::string long_name(200, 'x');
    EXPECT_EQ(local_store_detail::temp_name(long_name, k),
              "." + long_name + ".tmp" + pid + "-" + std::to_string(k));
  }

  // A file already holding the next temporary name is left alone.
  const std::uint64_t next = local_store_detail::next_temp_number() + 1;
  // The call above used up one number, so the next temporary name is expected to carry the one
  // after it. Putting a file there first makes the store meet a taken name, which it must neither
  // overwrite nor treat as a failure.
  const fs::path squat = root / local_store_detail::temp_name("k", next);
  write_file(squat, "someone else's");
  ASSERT_TRUE(store->put("k", to_bytes("mine")));
  EXPECT_EQ(read_file(squat), "someone else's");
  EXPECT_EQ(store->get("k"), to_bytes("mine"));
}

TEST_F(LocalStoreTest, ConcurrentPutsOfOneKeyNeverShowAPartialFile) {
  constexpr int kWriters = 4, kPuts = 25;
  constexpr std::size_t kSize = 64 << 10;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done) {
      auto got = store->get("shared/key");
      // Before the first put completes there is no object yet, so a failed get is passed over and
      // not counted as bad.
      if (!got) continue;
      // Each put fills the object with one repeated byte. A wrong size means a partial file, and
      // two different bytes mean a mix of two puts.
      if (got->size() != kSize ||
          std::any_of(got->begin(), got->end(), [&](auto b) { return b != got->front(); })) {
        ++bad;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPuts; ++i) {
        // The value runs from 0 to 3 * 25 + 24 = 99, so it fits in a byte and differs for each of
        // the hundred puts.
        if (!store->put("shared/key", Bytes(kSize, static_cast<std::uint8_t>(w * kPuts + i)))) {
          ++bad;
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined, so the reader keeps reading for as long as puts are
  // running. The reader is then joined before its count is checked.
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(names_in(root / "shared"), std::vector<std::string>{"key"});
}

// A write that fails halfway (a full disk) leaves the object as it was and no
// half-written temporary file behind: with a fresh name per write, nothing would
// ever reuse or remove it.
TEST_F(LocalStoreTest, FailedWriteKeepsTheObjectAndLeavesNoTemporary) {
  const char* keys[] = {"disks/ab/state", "disks/ab/obj/f"};  // a record, a deferred fragment
  for (const char* k : keys) ASSERT_TRUE(store->put(k, to_bytes("old")));
  {
    velmora::testing::FileSizeLimit full(1024);
    for (const char* k : keys) {
      // 4096 bytes exceed the limit of 1024, so the write breaks off partway. Both keys are tried
      // because records and deferred fragments are written in different ways.
      auto r = store->put(k, Bytes(4096, 1));
      ASSERT_FALSE(r) << k;
      EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend) << k;
    }
  }
  for (const char* k : keys) EXPECT_EQ(store->get(k), to_bytes("old")) << k;
  EXPECT_THAT(names_in(root / "disks" / "ab"), UnorderedElementsAre("state", "obj"));
  EXPECT_THAT(names_in(root / "disks" / "ab" / "obj"), UnorderedElementsAre("f"));
  // Two objects of 3 bytes each. The failed puts must add nothing to the count, nor take away the
  // size of the object they meant to replace.
  EXPECT_EQ(store->usage(), (StoreUsage{6, std::nullopt}));
}

// Records are flushed when put returns; fragments wait for flush_durable. A crash
// keeps exactly what was flushed.
TEST_F(LocalStoreTest, DurabilityOfRecordsAndBatchedFragments) {
  auto env = std::make_shared<CrashEnv>(base / "crash");
  // Puts the shared environment into the options, replacing whatever was there, so the nullptr
  // given by the later calls never reaches a store.
  auto open = [&](std::string_view sub, LocalStoreOptions options = {}) {
    options.env = env;
    return *LocalStore::open(sub, base / "crash" / sub, options);
  };
  auto s = open("space");
  ASSERT_TRUE(s->put("disks/ab/state", to_bytes("s")));
  ASSERT_TRUE(s->put("disks/ab/obj/f1", to_bytes("1")));
  ASSERT_TRUE(s->put("disks/ab/obj/f2", to_bytes("2")));
  // The store object stays in use after the crash, so the gets that follow show what is left in
  // its folder.
  env->crash();
  // The record and its new folders survive; the fragments were never flushed.
  EXPECT_EQ(s->get("disks/ab/state"), to_bytes("s"));
  EXPECT_EQ(s->get("disks/ab/obj/f1").error(), StorageError::not_found());

  // Only the exact shape of a fragment's key waits; anything near it is a
  // record, flushed by its put.
  struct Shape {
    const char* key;
    bool deferred;
  };
  // A fragment has exactly four levels, "disks", a name, "obj" and a name, with either separator.
  // One level more or less, or another word in a fixed place, makes a record. No two keys share a
  // folder, so flushing one cannot help another.
  const Shape shapes[] = {{"disks/cd/obj/f", true},      {"disks\\ce\\obj\\f", true},
                          {"disks/cf/obj/f/g", false},   {"disks/cg/objs/f", false},
                          {"disk/ch/obj/f", false},      {"disks/ci/obj", false},
                          {"x/disks/cj/obj/f", false}};
  for (const Shape& shape : shapes) ASSERT_TRUE(s->put(shape.key, to_bytes("k"))) << shape.key;
  env->crash();
  for (const Shape& shape : shapes) {
    if (shape.deferred) {
      EXPECT_EQ(s->get(shape.key).error(), StorageError::not_found()) << shape.key;
    } else {
      EXPECT_EQ(s->get(shape.key), to_bytes("k")) << shape.key;
    }
  }

  ASSERT_TRUE(s->put("disks/ab/state", to_bytes("t")));
  ASSERT_TRUE(s->put("disks/ab/obj/f1", to_bytes("1")));
  ASSERT_TRUE(s->put("disks/ab/obj/f2", to_bytes("2")));
  ASSERT_TRUE(s->put("disks/ab/obj/f3", to_bytes("3")));
  ASSERT_TRUE(s->remove("disks/ab/obj/f3"));  // gone before the flush: no failure
  ASSERT_TRUE(s->flush_durable());
  // Nothing is waiting any more, and a flush with no work to do still succeeds.
  ASSERT_TRUE(s->flush_durable());
  env->crash();
  EXPECT_EQ(s->get("disks/ab/state"), to_bytes("t"));
  EXPECT_EQ(s->get("disks/ab/obj/f1"), to_bytes("1"));
  EXPECT_EQ(s->get("disks/ab/obj/f2"), to_bytes("2"));

  // Past the tracking limit one flush of the whole file system stands in.
  auto capped = open(
      "capped", LocalStoreOptions{.defer_fragment_sync = true, .max_tracked = 2, .env = nullptr});
  // With max_tracked at 2, five fragments go past the limit, so the store can no longer list the
  // files it owes a flush.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(capped->put("disks/ab/obj/" + std::to_string(i), to_bytes("x")));
  }
  ASSERT_TRUE(capped->flush_durable());
  ASSERT_TRUE(capped->put("disks/ab/obj/9", to_bytes("y")));
  ASSERT_TRUE(capped->flush_durable());  // tracked one by one again
  env->crash();
  // Fragment 0 arrived while there was room to track it and fragment 4 after the limit was passed.
  // Both must survive, so the fallback may not forget either group.
  for (const char* k : {"disks/ab/obj/0", "disks/ab/obj/4"}) {
    EXPECT_EQ(capped->get(k), to_bytes("x")) << k;
  }
  EXPECT_EQ(capped->get("disks/ab/obj/9"), to_bytes("y"));

  // Off: every fragment is durable when put returns.
  auto eager =
      open("eager",
           LocalStoreOptions{.defer_fragment_sync = false, .max_tracked = 65536, .env = nullptr});
  ASSERT_TRUE(eager->put("disks/ab/obj/g", to_bytes("1")));
  env->crash();
  EXPECT_EQ(eager->get("disks/ab/obj/g"), to_bytes("1"));
}

// Deferred fragments of several disks, some in folders made between two
// flushes: one flush makes every one of them and every folder they changed
// durable, however many fragments share a folder; each folder is flushed
// once, not once per fragment.
TEST_F(LocalStoreTest, OneFlushCoversEveryFolderTheDeferredFragmentsChanged) {
  auto env = std::make_shared<CrashEnv>(base / "crash");
  // A root spelled with a trailing separator names the same files.
  auto s = *LocalStore::open("space", (base / "crash" / "space").string() + "/",
                             LocalStoreOptions{.env = env});
  const std::vector<std::string> first = {"disks/ab/obj/1", "disks/ab/obj/2", "disks/cd/obj/1"};
  // "ef" is new in this batch, so its folders are made between the two flushes, while "ab" already
  // exists and only gains a file.
  const std::vector<std::string> second = {"disks/ab/obj/3", "disks/ef/obj/1", "disks/ef/obj/2"};
  for (const auto& k : first) ASSERT_TRUE(s->put(k, to_bytes(k)));
  ASSERT_TRUE(s->flush_durable());
  for (const auto& k : second) ASSERT_TRUE(s->put(k, to_bytes(k)));
  // Marks the end of the log so far. Cutting the log here leaves just what the second flush did.
  const std::size_t before = env->flushed().size();
  ASSERT_TRUE(s->flush_durable());
  std::vector<fs::path> flushed = env->flushed();
  flushed.erase(flushed.begin(), flushed.begin() + static_cast<std::ptrdiff_t>(before));
  std::vector<fs::path> folders;
  for (const auto& p : flushed)
    if (fs::is_directory(p)) folders.push_back(p.lexically_relative(base / "crash" / "space"));
  // Fragment 3 changed disks/ab/obj. Making ef changed disks, its obj changed disks/ef, and the
  // two files changed disks/ef/obj. The cd folders and disks/ab did not change since the first
  // flush, so they must be absent, and a folder flushed twice would fail the match.
  EXPECT_THAT(folders, UnorderedElementsAre(fs::path("disks"), fs::path("disks/ab/obj"),
                                            fs::path("disks/ef"), fs::path("disks/ef/obj")));
  env->crash();
  for (const auto& keys : {first, second})
    for (const auto& k : keys) EXPECT_EQ(s->get(k), to_bytes(k)) << k;
  EXPECT_THAT(names_in(base / "crash" / "space" / "disks"), UnorderedElementsAre("ab", "cd", "ef"));
}

// A flush that fails keeps what it could not flush for the next call, which
// then really flushes it; success is never reported for a file left behind.
TEST_F(LocalStoreTest, AFailedFlushIsRetriedByTheNextOne) {
  struct Case {
    const char* what;
    int failures;  // the first flushes (files, then folders) that fail
  };
  // Three files are waiting and files are flushed before folders, so 1 failure hits one file, 3
  // hit every file and 4 reach the first folder.
  for (const Case c :
       {Case{"a file", 1}, Case{"every file", 3}, Case{"a folder", 4}, Case{"all", 6}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto env = std::make_shared<CrashEnv>(dir.path());
    auto s = *LocalStore::open("local", dir.path() / "space", LocalStoreOptions{.env = env});
    for (const char* k : {"disks/ab/obj/1", "disks/ab/obj/2", "disks/ab/obj/3"}) {
      ASSERT_TRUE(s->put(k, to_bytes(k)));
    }
    env->fail_flushes(c.failures);
    auto failed = s->flush_durable();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), StorageErrorKind::Backend);
    // Clears any failures not used up, so the second flush can go through.
    env->fail_flushes(0);
    ASSERT_TRUE(s->flush_durable());
    // Without the crash the gets would succeed even if the second call had reported success
    // without flushing anything.
    env->crash();
    for (const char* k : {"disks/ab/obj/1", "disks/ab/obj/2", "disks/ab/obj/3"}) {
      EXPECT_EQ(s->get(k), to_bytes(k)) << k;
    }
  }
  // Past the tracking limit the fallback's failure is owed the same way.
  TempDir dir;
  auto env = std::make_shared<CrashEnv>(dir.path());
  auto s = *LocalStore::open(
      "local", dir.path() / "space",
      LocalStoreOptions{.defer_fragment_sync = true, .max_tracked = 1, .env = env});
  // The limit is 1, so the second fragment already forces the fallback, and the single failure set
  // next falls on it.
  for (const char* k : {"disks/ab/obj/1", "disks/ab/obj/2"}) ASSERT_TRUE(s->put(k, to_bytes(k)));
  env->fail_flushes(1);
  ASSERT_FALSE(s->flush_durable());
  ASSERT_TRUE(s->flush_durable());
  env->crash();
  // The second fragment is the one past the limit, so its survival depends on the fallback being
  // run again.
  EXPECT_EQ(s->get("disks/ab/obj/2"), to_bytes("disks/ab/obj/2"));
}

// Far more waiting fragments than the process may open files at once.
TEST_F(LocalStoreTest, FlushesMoreFilesThanTheOpenFileLimit) {
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(store->put("disks/ab/obj/" + std::to_string(i), to_bytes("x")));
  }
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered. The hard one stays, so the process can raise the soft limit
  // again without special rights.
  low.rlim_cur = 40;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The result is kept and checked only after the old limit is back, so a failure cannot leave
  // later tests with 40 files. With 120 fragments waiting, holding all of them open at once would
  // not work.
  auto flushed = store->flush_durable();
  ::setrlimit(RLIMIT_NOFILE, &old);
  // The message is evaluated only when the check fails, which is also the only case in which there
  // is an error to display.
  EXPECT_TRUE(flushed) << flushed.error().display();
}

// Links and other kinds of entries under the root are never keys: reading,
// listing and secure removal leave what they point to alone.
TEST_F(LocalStoreTest, LinksAndSpecialFilesAreNeverFollowed) {
  write_file(base / "outside", "keep me");
  ASSERT_TRUE(store->put("disks/ab/obj/real", to_bytes("data")));
  fs::create_symlink(base / "outside", root / "disks/ab/obj/link");
  // /dev/zero never ends, so a get that followed this link would read forever.
  fs::create_symlink("/dev/zero", root / "disks/ab/obj/zero");
  // This link leads to a folder that contains the root, so a walk that followed it would come back
  // to itself.
  fs::create_directory_symlink(base, root / "disks/ab/obj/folder-link");
  // Opening a FIFO for reading normally blocks until a writer appears, so get has to answer
  // without waiting for one.
  ASSERT_EQ(::mkfifo((root / "disks/ab/obj/fifo").c_str(), 0600), 0);

  EXPECT_THAT(*store->list("disks/"), UnorderedElementsAre("disks/ab/obj/real"));
  for (const char* k : {"disks/ab/obj/link", "disks/ab/obj/zero", "disks/ab/obj/fifo"}) {
    auto got = store->get(k);
    ASSERT_FALSE(got) << k;
    // Backend and not not_found: something does exist under this name, but it is no object.
    EXPECT_EQ(got.error().kind(), StorageErrorKind::Backend) << k;
  }
  // Zero writes means the link was not opened for writing. Following it would have wiped the file
  // outside.
  EXPECT_EQ(local_store_detail::overwrite_with_zeros(root / "disks/ab/obj/link"), 0u);

  // The links and the FIFO go with the folder as plain entries, and what the links point to stays.
  ASSERT_TRUE(store->remove_prefix_secure("disks/ab/"));
  EXPECT_FALSE(fs::exists(root / "disks" / "ab"));
  EXPECT_EQ(read_file(base / "outside"), "keep me");
  EXPECT_TRUE(fs::exists(base / "outside"));
}

// Owner-only whatever the umask; an older space with open modes is tightened
// when it is opened.
TEST_F(LocalStoreTest, FoldersAndFilesAreOwnerOnly) {
  // lstat looks at the entry itself and does not follow a link. The mask drops the file type and
  // keeps the permission bits with the set-id and sticky ones.
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // A umask of 0 takes nothing away, so the modes seen below are those the store asked for. The
  // mask belongs to the whole process and is put back afterwards.
  const mode_t old_mask = ::umask(0);
  auto fresh = LocalStore::open("local", base / "product" / "space");
  ASSERT_TRUE((*fresh)->put("account", to_bytes("a")));
  ASSERT_TRUE((*fresh)->put("disks/ab/dk", to_bytes("k")));
  ASSERT_TRUE((*fresh)->put("disks/ab/obj/f", to_bytes("f")));
  ::umask(old_mask);
  // "product" is above the root and did not exist either, so the folders made on the way to the
  // root must be owner-only too.
  for (const char* d :
       {"product", "product/space", "product/space/disks", "product/space/disks/ab/obj"}) {
    EXPECT_EQ(mode_of(base / d), 0700u) << d;
  }
  for (const char* f : {"account", "disks/ab/dk", "disks/ab/obj/f"}) {
    EXPECT_EQ(mode_of(base / "product/space" / f), 0600u) << f;
  }

  write_file(base / "old" / "disks" / "ab" / "dk", "k");
  fs::permissions(base / "old", fs::perms(0755));
  fs::permissions(base / "old" / "disks", fs::perms(0755));
  fs::permissions(base / "old" / "disks" / "ab" / "dk", fs::perms(0644));
  // chmod follows symbolic links, so tightening this entry by name would change the file outside.
  // The link may be made before its target, which is written next with mode 0644.
  fs::create_symlink(base / "outside", base / "old" / "link");
  write_file(base / "outside", "o");
  fs::permissions(base / "outside", fs::perms(0644));
  ASSERT_TRUE(LocalStore::open("local", base / "old"));
  EXPECT_EQ(mode_of(base / "old"), 0700u);
  EXPECT_EQ(mode_of(base / "old" / "disks"), 0700u);
  EXPECT_EQ(mode_of(base / "old" / "disks" / "ab" / "dk"), 0600u);
  EXPECT_EQ(mode_of(base / "outside"), 0644u);  // a link's target is not the store's
}

// The byte count kept by the store's own changes answers what a walk of the
// folder answers.
TEST_F(LocalStoreTest, UsageCountedAsTheStoreChangesAgreesWithAWalk) {
  // Opening a second store on the same root counts the files afresh, which gives a figure
  // independent of the running count in store.
  auto walked = [&] { return (*LocalStore::open("again", root))->usage()->used; };
  struct Step {
    const char* what;
    std::function<bool()> run;
  };
  // The steps build on one another and must keep this order. The total goes 100, 250, 7, then 100
  // with the fragments, 120 after two are put again, 110 after a removal, 70, 40 and 7 after the
  // prefixes, and 16 at the end.
  const std::vector<Step> steps = {
      {"new record", [&] { return store->put("account", Bytes(100, 1)).has_value(); }},
      {"replaced larger", [&] { return store->put("account", Bytes(250, 2)).has_value(); }},
      {"replaced smaller", [&] { return store->put("account", Bytes(7, 3)).has_value(); }},
      {"fragments",
       [&] {
         // Sizes 10 to 14 give 60 bytes, and the fragment of the other disk adds 33. Distinct
         // sizes make a mistaken file visible in the total.
         for (int i = 0; i < 5; ++i) {
           if (!store->put("disks/ab/obj/" + std::to_string(i), Bytes(10 + i, 4))) return false;
         }
         return store->put("disks/abc/obj/x", Bytes(33, 5)).has_value();
       }},
      {"fragment put again",
       [&] {
         // Fragment 1 grows from 11 to 40 bytes and fragment 2 shrinks from 12 to 3, so the
         // replaced size must be subtracted in both directions.
         return store->put("disks/ab/obj/1", Bytes(40, 7)).has_value() &&
                store->put("disks/ab/obj/2", Bytes(3, 8)).has_value();
       }},
      {"removed", [&] { return store->remove("disks/ab/obj/0").has_value(); }},
      {"removed twice", [&] { return store->remove("disks/ab/obj/0").has_value(); }},
      {"prefix of a file", [&] { return store->remove_prefix("disks/ab/obj/1").has_value(); }},
      {"prefix", [&] { return store->remove_prefix("disks/ab/").has_value(); }},
      {"secure prefix", [&] { return store->remove_prefix_secure("disks/abc/").has_value(); }},
      {"missing prefix", [&] { return store->remove_prefix("disks/none/").has_value(); }},
      // The folder went with the prefix: the put makes it again.
      {"into a removed folder",
       [&] { return store->put("disks/ab/obj/9", Bytes(9, 6)).has_value(); }},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(step.run()) << step.what;
    EXPECT_EQ(store->usage()->used, walked()) << step.what;
  }
  // A fixed figure as well, 7 bytes of account and 9 of the last fragment, because the comparison
  // in the loop would miss an error shared by both counts.
  EXPECT_EQ(store->usage()->used, 7u + 9u);
  EXPECT_EQ(store->get("disks/ab/obj/9"), Bytes(9, 6));
}

TEST(OfflineStore, AnswersEveryReadAndWriteWithOffline) {
  auto s = OfflineStore::create("velmora");
  EXPECT_EQ(s->name(), "velmora");
  // Usage does not fail when offline: it answers with an empty StoreUsage, just as the name is
  // still known.
  EXPECT_EQ(s->usage(), StoreUsage{});
  EXPECT_FALSE(s->supports_prefix_delete());
  // The error must be distinct from not_found, or a caller could take an unreachable server for a
  // missing object.
  EXPECT_EQ(s->get("k").error().display(), "offline: server non raggiungibile");
  EXPECT_EQ(s->put("k", to_bytes("v")).error(), StorageError::offline());
  EXPECT_EQ(s->put_located("k", to_bytes("v")).error(), StorageError::offline());
  EXPECT_EQ(s->get_located("k", std::string("l")).error(), StorageError::offline());
  EXPECT_EQ(s->remove("k").error(), StorageError::offline());
  EXPECT_EQ(s->list("").error(), StorageError::offline());
  EXPECT_EQ(s->remove_prefix("disks/").error(), StorageError::offline());
  EXPECT_EQ(s->remove_prefix_secure("disks/").error(), StorageError::offline());
}

}  // namespace
}  // namespace velmora
