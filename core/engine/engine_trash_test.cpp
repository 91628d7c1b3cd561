/*
 * These tests drive the engine's trash calls against a fake metadata store and a fake object
 * store. Each one puts files into a fresh engine, deletes them, then restores or cleans, and
 * checks the result both through the public calls and in the engine's own table, trash list and
 * placements, reached through EngineTestAccess. Chunk ids tell contents apart: an id noted before
 * a deletion shows afterwards which content a path holds, or whether a collection dropped it.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/engine_test_access.hpp"
#include "core/engine/engine_test_support.hpp"
#include "core/engine/rumore.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

using engine_testing::has_file;
using engine_testing::put_file;
using testing::FakeBlobStore;
using testing::FakeObjectStore;
using testing::FakeOp;

// put_file with the missing parent folders made first.
void put_at(Engine& e, std::string_view path, std::string_view content) {
  std::string parent;
  const auto parts = split_path(path);
  // The last part is the file's own name, so "/a/b/c.txt" makes "/a" and then "/a/b". Writing i +
  // 1 < size keeps an empty path from wrapping the unsigned size below zero.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    parent += '/';
    parent += parts[i];
    if (!EngineTestAccess::fat(e).resolve(parent)) {
      // A failed ASSERT leaves just this helper; the calling test goes on and fails at its own
      // checks.
      ASSERT_TRUE(EngineTestAccess::fat(e).create(parent)) << parent;
    }
  }
  put_file(e, path, content);
}

class Trash : public ::testing::Test {
 protected:
  Trash() : e(make_engine()) {}

  Engine make_engine() {
    DiskId id;
    id.bytes.fill(0x21);
    // The key is generated anew for each engine, so tests compare chunk ids only with ids read
    // from the same engine.
    return Engine(SecretBytes::generate(), id, meta, {chunks}, 1, 0);
  }
  // The first chunk stands for the whole content. Call it only for files that have some: an empty
  // file holds no chunk for at(0) to return. The check is an EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  ChunkId chunk_at(std::string_view path) const {
    auto file = EngineTestAccess::fat(e).lookup(path);
    EXPECT_TRUE(file) << path;
    return file ? (*file)->chunks.at(0).id : ChunkId{};
  }
  // Gives 0 on failure, which cannot be mistaken for a real entry since move_to_trash counts from
  // 1.
  unsigned __int128 trash_ok(std::string_view path, std::uint64_t at = 1) {
    auto id = e.move_to_trash(path, at);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : 0;
  }

  std::shared_ptr<FakeBlobStore> meta = FakeBlobStore::create();
  std::shared_ptr<FakeObjectStore> chunks = FakeObjectStore::create("fake");
  // Must stay below meta and chunks: members are built in the order they are declared, and
  // make_engine reads both stores.
  Engine e;
};

struct RestoreCase {
  const char* original;
  // Created after the deletion, which is why the original path itself can be among them.
  std::vector<const char*> occupied;
  const char* restored_to;
};
// GoogleTest finds this by argument lookup and uses it to name the case in its messages, instead
// of dumping the bytes of the struct.
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.original << " → " << c.restored_to; }

class TrashRestoreTarget : public Trash, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(TrashRestoreTarget, FirstFreeVariantBeforeTheExtension) {
  const RestoreCase& c = GetParam();
  put_at(e, c.original, "contenuto cestinato");
  const ChunkId trashed = chunk_at(c.original);
  const unsigned __int128 id = trash_ok(c.original);
  // Each occupant's content includes its own path, so its chunk differs from the trashed one and
  // the last loop can tell that no occupant was overwritten.
  for (const char* path : c.occupied) put_at(e, path, std::string("occupante ") + path);

  auto restored = e.trash_restore(id, false);
  ASSERT_TRUE(restored) << restored.error().display();
  EXPECT_EQ(*restored, c.restored_to);
  EXPECT_EQ(chunk_at(c.restored_to), trashed);
  EXPECT_TRUE(EngineTestAccess::trash(e).empty());
  for (const char* path : c.occupied) EXPECT_NE(chunk_at(path), trashed) << path;
}

// The first case finds its path free and keeps the name; the next three push the number up to 3 by
// occupying each earlier variant. The others cover a name without extension, a leading dot, and
// two dots, where just the part after the last one counts as the extension.
INSTANTIATE_TEST_SUITE_P(
    Variants, TrashRestoreTarget,
    ::testing::Values(
        RestoreCase{"/docs/report.pdf", {}, "/docs/report.pdf"},
        RestoreCase{"/docs/report.pdf", {"/docs/report.pdf"}, "/docs/report (ripristinato).pdf"},
        RestoreCase{"/docs/report.pdf",
                    {"/docs/report.pdf", "/docs/report (ripristinato).pdf"},
                    "/docs/report (ripristinato 2).pdf"},
        RestoreCase{"/docs/report.pdf",
                    {"/docs/report.pdf", "/docs/report (ripristinato).pdf",
                     "/docs/report (ripristinato 2).pdf"},
                    "/docs/report (ripristinato 3).pdf"},
        RestoreCase{"/notes", {"/notes"}, "/notes (ripristinato)"},
        RestoreCase{"/.profile", {"/.profile"}, "/.profile (ripristinato)"},
        RestoreCase{"/a/b.tar.gz", {"/a/b.tar.gz"}, "/a/b.tar (ripristinato).gz"}));

TEST_F(Trash, RestoreWithReplaceDropsTheOccupantWithoutTrashingIt) {
  put_at(e, "/doc.txt", "vecchio");
  const ChunkId old_content = chunk_at("/doc.txt");
  const unsigned __int128 id = trash_ok("/doc.txt");
  put_at(e, "/doc.txt", "nuovo");

  auto restored = e.trash_restore(id, true);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, "/doc.txt");
  EXPECT_EQ(chunk_at("/doc.txt"), old_content);
  EXPECT_TRUE(EngineTestAccess::trash(e).empty());
  // A single item in the root: the old file came back under its own name, with no variant beside
  // it.
  EXPECT_EQ(EngineTestAccess::fat(e).list_dir("/").value().size(), 1u);
}

TEST_F(Trash, RestoreRecreatesMissingFoldersAndKeepsTheEntryWhenTheTableRefuses) {
  put_at(e, "/a/b/c.txt", "profondo");
  const unsigned __int128 deep = trash_ok("/a/b/c.txt");
  // Takes "/a/b" away too, so the restore has to make both folders again; the file itself is held
  // by its trash entry.
  ASSERT_TRUE(e.remove_path("/a"));
  auto restored = e.trash_restore(deep, false);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(has_file(e, "/a/b/c.txt"));

  // The parent became a file: the table refuses and the entry stays.
  put_at(e, "/d/f", "in una cartella");
  const unsigned __int128 id = trash_ok("/d/f");
  ASSERT_TRUE(e.remove_path("/d"));
  put_at(e, "/d", "ora un file");
  // Nothing can be found at "/d/f" while "/d" is a file, so no variant is tried and the refusal
  // comes from the table's restore step.
  auto refused = e.trash_restore(id, false);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind(), CoreError::Fat);
  EXPECT_EQ(refused.error().fat_error()->kind(), FatError::NotADirectory);
  // The entry is erased after the table accepts, so the same id can be restored later.
  ASSERT_EQ(EngineTestAccess::trash(e).size(), 1u);
  EXPECT_EQ(EngineTestAccess::trash(e)[0].id, id);
}

TEST_F(Trash, IdsCountFromOneAboveTheHighestAndUnknownIdsAreRefused) {
  for (const char* p : {"/a", "/b", "/c", "/d"}) put_at(e, p, p);
  EXPECT_EQ(trash_ok("/a"), 1u);
  EXPECT_EQ(trash_ok("/b"), 2u);
  EXPECT_EQ(trash_ok("/c"), 3u);
  // Leaves 2 as the highest id in the trash, so the next deletion gets 2 + 1.
  ASSERT_TRUE(e.trash_restore(3, false));
  // The highest left: the id comes back.
  EXPECT_EQ(trash_ok("/d"), 3u);

  auto missing = e.trash_restore(99, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::TrashEntryNotFound);
  EXPECT_EQ(missing.error().display(), "voce del cestino non trovata");
  // The entries of "/a", "/b" and "/d"; the failed restore took none away.
  EXPECT_EQ(e.trash_entries().size(), 3u);
}

TEST_F(Trash, MoveRecordsTheTableSpellingKindAndTimeOrFailsUnchanged) {
  // The deletions below spell the paths in another case and are expected to find them in this
  // state.
  e.set_mounted(true);
  put_at(e, "/Docs/Report.PDF", "x");
  auto id = e.move_to_trash("/docs/report.pdf", 77);
  ASSERT_TRUE(id);
  // The file has an entry of its own by now, so this one holds the folder without it.
  ASSERT_TRUE(e.move_to_trash("/DOCS", 78));
  const std::vector<TrashEntry> entries = e.trash_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].original_path, "/Docs/Report.PDF");
  EXPECT_EQ(entries[0].kind, NodeKind::File);
  EXPECT_EQ(entries[0].deleted_at, 77u);
  EXPECT_EQ(entries[1].original_path, "/Docs");
  EXPECT_EQ(entries[1].kind, NodeKind::Dir);
  EXPECT_FALSE(has_file(e, "/Docs"));

  // A missing path and the root are both refused by the table before an entry is added, so the
  // count stays at 2.
  for (const char* bad : {"/assente", "/"}) {
    auto refused = e.move_to_trash(bad, 1);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), CoreError::Fat);
  }
  EXPECT_EQ(EngineTestAccess::trash(e).size(), 2u);
}

TEST_F(Trash, LeavingAPathRemembersItOnlyForFilesWithVersions) {
  put_at(e, "/con", "versionato");
  put_at(e, "/senza", "semplice");
  // Read while the path still resolves; after the removal only the remembered path leads to this
  // inode.
  const InodeId versioned = *EngineTestAccess::fat(e).resolve("/con");
  // The version is placed by hand, pointing at the node the file has now. It is what separates
  // "/con" from "/senza" when each path is removed.
  EngineTestAccess::inode_versions(e)[versioned].push_back(
      FileVersion{*EngineTestAccess::fat(e).node_id_of(versioned), 3});

  ASSERT_TRUE(e.remove_path("/con"));
  ASSERT_TRUE(e.remove_path("/senza"));
  EXPECT_TRUE(EngineTestAccess::trash(e).empty());
  EXPECT_FALSE(has_file(e, "/con"));
  // One path remembered out of two removed: "/senza" had no versions.
  ASSERT_EQ(EngineTestAccess::version_paths(e).size(), 1u);
  EXPECT_EQ(EngineTestAccess::version_paths(e).at("/con"), versioned);

  put_at(e, "/cestinato", "altro");
  const InodeId trashed = *EngineTestAccess::fat(e).resolve("/cestinato");
  EngineTestAccess::inode_versions(e)[trashed].push_back(
      FileVersion{*EngineTestAccess::fat(e).node_id_of(trashed), 4});
  // Moving to the trash remembers the path just as an outright removal does.
  trash_ok("/cestinato");
  EXPECT_EQ(EngineTestAccess::version_paths(e).at("/cestinato"), trashed);

  auto missing = e.remove_path("/assente");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fat_error()->kind(), FatError::NotFound);
}

TEST_F(Trash, TechnicalEntriesSizesAndCleaning) {
  put_at(e, "/vuoto.txt", "");
  // Empty as well as technically named: the verdict expected below is the one for the name, so
  // that test comes before the one for emptiness.
  put_at(e, "/~$lettera.docx", "");
  put_at(e, "/tesi.txt", "capitolo uno");
  put_at(e, "/tenuto.txt", "da tenere");
  put_at(e, "/cartella/x", "12345");
  put_at(e, "/cartella/y", "678");
  const unsigned __int128 empty = trash_ok("/vuoto.txt");
  const unsigned __int128 technical = trash_ok("/~$lettera.docx");
  const ChunkId reused_content = chunk_at("/tesi.txt");
  const unsigned __int128 reused = trash_ok("/tesi.txt");
  const unsigned __int128 ordinary = trash_ok("/tenuto.txt");
  const unsigned __int128 folder = trash_ok("/cartella");
  // Occupies the trashed file's path with other content. This gives the old entry its verdict, and
  // leaves the old chunk with no user once that entry is cleaned.
  put_at(e, "/tesi.txt", "capitolo due");

  using Reasons = std::vector<std::pair<unsigned __int128, NoiseVerdict>>;
  // The ordinary file and the folder are not reported; the others come in trash order.
  EXPECT_EQ(e.technical_trash_entries(), (Reasons{{empty, NoiseVerdict::Vuoto},
                                                  {technical, NoiseVerdict::NomeTecnico},
                                                  {reused, NoiseVerdict::PercorsoRioccupato}}));
  // A folder counts what lies under it, 5 + 3 bytes; "capitolo uno" is 12, and an id not in the
  // trash gives 0.
  EXPECT_EQ(e.trash_entry_size(folder), 8u);
  EXPECT_EQ(e.trash_entry_size(reused), 12u);
  EXPECT_EQ(e.trash_entry_size(12345), 0u);

  // Unknown ids are ignored; the rest keep their order.
  std::vector<unsigned __int128> ids{empty, technical, reused, 999};
  auto cleaned = e.trash_clean_technical(ids);
  ASSERT_TRUE(cleaned) << cleaned.error().display();
  // The reused path's old content; empty files hold no chunk.
  EXPECT_EQ(cleaned->chunks_removed, 1u);
  EXPECT_FALSE(EngineTestAccess::placement(e).contains(reused_content));
  ASSERT_EQ(EngineTestAccess::trash(e).size(), 2u);
  EXPECT_EQ(EngineTestAccess::trash(e)[0].id, ordinary);
  EXPECT_EQ(EngineTestAccess::trash(e)[1].id, folder);

  // An empty list still collects.
  EngineTestAccess::full_save_needed(e) = false;
  auto nothing = e.trash_clean_technical({});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, GcStats{});
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));
  EXPECT_EQ(EngineTestAccess::trash(e).size(), 2u);
}

TEST_F(Trash, DeleteForGoodCollectsAndAnUnknownIdChangesNothing) {
  put_at(e, "/a", "alfa");
  put_at(e, "/b", "beta");
  put_at(e, "/c", "gamma");
  const ChunkId b = chunk_at("/b");
  trash_ok("/a");
  const unsigned __int128 id_b = trash_ok("/b");
  trash_ok("/c");
  const std::size_t objects = chunks->object_count();

  // With the log cleared and the flag lowered, any store call or raised flag seen next would come
  // from the refused deletion.
  meta->script().clear_log();
  EngineTestAccess::full_save_needed(e) = false;
  auto missing = e.trash_delete(42);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::TrashEntryNotFound);
  EXPECT_EQ(EngineTestAccess::trash(e).size(), 3u);
  EXPECT_FALSE(EngineTestAccess::full_save_needed(e));
  EXPECT_TRUE(meta->script().calls().empty());

  auto deleted = e.trash_delete(id_b);
  ASSERT_TRUE(deleted) << deleted.error().display();
  // Each chunk here is one fragment in one object, so dropping "/b" lowers the object count by
  // exactly one.
  EXPECT_EQ(deleted->chunks_removed, 1u);
  EXPECT_EQ(deleted->fragments_removed, 1u);
  EXPECT_FALSE(EngineTestAccess::placement(e).contains(b));
  EXPECT_EQ(chunks->object_count(), objects - 1);
  ASSERT_EQ(EngineTestAccess::trash(e).size(), 2u);
  EXPECT_EQ(EngineTestAccess::trash(e)[0].original_path, "/a");
  EXPECT_EQ(EngineTestAccess::trash(e)[1].original_path, "/c");

  auto emptied = e.trash_empty();
  ASSERT_TRUE(emptied);
  // The chunks of "/a" and "/c", the last two entries; no live file is left, so no placement
  // remains either.
  EXPECT_EQ(emptied->chunks_removed, 2u);
  EXPECT_TRUE(EngineTestAccess::trash(e).empty());
  EXPECT_TRUE(EngineTestAccess::placement(e).empty());

  // An empty trash on a disk without garbage: a collection with nothing to count.
  EngineTestAccess::full_save_needed(e) = false;
  auto again = e.trash_empty();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chunks_removed + again->fragments_removed + again->bytes_freed, 0u);
  EXPECT_TRUE(EngineTestAccess::full_save_needed(e));
}

}  // namespace
}  // namespace velmora
