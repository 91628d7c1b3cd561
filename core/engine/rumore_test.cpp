/*
 * Checks the noise rules from the bare name up to a real file table. Tables of cases drive
 * is_noise_name and classify_deleted_file, many of them sitting just on either side of a rule's
 * border. The last test builds a FatState, trashes entries through a helper, puts new content at
 * some of the old paths and compares the listed reasons. That order matters: the reused paths must
 * be filled after the trashing.
 */
#include "core/engine/rumore.hpp"

#include <gtest/gtest.h>

#include "core/records/disk_state.hpp"
#include "fat/fat.hpp"

namespace velmora {
namespace {

struct NameCase {
  const char* path;
  bool noise;
};

// GoogleTest finds this by argument lookup and shows the path in a failure, not the raw bytes of
// the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class NoiseName : public ::testing::TestWithParam<NameCase> {};

// Each case runs as a test of its own, so one wrong name does not hide the others.
TEST_P(NoiseName, Classifies) { EXPECT_EQ(is_noise_name(GetParam().path), GetParam().noise); }

// The tmp names walk the border of the eight-digit rule: "1a2b3c4" has seven characters and
// "1a2b3c4d5" nine, while "1a2b3c4g" has eight but ends in a letter that is no hexadecimal digit.
// The four accented letters take two bytes each, so that stem is eight bytes long and is turned
// down only by the digit check.
INSTANTIATE_TEST_SUITE_P(
    Rules, NoiseName,
    ::testing::Values(
        // prefixes and whole names
        NameCase{"~$Report.docx", true}, NameCase{".~lock.notes.odt#", true},
        NameCase{".~LOCK.x", true}, NameCase{".~lock", false}, NameCase{".DS_Store", true},
        NameCase{".ds_store.bak", false}, NameCase{"dir/sub/~$x", true},
        NameCase{"~$dir/file.txt", false},  // only the final component counts
        NameCase{"", false}, NameCase{"dir/", false},
        // extensions
        NameCase{"Cache.LDB", true}, NameCase{"film.mkv.part", true},
        NameCase{"file.crdownload", true}, NameCase{"db.laccdb", true}, NameCase{"x.partial", true},
        NameCase{".part", false}, NameCase{"part", false}, NameCase{"x.parts", false},
        NameCase{"part.txt", false},
        // tmp only with its extra conditions
        NameCase{"~WRD0001.tmp", true}, NameCase{"msoD3.tmp", true}, NameCase{"mso.tmp", true},
        NameCase{"ms.tmp", false}, NameCase{"AcroLock1234.tmp", true},
        NameCase{"acrolock.tmp", true}, NameCase{"acroloc.tmp", false},
        NameCase{"1A2B3C4D.tmp", true}, NameCase{"1a2b3c4d.TMP", true},
        NameCase{"report.tmp", false}, NameCase{"ab.tmp", false}, NameCase{"1a2b3c4g.tmp", false},
        NameCase{"1a2b3c4d5.tmp", false}, NameCase{"1a2b3c4.tmp", false},
        NameCase{"x/~a.tmp", true}, NameCase{".tmp", false}, NameCase{"build.temp", false},
        // non-ASCII letters are kept as they are, not lower-cased
        NameCase{"\xC3\x80\xC3\x80\xC3\x80\xC3\x80.tmp", false},
        NameCase{"caff\xC3\xA8.PART", true}));

// The text in `what` names the case when it fails; the fields after it, up to the verdict, are the
// arguments in the order of the call.
struct DeletedCase {
  const char* what;
  const char* path;
  bool is_dir;
  std::uint64_t size;
  bool created_known;
  std::uint64_t created_at, now;
  NoiseVerdict verdict;
};

TEST(ClassifyDeletedFile, FirstMatchingRuleWins) {
  // Several cases would fit two rules and so fix their order: "build.tmp" with size 0 and an age
  // of 5 seconds is Vuoto, as size is looked at before age. The limit is inclusive: 1600 - 1000 =
  // 600 is still short-lived, 601 is not. A directory skips the size rule but not the age rule, so
  // "d.tmp" ends as VitaBreve.
  const DeletedCase cases[] = {
      {"technical name before empty", "~$a.docx", false, 0, false, 0, 0, NoiseVerdict::NomeTecnico},
      {"technical directory", "x/.DS_Store", true, 10, false, 0, 0, NoiseVerdict::NomeTecnico},
      {"empty file", "notes.txt", false, 0, false, 0, 0, NoiseVerdict::Vuoto},
      {"empty directory is not empty file", "folder", true, 0, false, 0, 0,
       NoiseVerdict::Ordinario},
      {"unknown size is not empty", "notes.txt", false, kUnknownSize, false, 0, 0,
       NoiseVerdict::Ordinario},
      {"empty beats short life", "build.tmp", false, 0, true, 100, 105, NoiseVerdict::Vuoto},
      {"dot tmp after 5 s", ".tmp", false, 3, true, 1000, 1005, NoiseVerdict::VitaBreve},
      {"600 s is short", "build.tmp", false, 7, true, 1000, 1600, NoiseVerdict::VitaBreve},
      {"601 s is not", "build.tmp", false, 7, true, 1000, 1601, NoiseVerdict::Ordinario},
      {"upper-case TEMP", "dir/x.TEMP", false, 7, true, 1000, 1010, NoiseVerdict::VitaBreve},
      {"not created during the mount", "dir/x.TEMP", false, 7, false, 1000, 1010,
       NoiseVerdict::Ordinario},
      {"clock went back", "x.tmp", false, 7, true, 2000, 1000, NoiseVerdict::VitaBreve},
      {"short-lived directory named tmp", "d.tmp", true, 0, true, 1000, 1001,
       NoiseVerdict::VitaBreve},
      {"other extension", "x.txt", false, 7, true, 1000, 1001, NoiseVerdict::Ordinario},
      {"tmp in the folder, not the name", "a.tmp/x", false, 7, true, 1000, 1001,
       NoiseVerdict::Ordinario},
      {"no extension", "tmp", false, 7, true, 1000, 1001, NoiseVerdict::Ordinario},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_deleted_file(c.path, c.is_dir, c.size, c.created_known, c.created_at, c.now),
              c.verdict)
        << c.what;
  }
}

TEST(NoiseVerdictKey, FirstFourReasonsHaveKeys) {
  // Pins the number, so a verdict added ahead of Ordinario shows up here.
  EXPECT_EQ(static_cast<int>(NoiseVerdict::Ordinario), 4);
  EXPECT_EQ(noise_verdict_key(NoiseVerdict::NomeTecnico), "nome_tecnico");
  EXPECT_EQ(noise_verdict_key(NoiseVerdict::Vuoto), "vuoto");
  EXPECT_EQ(noise_verdict_key(NoiseVerdict::VitaBreve), "vita_breve");
  EXPECT_EQ(noise_verdict_key(NoiseVerdict::PercorsoRioccupato), "percorso_rioccupato");
  EXPECT_EQ(noise_verdict_key(NoiseVerdict::Ordinario), std::nullopt);
}

// Trashes the file or folder at `path` the way the engine does: the inode
// leaves the tree and stays in the table.
TrashEntry trash(FatState& table, unsigned id, const std::string& path, NodeKind kind) {
  // Resolved before the detach, while the path still leads to the inode the entry has to carry.
  auto inode = table.resolve(path);
  EXPECT_TRUE(inode.has_value()) << path;
  EXPECT_TRUE(table.detach(path).has_value()) << path;
  return TrashEntry{id, path, kind, *inode, 1000};
}

TEST(TechnicalTrashReasons, ListsTechnicalEntriesInOrder) {
  FatState table;
  // The folder stays in place when its file is trashed, so the same path can be filled again
  // below.
  ASSERT_TRUE(table.create("/docs"));
  ASSERT_TRUE(table.put_file("/docs/notes.txt", FileNode{{}, 5}));
  ASSERT_TRUE(table.put_file("/empty.txt", FileNode{{}, 0}));
  ASSERT_TRUE(table.put_file("/~$r.docx", FileNode{{}, 9}));
  ASSERT_TRUE(table.put_file("/gone.txt", FileNode{{}, 7}));
  ASSERT_TRUE(table.create("/folder"));
  ASSERT_TRUE(table.create("/reused"));
  ASSERT_TRUE(table.put_file("/reused/a.bin", FileNode{{}, 1}));

  // The elements of a braced list are evaluated left to right, so the entries are trashed in the
  // order of their ids. Each one keeps its old inode even when its path is filled again.
  std::vector<TrashEntry> entries = {
      trash(table, 1, "/docs/notes.txt", NodeKind::File),
      trash(table, 2, "/empty.txt", NodeKind::File),
      trash(table, 3, "/~$r.docx", NodeKind::File),
      trash(table, 4, "/gone.txt", NodeKind::File),
      trash(table, 5, "/folder", NodeKind::Dir),
      trash(table, 6, "/reused", NodeKind::Dir),
  };
  // New content where some of them were.
  ASSERT_TRUE(table.put_file("/docs/notes.txt", FileNode{{}, 3}));
  // The new file has 4 bytes and the trashed one 0: judged by path instead of by inode, entry 2
  // would come out as reused.
  ASSERT_TRUE(table.put_file("/empty.txt", FileNode{{}, 4}));
  // An empty new folder is enough for the path to count as in use.
  ASSERT_TRUE(table.create("/reused"));

  auto reasons = technical_trash_reasons(table, entries);
  using R = std::pair<unsigned __int128, NoiseVerdict>;
  // The comparison covers order as well as content, so the reasons must follow the entries, with 4
  // and 5 left out.
  const std::vector<R> expected = {
      {1, NoiseVerdict::PercorsoRioccupato},
      {2, NoiseVerdict::Vuoto},  // empty wins over the reused path
      {3, NoiseVerdict::NomeTecnico},
      // 4: an ordinary file whose path is free; 5: an empty folder is not "empty"
      {6, NoiseVerdict::PercorsoRioccupato},
  };
  EXPECT_EQ(reasons, expected);
  EXPECT_TRUE(technical_trash_reasons(table, {}).empty());
}

}  // namespace
}  // namespace velmora
