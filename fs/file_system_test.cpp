/*
 * Exercises a file system through its public calls, checking both what a handle sees and what ends
 * up stored. Three fixtures build it over a temporary space: one with a clock the test moves, one
 * whose chunk store can refuse writes, one that counts fetches. A typical test stores a file with
 * create, write and close, opens more handles, changes something, then compares the shared
 * in-memory content with a read of the stored file. The booleans from flush and close matter
 * throughout: true means content was handed to storage, false means there was nothing to store.
 */
#include "fs/file_system.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine_test_support.hpp"
#include "tests/support/fake_object_store.hpp"

namespace velmora {
namespace {

using engine_testing::Space;
// The largest offset or length a caller can pass. The tests use it to reach the places where
// adding to it would wrap round to a small number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Built from the iterator range, so zero bytes inside the content survive and the gaps left by
// sparse writes can be compared.
std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }
template <class T>
FsResult<void> dropped(const FsResult<T>& r) {
  // Discards the value and keeps the error, so that calls returning a count or a handle fit in one
  // table beside calls that return nothing.
  if (!r) return std::unexpected(r.error());
  return {};
}

// A disk of a temporary space (chunks in a LocalStore, no on-disk cache)
// under a file system whose clock the test moves.
class Fs : public ::testing::Test {
 protected:
  // make() reads space and hands out a clock that reads now, so both members must be declared
  // before fs, because members are initialised in declaration order.
  Fs() : fs(make(false)) {}

  // Builds a new engine with a freshly generated secret on each call, over the fixture's one
  // space, then wraps it in a writable or a read-only file system.
  FileSystem make(bool read_only) {
    Engine e(SecretBytes::generate(), space.entry(9).id, space.meta, {space.chunks}, 1, 0);
    // The lambda holds the fixture's address and reads now when called, so moving now later in a
    // test moves the clock of a file system already built.
    auto clock = [this] { return now; };
    return read_only ? FileSystem::new_read_only(std::move(e), clock)
                     : FileSystem(std::move(e), clock);
  }

  // A file stored through a handle: create, write, close.
  void put(std::string_view path, std::string_view content) {
    // An ASSERT in a helper returns from the helper alone: the test that called put goes on, with
    // the failure already recorded. The file must not exist beforehand, since create refuses a
    // name already taken.
    auto h = fs.create(path);
    ASSERT_TRUE(h) << path << ": " << h.error().display();
    ASSERT_TRUE(fs.write(*h, 0, as_bytes(content)));
    ASSERT_TRUE(fs.close(*h));
  }
  // Reads the stored content, not the buffer of an open file, so a write shows here only after a
  // flush or close. An error comes back as its message in angle brackets and then appears in the
  // failed comparison.
  std::string stored(std::string_view path) {
    auto b = fs.read_whole_file(path);
    return b ? text_of(*b) : "<" + b.error().display() + ">";
  }
  std::uint64_t open_ok(std::string_view path) {
    auto h = fs.open(path);
    EXPECT_TRUE(h) << path << ": " << h.error().display();
    // Returns 0 on failure instead of throwing. The first handle of a file system is 1, so 0 does
    // not name one of the handles opened here.
    return h.value_or(0);
  }
  std::uint64_t filetime() const { return filetime_of(now); }

  Space space{false};
  // A fixed start, 50 years of 365 days after the clock's epoch. Times move only when a test adds
  // to this, so exact comparisons of write times hold on each run.
  std::chrono::system_clock::time_point now =
      std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50);
  FileSystem fs;
};

// ---- handles --------------------------------------------------------------------------------

TEST_F(Fs, HandleIdsFlushAndClose) {
  auto missing = fs.open("/manca");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "core: fat: non trovato");
  put("/a", "0123456789");  // create took id 1: the failed open used none
  const std::uint64_t h = open_ok("/a");
  // Ids count up by one per successful open or create, and a closed id is not handed out again
  // here: put used 1, the failed open nothing, so this is 2.
  EXPECT_EQ(h, 2u);
  EXPECT_EQ(fs.handle_size(h).value(), 10u);

  // Opened and read only: nothing to hand over.
  EXPECT_EQ(fs.flush_handle(h), false);
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("X"))));
  EXPECT_EQ(fs.writing_handle_count(), 1u);
  // The first flush stores the changed byte and leaves the buffer clean, so the second reports
  // false. The handle still counts as writing until it is closed.
  EXPECT_EQ(fs.flush_handle(h), true);
  EXPECT_EQ(fs.flush_handle(h), false);
  EXPECT_EQ(fs.writing_handle_count(), 1u) << "a flush is not a close";
  EXPECT_EQ(stored("/a"), "X123456789");
  EXPECT_EQ(fs.close(h), false);
  EXPECT_EQ(fs.writing_handle_count(), 0u);

  // One id that was valid and is now closed, and one never handed out. Both must give the same
  // error, while handle_written has no error to return and answers false.
  for (std::uint64_t bad : {h, std::uint64_t{99}}) {
    EXPECT_EQ(fs.close(bad).error().display(), "handle non valido");
    EXPECT_EQ(fs.flush_handle(bad).error().display(), "handle non valido");
    EXPECT_EQ(fs.read(bad, 0, 1).error().display(), "handle non valido");
    EXPECT_FALSE(fs.handle_written(bad));
  }
}

TEST_F(Fs, ReadOnlyObjectRefusesEveryChange) {
  put("/a", "contenuto");
  // The engine is moved out of fs, so the view sees the file just stored, and fs must not be used
  // again in this test.
  FileSystem view = FileSystem::new_read_only(std::move(fs.engine()), [this] { return now; });
  const std::uint64_t h = view.open("/a").value();
  EXPECT_EQ(view.flush_handle(h), false);
  // The calls are wrapped in functions so that each runs inside the loop, where its failure is
  // reported under its own name.
  const std::vector<std::pair<const char*, std::function<FsResult<void>()>>> changes = {
      {"write", [&] { return dropped(view.write(h, 0, as_bytes(std::string_view("x")))); }},
      {"set_size", [&] { return view.set_size(h, 1); }},
      {"create", [&] { return dropped(view.create("/b")); }},
      {"mkdir", [&] { return view.mkdir("/d"); }},
      {"rename", [&] { return view.rename("/a", "/c", false); }},
      {"delete", [&] { return view.delete_at_cleanup("/a"); }},
  };
  for (const auto& [name, run] : changes) {
    auto r = run();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().display(), "percorso in sola lettura") << name;
  }
  EXPECT_TRUE(view.remove_incomplete_copies().empty());
  // Six refused changes must leave the content as it was and the handle still readable.
  EXPECT_EQ(text_of(view.read(h, 0, 100).value()), "contenuto");
}

// ---- buffered writes -------------------------------------------------------------------------

TEST_F(Fs, BufferedWritesAndSizes) {
  // Each case is one change to a ten-byte file. The expected text is checked twice: in the buffer
  // right after the change, and in storage after the close.
  struct Case {
    const char* name;
    std::function<void(FileSystem&, std::uint64_t)> change;
    std::string expected;
  };
  const std::string ten = "0123456789";
  // A write past the end fills the gap with zeros: five bytes at offset 20 leave 10 to 19 zero and
  // give size 25. A write of no bytes at 12 still extends the file to 12, like set_size(12).
  const std::vector<Case> cases = {
      {"un byte in mezzo",
       [](FileSystem& f, std::uint64_t h) { EXPECT_TRUE(f.write(h, 4, as_bytes(std::string_view("X")))); },
       "0123X56789"},
      {"oltre la fine",
       [](FileSystem& f, std::uint64_t h) { EXPECT_TRUE(f.write(h, 20, as_bytes(std::string_view("abcde")))); },
       ten + std::string(10, '\0') + "abcde"},
      {"zero byte oltre la fine",
       [](FileSystem& f, std::uint64_t h) { EXPECT_TRUE(f.write(h, 12, ByteView())); },
       ten + std::string(2, '\0')},
      {"allunga", [](FileSystem& f, std::uint64_t h) { EXPECT_TRUE(f.set_size(h, 12)); },
       ten + std::string(2, '\0')},
      {"accorcia", [](FileSystem& f, std::uint64_t h) { EXPECT_TRUE(f.set_size(h, 3)); }, "012"},
      {"stessa misura", [](FileSystem& f, std::uint64_t h) { EXPECT_TRUE(f.set_size(h, 10)); }, ten},
  };
  for (const Case& c : cases) {
    // The case name doubles as the file name, so the cases do not touch each other and the
    // shortened file is still there after the loop.
    const std::string path = std::string("/") + c.name;
    put(path, ten);
    const std::uint64_t h = open_ok(path);
    c.change(fs, h);
    const OpenFile* file = fs.open_file_of(h);
    ASSERT_TRUE(file && file->buffer) << c.name;
    EXPECT_EQ(text_of(file->buffer->data), c.expected) << c.name;
    // Setting the size to the one it already has also counts as a change: the buffer is dirty and
    // the close below reports that it stored something.
    EXPECT_TRUE(file->buffer->dirty && fs.handle_written(h)) << c.name;
    EXPECT_EQ(fs.handle_size(h).value(), c.expected.size()) << c.name;
    EXPECT_EQ(fs.stat(path)->size, c.expected.size()) << c.name;
    ASSERT_TRUE(fs.close(h).value()) << c.name;
    EXPECT_EQ(stored(path), c.expected) << c.name;
  }
  // The result is the number of bytes taken from the caller, not the size of the file, which stays
  // 3 here.
  EXPECT_EQ(fs.write(open_ok("/accorcia"), 0, as_bytes(std::string_view("ab"))).value(), 2u);
}

// A write stamps the later of the clock and the previous time plus one, so two writes in the same
// tick still differ. The overrides below set the previous time behind the clock, ahead of it, and
// at the top of the range.
TEST_F(Fs, WriteTimesNeverGoBack) {
  put("/a", "x");
  const std::uint64_t h = open_ok("/a");
  const std::uint64_t t = fs.stat("/a")->write_time;
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("y"))));
  EXPECT_EQ(fs.stat("/a")->write_time, t + 1) << "same clock tick";
  // With the previous time far in the past, the clock wins and the write shows the present.
  fs.set_time_override("/a", 5);
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("y"))));
  EXPECT_EQ(fs.stat("/a")->write_time, filetime());
  // With the previous time ahead by 1000, the clock would go backwards, so the write takes 1000 +
  // 1.
  fs.set_time_override("/a", filetime() + 1000);
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("y"))));
  EXPECT_EQ(fs.stat("/a")->write_time, filetime() + 1001);
  // An override of 0 changes nothing: the time stays at the value the last write gave.
  fs.set_time_override("/a", 0);
  EXPECT_EQ(fs.stat("/a")->write_time, filetime() + 1001);
  // At the maximum there is no later value. The time stays there, as adding one would wrap to 0.
  fs.set_time_override("/a", kMax);
  fs.touch_node("/a");
  EXPECT_EQ(fs.stat("/a")->write_time, kMax);

  // Untouched paths show the mount time.
  ASSERT_TRUE(fs.mkdir("/d"));
  // The clock moves after the folder is made, so the mount time and the present differ and the
  // check can tell which one is shown.
  now += std::chrono::seconds(3);
  EXPECT_EQ(fs.stat("/d")->write_time, fs.mounted_at());
}

// Sizes past the object's limit, and places past 64 bits, are refused before
// anything is allocated.
TEST_F(Fs, OversizedBuffersAreRefused) {
  fs.set_buffer_limit(1000);
  put("/a", "abc");
  const std::uint64_t h = open_ok("/a");
  // With a limit of 1000, two bytes at 999 would end at 1001. The write of no bytes at half the
  // range has an end far past the limit, and one byte at the maximum would wrap to an end of 0,
  // which a plain comparison with the limit would accept.
  const std::vector<std::pair<const char*, std::function<FsResult<void>()>>> cases = {
      {"write", [&] { return dropped(fs.write(h, 999, as_bytes(std::string_view("xy")))); }},
      {"sparse", [&] { return dropped(fs.write(h, kMax / 2, ByteView())); }},
      {"overflow", [&] { return dropped(fs.write(h, kMax, as_bytes(std::string_view("x")))); }},
      {"set_size", [&] { return fs.set_size(h, 1001); }},
  };
  for (const auto& [name, run] : cases) {
    auto r = run();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), FsError::FileTooLarge) << name;
    EXPECT_EQ(r.error().display(), "file troppo grande per la memoria disponibile");
  }
  // A refused change leaves the handle unwritten, so closing it would not store anything. The next
  // line shows that the limit itself, 1000, is still allowed.
  EXPECT_FALSE(fs.handle_written(h));
  EXPECT_TRUE(fs.set_size(h, 1000));
  EXPECT_GT(default_buffer_limit(), 0u);
}

// ---- paths ------------------------------------------------------------------------------------

TEST_F(Fs, StatCountsOpenBuffers) {
  put("/a", "abc");
  const std::uint64_t h1 = open_ok("/a");
  const std::uint64_t h2 = open_ok("/a");
  // The two calls act on the same open file, so the second size replaces the first and even h1
  // reports 20. The stored file still has 3 bytes.
  ASSERT_TRUE(fs.set_size(h1, 10));
  ASSERT_TRUE(fs.set_size(h2, 20));
  EXPECT_EQ(fs.stat("/a")->size, 20u);
  EXPECT_EQ(fs.open_handle_size("/a"), 20u);
  EXPECT_EQ(fs.handle_size(h1).value(), 20u) << "one open file for both handles";
  EXPECT_NE(fs.stat("/a")->index, 0u);

  EXPECT_EQ(fs.stat("/.velmora-versioni").value(), (FileStat{0, fs.mounted_at(), 1, true}));
  // The third value for a version folder is its name read as a hexadecimal number: 00ff gives 255.
  // The versions folder itself has 1.
  EXPECT_EQ(fs.stat("/.velmora-versioni/00ff").value(), (FileStat{0, fs.mounted_at(), 255, true}));
  EXPECT_EQ(fs.stat("/.velmora-versioni/" + std::string(64, '0') + "/x").error().display(),
            "core: versione del file non trovata");
  // The folder and a well-formed name inside it can be looked up, yet both list as empty. Only a
  // file below a version that does not exist gives an error.
  EXPECT_TRUE(fs.list_dir("/.velmora-versioni")->empty());
  EXPECT_TRUE(fs.list_dir("/.velmora-versioni/00ff")->empty());
  EXPECT_EQ(fs.lookup_path("/.velmora-versioni/00ff").value(), "/.velmora-versioni/00ff");
  auto root = fs.list_dir("/").value();
  EXPECT_EQ(root.size(), 1u) << "the versions folder is never listed";
}

TEST_F(Fs, AHandlesStatusIsThatOfItsPath) {
  // What a create, an open and an open file report without walking the path
  // is what a stat of the path gives at the same moment.
  FileStat made;
  // The second argument is filled with the new file's status, which spares the caller a separate
  // stat. A created file has its content loaded from the start, so loaded_stat answers at once.
  const std::uint64_t h = fs.create("/dir-less", &made).value();
  EXPECT_EQ(made, fs.stat("/dir-less").value());
  EXPECT_EQ(fs.loaded_stat(h), fs.stat("/dir-less").value());
  now += std::chrono::seconds(5);
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("abcdef"))));
  EXPECT_EQ(fs.loaded_stat(h), fs.stat("/dir-less").value());
  EXPECT_EQ(fs.loaded_stat(h)->size, 6u);
  EXPECT_EQ(fs.loaded_stat(h)->write_time, filetime());
  ASSERT_TRUE(fs.close(h));

  FileStat found;
  const std::uint64_t again = fs.open("/dir-less", &found).value();
  EXPECT_EQ(found, fs.stat("/dir-less").value());
  EXPECT_EQ(fs.loaded_stat(again), std::nullopt) << "content not loaded: only the table tells";
  // Writing at offset 6 loads the stored six bytes first, and from then on loaded_stat has an
  // answer. The buffer is still unsaved when the rename comes, so the comparison also covers
  // unsaved content following its file.
  ASSERT_TRUE(fs.write(again, 6, as_bytes(std::string_view("g"))));
  ASSERT_TRUE(fs.rename("/dir-less", "/moved", false));
  EXPECT_EQ(fs.loaded_stat(again), fs.stat("/moved").value()) << "the file followed its rename";
  ASSERT_TRUE(fs.delete_at_cleanup("/moved"));
  EXPECT_EQ(fs.loaded_stat(again), std::nullopt) << "a deleted file's status is its own";
  // The unsaved byte is dropped with the deleted file, so the close has nothing to store.
  EXPECT_EQ(fs.close(again), false);
}

// ---- create, rename, delete --------------------------------------------------------------------

TEST_F(Fs, CreateAndRenameRules) {
  const std::uint64_t first = fs.create("/a").value();
  auto again = fs.create("/a");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "core: fat: esiste già");
  // The refused second create must not disturb the handle the first one gave.
  EXPECT_TRUE(fs.handle(first));

  // The check looks at each of these as a new name, and also below a system folder, as in the
  // third path.
  for (const char* p :
       {"/Thumbs.db", "/desktop.ini", "/System Volume Information/x", "/.Trash-1000", "/.Trash"}) {
    EXPECT_EQ(fs.create(p).error().display(), "percorso di sistema rifiutato") << p;
    EXPECT_EQ(fs.mkdir(p).error().display(), "percorso di sistema rifiutato") << p;
  }
  // System names are refused on create and mkdir only. A rename to one goes through, and it frees
  // /a for the folder made further down.
  EXPECT_TRUE(fs.rename("/a", "/Thumbs.db", false));
  // The versions folder is closed to changes at both ends of a rename, as source and as target,
  // whether or not the version named exists.
  for (const char* p : {"/.velmora-versioni", "/.velmora-versioni/ab", "/.velmora-versioni/00/y"}) {
    EXPECT_EQ(fs.create(p).error().display(), "percorso in sola lettura") << p;
    EXPECT_EQ(fs.rename("/Thumbs.db", p, false).error().display(), "percorso in sola lettura");
    EXPECT_EQ(fs.rename(p, "/z", false).error().display(), "percorso in sola lettura");
  }

  // A folder moves its handles and times with it; /ab is another name.
  ASSERT_TRUE(fs.mkdir("/a"));
  ASSERT_TRUE(fs.mkdir("/a/y"));
  put("/a/x", "1");
  put("/a/y/z", "2");
  // This path begins with the same letters as the folder /a but lies beside it. Matching on the
  // bare prefix, without the separator, would move it to /bb.
  put("/ab", "3");
  const std::uint64_t hx = open_ok("/a/x");
  const std::uint64_t hz = open_ok("/a/y/z");
  const std::uint64_t hab = open_ok("/ab");
  now += std::chrono::seconds(1);
  // Gives the folder a time one second after the mount, so that the check on /b below can tell a
  // time that was carried over from the default one.
  fs.touch_node("/a");
  const std::uint64_t tx = fs.stat("/a/x")->write_time;
  now += std::chrono::seconds(1);
  ASSERT_TRUE(fs.rename("/a", "/b", false));
  EXPECT_EQ(fs.handle_path(hx), "/b/x");
  EXPECT_EQ(fs.handle_path(hz), "/b/y/z");
  EXPECT_EQ(fs.handle_path(hab), "/ab");
  EXPECT_EQ(fs.stat("/b/x")->write_time, tx);
  EXPECT_NE(fs.stat("/b")->write_time, fs.mounted_at());
  EXPECT_EQ(fs.rename("/manca", "/c", false).error().display(), "core: fat: non trovato");
}

// Deletion either removes a file outright and counts the reason, or moves it to the trash. Three
// things lead to outright removal here: empty content, a technical name such as the ~$ prefix, and
// a temporary name on a file that lived briefly.
TEST_F(Fs, DeleteAtCleanupClassifies) {
  put("/vuoto.txt", "");
  put("/lettera.txt", "cara amica");
  put("/~$lettera.docx", "blocco");
  ASSERT_TRUE(fs.delete_at_cleanup("/vuoto.txt"));
  ASSERT_TRUE(fs.delete_at_cleanup("/lettera.txt"));
  ASSERT_TRUE(fs.delete_at_cleanup("/~$lettera.docx"));
  put("/bozza.tmp", "provvisorio");
  // Exactly 600 seconds still counts as short-lived, while 601 below sends the same kind of file
  // to the trash. Age alone is not enough either: /lettera.txt is deleted at age 0 and is kept in
  // the trash.
  now += std::chrono::seconds(600);
  ASSERT_TRUE(fs.delete_at_cleanup("/bozza.tmp"));
  put("/vecchia.tmp", "provvisorio");
  now += std::chrono::seconds(601);
  ASSERT_TRUE(fs.delete_at_cleanup("/vecchia.tmp"));

  const TrashFilterStats& st = fs.trash_filter_stats();
  EXPECT_EQ(st.vuoto, 1u);
  EXPECT_EQ(st.nome_tecnico, 1u);
  EXPECT_EQ(st.vita_breve, 1u);
  EXPECT_EQ(st.total(), 3u);
  // Paths removed outright are listed oldest first. The two files that went to the trash do not
  // appear.
  EXPECT_EQ(st.recenti, (std::vector<std::string>{"/vuoto.txt", "/~$lettera.docx", "/bozza.tmp"}));
  std::vector<std::string> trashed;
  for (const TrashEntry& t : fs.engine().trash_entries()) trashed.push_back(t.original_path);
  EXPECT_EQ(trashed, (std::vector<std::string>{"/lettera.txt", "/vecchia.tmp"}));

  // 33 more removals after the earlier three make 36. The list keeps the latest 32, so the first
  // three and /e0 fall off and /e1 becomes the front.
  for (int i = 0; i < 33; ++i) {
    const std::string p = "/e" + std::to_string(i);
    put(p, "");
    ASSERT_TRUE(fs.delete_at_cleanup(p));
  }
  EXPECT_EQ(fs.trash_filter_stats().recenti.size(), 32u);
  EXPECT_EQ(fs.trash_filter_stats().recenti.front(), "/e1");
  EXPECT_EQ(fs.trash_filter_stats().recenti.back(), "/e32");
}

// A folder whose name looks technical holds ordinary files: it goes to the
// trash with them instead of being removed outright.
TEST_F(Fs, TechnicalFolderNameGoesToTheTrash) {
  ASSERT_TRUE(fs.mkdir("/scaricati.part"));
  put("/scaricati.part/tesi.pdf", "capitolo uno");
  ASSERT_TRUE(fs.delete_at_cleanup("/scaricati.part"));
  EXPECT_EQ(fs.trash_filter_stats().total(), 0u);
  // One entry for the folder as a whole, not one for each file inside it.
  ASSERT_EQ(fs.engine().trash_entries().size(), 1u);
  EXPECT_EQ(fs.engine().trash_entries()[0].original_path, "/scaricati.part");
}

// A handle open on a deleted path (deleted at cleanup, or unlinked while
// open) never stores the file again.
TEST_F(Fs, DeletedPathIsNotBroughtBackByItsHandle) {
  put("/a", "vecchio");
  const std::uint64_t h = open_ok("/a");
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("nuovo!!"))));
  ASSERT_TRUE(fs.delete_at_cleanup("/a"));
  // The buffer holds unsaved changes, yet flush reports false: storing them would bring the
  // deleted path back.
  EXPECT_EQ(fs.flush_handle(h), false);
  EXPECT_EQ(fs.close(h), false);
  EXPECT_FALSE(fs.stat("/a"));

  ASSERT_TRUE(fs.mkdir("/d"));
  put("/d/f", "dentro");
  const std::uint64_t inside = open_ok("/d/f");
  ASSERT_TRUE(fs.write(inside, 0, as_bytes(std::string_view("x"))));
  // Deleting the folder must also reach the file open inside it, although the handle was opened by
  // the file's own path.
  ASSERT_TRUE(fs.delete_at_cleanup("/d"));
  // A new file at the old place is not overwritten by the old handle.
  put("/a", "altro");
  EXPECT_EQ(fs.close(inside), false);
  EXPECT_EQ(stored("/a"), "altro");
  EXPECT_FALSE(fs.stat("/d/f"));
}

TEST_F(Fs, IncompleteCopiesAtUnmount) {
  // Stored before this mount.
  ASSERT_TRUE(fs.engine().write_file("/prima", as_bytes(std::string_view("c'era già"))));
  const std::uint64_t before = open_ok("/prima");
  ASSERT_TRUE(fs.write(before, 0, as_bytes(std::string_view("C"))));
  // Created during this mount and never closed, which is what makes it an incomplete copy.
  // Flushing is not what decides it.
  const std::uint64_t copying = fs.create("/copia").value();
  ASSERT_TRUE(fs.write(copying, 0, as_bytes(std::string_view("meta"))));
  const std::uint64_t twice = open_ok("/copia");
  ASSERT_TRUE(fs.write(twice, 0, as_bytes(std::string_view("x"))));
  put("/finita", "tutta");
  EXPECT_EQ(fs.remove_incomplete_copies(), std::vector<std::string>{"/copia"});
  EXPECT_FALSE(fs.stat("/copia"));
  // Removal invalidates each handle on the removed file, including the second one opened later.
  // The handle on /prima, also in the middle of writing, is the one still counted.
  EXPECT_FALSE(fs.handle(copying));
  EXPECT_FALSE(fs.handle(twice));
  EXPECT_EQ(fs.writing_handle_count(), 1u);
  EXPECT_TRUE(fs.stat("/prima"));
  EXPECT_TRUE(fs.stat("/finita"));
}

// ---- reads through handles ---------------------------------------------------------------------

TEST_F(Fs, ReadsThroughHandles) {
  put("/a", "0123456789");
  const std::uint64_t writer = open_ok("/a");
  const std::uint64_t reader = open_ok("/a");
  // Each entry is offset, length and expected text. A read at or past the end gives empty text,
  // not an error. For offset 4 with the maximum length, offset plus length wraps to 3, so the
  // length has to be cut to the 6 bytes that remain.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> from_store = {
      {4, 100, "456789"}, {10, 1, ""}, {20, 1, ""}, {4, kMax, "456789"}, {0, 0, ""}};
  for (const auto& [off, len, want] : from_store)
    EXPECT_EQ(text_of(fs.read(reader, off, len).value()), want) << off;
  ASSERT_TRUE(fs.write(writer, 0, as_bytes(std::string_view("AB"))));
  for (const auto& [off, len, want] : from_store) {
    // Empty results stay empty whatever the buffer holds. They are passed through because substr
    // throws for an offset past the end, such as 20.
    const std::string mine = want.empty() ? want : std::string("AB23456789").substr(off);
    EXPECT_EQ(text_of(fs.read(writer, off, len).value()), mine) << off;
  }
  EXPECT_EQ(text_of(fs.read(reader, 0, 2).value()), "AB") << "one open file, before any flush";
  // Reading by path goes to storage and misses the unflushed write, while both handles already see
  // it.
  EXPECT_EQ(text_of(fs.read_whole_file("/a").value()), "0123456789");
  ASSERT_TRUE(fs.flush_handle(writer));
  EXPECT_EQ(text_of(fs.read_whole_file("/a").value()), "AB23456789");

  // Without loaded content a read goes to the table, where the file may be gone.
  put("/b", "xyz");
  const std::uint64_t cold = open_ok("/b");
  // The removal goes through the engine, so the open file is not told about it. A delete made
  // through the file system would leave the handle readable.
  ASSERT_TRUE(fs.engine().remove_path("/b"));
  EXPECT_EQ(fs.read(cold, 0, 1).error().display(), "core: fat: non trovato");
}

// ---- versions ----------------------------------------------------------------------------------

TEST_F(Fs, LiveVersionsAtCleanup) {
  // The first round creates the file and the next two open it. Each round empties it first, so no
  // tail of the previous text could remain, and records the version after the close, once the
  // content is stored.
  for (std::string_view content : {"uno", "due", "tre"}) {
    const std::uint64_t w = fs.stat("/f") ? open_ok("/f") : fs.create("/f").value();
    ASSERT_TRUE(fs.set_size(w, 0));
    ASSERT_TRUE(fs.write(w, 0, as_bytes(content)));
    ASSERT_TRUE(fs.close(w));
    ASSERT_TRUE(fs.record_version("/f", 100));
  }
  // The content has not changed since the last record, so this call succeeds without adding a
  // version: three texts, three versions.
  ASSERT_TRUE(fs.record_version("/f", 200));
  auto versions = fs.engine().file_versions("/f").value();
  ASSERT_EQ(versions.size(), 3u);
  // Versions are listed newest first, so the last one is the first text stored.
  const std::string oldest = versions.back().node_hex;
  EXPECT_EQ(text_of(fs.read_version("/f", oldest).value()), "uno");

  // A handle in the versions folder reads that version, and only reads.
  const std::uint64_t vh = open_ok("/.velmora-versioni/" + oldest + "/f.txt");
  EXPECT_EQ(text_of(fs.read(vh, 0, 10).value()), "uno");
  EXPECT_EQ(fs.write(vh, 0, as_bytes(std::string_view("x"))).error().display(),
            "percorso in sola lettura");
  EXPECT_FALSE(fs.handle_written(vh));
  EXPECT_EQ(fs.stat("/.velmora-versioni/" + oldest + "/f.txt")->size, 3u);

  // Restore: handles on the file drop their copy and take the new size.
  const std::uint64_t h = open_ok("/f");
  // Leaves 11 unsaved bytes in the shared buffer. If the restore kept them, the handle would go on
  // showing them, and a later close could store them over the restored text.
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("non salvato"))));
  ASSERT_TRUE(fs.restore_version("/f", oldest, 300));
  EXPECT_FALSE(fs.open_file_of(h)->buffer);
  EXPECT_EQ(fs.handle_size(h).value(), 3u);
  EXPECT_EQ(text_of(fs.read(h, 0, 100).value()), "uno");
  // One digit short of a real version name: a partial name must not match.
  EXPECT_EQ(fs.restore_version("/f", oldest.substr(1), 300).error().display(),
            "core: versione del file non trovata");

  // An empty file records nothing.
  put("/vuoto", "");
  ASSERT_TRUE(fs.record_version("/vuoto", 1));
  EXPECT_TRUE(fs.engine().file_versions("/vuoto").value().empty());
}

// An editor's safe save (write a temporary file, rename it over the
// original) keeps the file's history.
TEST_F(Fs, SafeSaveKeepsTheHistory) {
  put("/tesi.odt", "prima stesura");
  ASSERT_TRUE(fs.record_version("/tesi.odt", 1));
  put("/tesi.odt.tmp", "seconda stesura");
  ASSERT_TRUE(fs.record_version("/tesi.odt.tmp", 2));
  // The last argument allows the rename to replace an existing target.
  ASSERT_TRUE(fs.rename("/tesi.odt.tmp", "/tesi.odt", true));
  ASSERT_TRUE(fs.record_version("/tesi.odt", 3));
  auto versions = fs.engine().file_versions("/tesi.odt").value();
  // Three records but two versions: the text saved under the temporary name is not counted again
  // after the rename.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(text_of(fs.read_version("/tesi.odt", versions[0].node_hex).value()), "seconda stesura");
  EXPECT_EQ(text_of(fs.read_version("/tesi.odt", versions[1].node_hex).value()), "prima stesura");
}

TEST_F(Fs, FormatAndGarbage) {
  put("/a", "contenuto che diventa spazzatura");
  // Removes the file through the engine, so its chunks become garbage at once instead of waiting
  // in the trash.
  ASSERT_TRUE(fs.engine().remove_path("/a"));
  EXPECT_TRUE(fs.convert_format());
  auto collected = fs.collect_garbage();
  ASSERT_TRUE(collected) << collected.error().display();
  EXPECT_TRUE(fs.engine().garbage_chunks().empty());
}

// ---- one open file for all its handles ---------------------------------------------------

TEST_F(Fs, HandlesOnOneFileShareItsContent) {
  put("/f", "........");
  const std::uint64_t a = open_ok("/f");
  const std::uint64_t b = open_ok("/f");
  ASSERT_TRUE(fs.write(a, 0, as_bytes(std::string_view("AA"))));
  ASSERT_TRUE(fs.write(b, 4, as_bytes(std::string_view("BB"))));
  EXPECT_EQ(text_of(fs.read(b, 0, 100).value()), "AA..BB..");
  // The first to flush stores both writes; the second has nothing left.
  EXPECT_EQ(fs.flush_handle(b), true);
  EXPECT_EQ(fs.flush_handle(a), false);
  EXPECT_EQ(stored("/f"), "AA..BB..");
  // An appender's end is the shared end, and a reader opened meanwhile sees it.
  ASSERT_TRUE(fs.write(a, fs.handle_size(a).value(), as_bytes(std::string_view("1"))));
  ASSERT_TRUE(fs.write(b, fs.handle_size(b).value(), as_bytes(std::string_view("2"))));
  const std::uint64_t late = open_ok("/f");
  EXPECT_EQ(text_of(fs.read(late, 0, 100).value()), "AA..BB..12");
  EXPECT_EQ(fs.stat("/f")->size, 10u);
  // Any handle's flush stores what all of them wrote.
  EXPECT_EQ(fs.close(late), true);
  EXPECT_EQ(fs.close(a), false);
  EXPECT_EQ(fs.close(b), false);
  EXPECT_EQ(stored("/f"), "AA..BB..12");
  EXPECT_EQ(fs.writing_handle_count(), 0u);
}

TEST_F(Fs, HandlesFollowTheirFileNotThePath) {
  // An editor saves by writing a new file and renaming it over the old one,
  // while another program still has the old one open for writing.
  put("/doc", "vecchio");
  const std::uint64_t old_handle = open_ok("/doc");
  ASSERT_TRUE(fs.write(old_handle, 0, as_bytes(std::string_view("V"))));
  put("/doc.tmp", "salvato");
  ASSERT_TRUE(fs.rename("/doc.tmp", "/doc", true));
  // The replaced file lives on for its old handle, with the unsaved V at the start, while the path
  // already leads to the new file.
  EXPECT_EQ(text_of(fs.read(old_handle, 0, 100).value()), "Vecchio");
  ASSERT_TRUE(fs.write(old_handle, 7, as_bytes(std::string_view("!"))));
  // Nothing is stored, as the path belongs to another file now. Storing would overwrite the
  // editor's save with the old text.
  EXPECT_EQ(fs.close(old_handle), false);
  EXPECT_EQ(stored("/doc"), "salvato");
  const std::uint64_t fresh = open_ok("/doc");
  EXPECT_EQ(text_of(fs.read(fresh, 0, 100).value()), "salvato");
  ASSERT_TRUE(fs.close(fresh));

  // An unlinked file's handles go on reading and writing what it held.
  put("/tmp", "abc");
  const std::uint64_t h = open_ok("/tmp");
  ASSERT_TRUE(fs.delete_at_cleanup("/tmp"));
  // The content was not loaded when the file was deleted, so this write has to fetch the old three
  // bytes before adding its own at offset 3.
  EXPECT_EQ(fs.write(h, 3, as_bytes(std::string_view("def"))).value(), 3u);
  EXPECT_EQ(text_of(fs.read(h, 0, 100).value()), "abcdef");
  EXPECT_EQ(fs.handle_size(h).value(), 6u);
  put("/tmp", "nuovo");
  EXPECT_EQ(fs.close(h), false);
  EXPECT_EQ(stored("/tmp"), "nuovo");

  // A rename that only changes the case keeps the file's own handles live.
  put("/Nome", "x");
  const std::uint64_t same = open_ok("/Nome");
  ASSERT_TRUE(fs.rename("/Nome", "/nome", true));
  ASSERT_TRUE(fs.write(same, 1, as_bytes(std::string_view("y"))));
  // True here, unlike the close of the replaced file above: the renamed file must not be taken for
  // one that its own rename replaced.
  EXPECT_EQ(fs.close(same), true);
  EXPECT_EQ(stored("/nome"), "xy");
}

TEST_F(Fs, AFileClosedCompleteIsNoIncompleteCopy) {
  const std::uint64_t first = fs.create("/log").value();
  ASSERT_TRUE(fs.write(first, 0, as_bytes(std::string_view("riga 1\n"))));
  ASSERT_TRUE(fs.close(first));
  // Opened again by a program still writing it at quit.
  const std::uint64_t again = open_ok("/log");
  // The first line is 7 bytes long with its newline, so this appends. The handle is unsaved and
  // still open, yet the earlier completed close keeps the file off the list.
  ASSERT_TRUE(fs.write(again, 7, as_bytes(std::string_view("riga 2\n"))));
  const std::uint64_t copy = fs.create("/copia").value();
  ASSERT_TRUE(fs.write(copy, 0, as_bytes(std::string_view("a metà"))));
  // Asking for the list removes nothing, so the removal that follows finds the same path.
  EXPECT_EQ(fs.incomplete_copies(), std::vector<std::string>{"/copia"});
  EXPECT_EQ(fs.remove_incomplete_copies(), std::vector<std::string>{"/copia"});
  EXPECT_EQ(fs.close(again), true);
  EXPECT_EQ(stored("/log"), "riga 1\nriga 2\n");
}

TEST_F(Fs, TheLimitCountsWhatTheOpenFileHolds) {
  put("/grande", std::string(600, 'g'));
  // The limit is lowered only after the 600-byte file is stored, since storing it through a handle
  // needs a buffer of that size.
  fs.set_buffer_limit(500);
  const std::uint64_t h = open_ok("/grande");
  // One byte at the start would load all 600.
  EXPECT_EQ(fs.write(h, 0, as_bytes(std::string_view("x"))).error().kind(), FsError::FileTooLarge);
  EXPECT_FALSE(fs.open_file_of(h)->buffer) << "refused before anything is loaded";
  // A cut reads only what stays.
  ASSERT_TRUE(fs.set_size(h, 100));
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("x"))));
  ASSERT_TRUE(fs.close(h));
  EXPECT_EQ(stored("/grande"), "x" + std::string(99, 'g'));

  // No room for what a write asks: out of memory, not an input/output failure.
  fs.set_buffer_limit(kMax);
  const std::uint64_t far = open_ok("/grande");
  auto huge = fs.write(far, std::uint64_t{1} << 52, as_bytes(std::string_view("x")));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind(), FsError::OutOfMemory);
  EXPECT_EQ(huge.error().display(), "memoria insufficiente");
  EXPECT_EQ(fs.close(far), false);
}

// A disk whose chunk store a test can fill up.
class FullStoreFs : public ::testing::Test {
 protected:
  // The fake store holds the chunks only, while the metadata goes to the space. Filling the store
  // therefore blocks new content but not the creation of a file's entry.
  FullStoreFs()
      : fs(Engine(SecretBytes::generate(), space.entry(9).id, space.meta, {store}, 1, 0)) {
    // The hook runs on each store operation and reads full at that moment, so a test can fill or
    // free the store between calls. Returning no error lets the operation go ahead.
    store->script().set_hook([this](testing::FakeOp op, std::string_view) -> std::optional<StorageError> {
      if (full && (op == testing::FakeOp::Put || op == testing::FakeOp::PutLocated))
        return StorageError::io(std::error_code(ENOSPC, std::system_category()));
      return std::nullopt;
    });
  }
  std::string stored(std::string_view path) {
    auto b = fs.read_whole_file(path);
    return b ? text_of(*b) : "<" + b.error().display() + ">";
  }

  Space space{false};
  // Like space, declared before fs because the engine is given it during construction.
  std::shared_ptr<testing::FakeObjectStore> store = testing::FakeObjectStore::create("pieno");
  bool full = false;
  FileSystem fs;
};

TEST_F(FullStoreFs, RefusedContentStaysAndIsStoredOnceThereIsRoom) {
  const std::uint64_t before = fs.create("/prima").value();
  ASSERT_TRUE(fs.write(before, 0, as_bytes(std::string_view("salvato prima"))));
  ASSERT_TRUE(fs.close(before));

  full = true;
  const std::uint64_t h = fs.create("/nuovo").value();
  ASSERT_TRUE(fs.write(h, 0, as_bytes(std::string_view("contenuto"))));
  auto flushed = fs.flush_handle(h);
  ASSERT_FALSE(flushed);
  // The system's own text for a full disk must reach the message, so the cause is not hidden
  // behind a general storage error. The text is asked for at run time because it depends on the
  // platform.
  EXPECT_NE(flushed.error().display().find(std::strerror(ENOSPC)), std::string::npos)
      << flushed.error().display();
  // The failed close forgets the handle (no copy in progress holds the disk),
  // not the content: it still reads back, by a new handle too.
  EXPECT_FALSE(fs.close(h));
  EXPECT_EQ(fs.writing_handle_count(), 0u);
  // The 9 bytes come from the content kept in memory, as no chunk of this file could be stored.
  EXPECT_EQ(fs.stat("/nuovo")->size, 9u);
  const std::uint64_t reader = fs.open("/nuovo").value();
  EXPECT_EQ(text_of(fs.read(reader, 0, 100).value()), "contenuto");
  ASSERT_EQ(fs.unsaved_files().size(), 1u);
  EXPECT_EQ(fs.unsaved_files()[0].first, "/nuovo");
  // A retry while the store is still full fails and keeps the content, so it can be called again
  // later.
  EXPECT_FALSE(fs.retry_unsaved());
  EXPECT_EQ(stored("/prima"), "salvato prima");

  full = false;
  EXPECT_TRUE(fs.retry_unsaved());
  EXPECT_TRUE(fs.unsaved_files().empty());
  EXPECT_EQ(stored("/nuovo"), "contenuto");
  // The retry already stored the content, so this handle has nothing left to hand over.
  EXPECT_EQ(fs.close(reader), false);
}

// Chunks in a store that counts what is fetched from it.
class CountingFs : public ::testing::Test {
 protected:
  CountingFs()
      : fs(Engine(SecretBytes::generate(), space.entry(9).id, space.meta, {store}, 1, 0)) {
    // Counts both ways of fetching a chunk and never returns an error, so the store otherwise
    // behaves normally.
    store->script().set_hook([this](testing::FakeOp op, std::string_view) -> std::optional<StorageError> {
      if (op == testing::FakeOp::Get || op == testing::FakeOp::GetLocated) ++fetches;
      return std::nullopt;
    });
  }
  // A file of several chunks stored, none of them left in memory.
  void put_big(std::string_view path) {
    // 3 times 2 to the power 20 is 3145728 bytes, enough for more than one chunk, as asserted
    // below. The content is kept in the fixture so later reads can be compared with it.
    content = engine_testing::noise(3u << 20, 7);
    const std::uint64_t h = fs.create(path).value();
    ASSERT_TRUE(fs.write(h, 0, content));
    ASSERT_TRUE(fs.close(h));
    // Out of the RAM cache: a read now fetches from the store.
    auto entry = fs.engine().stat(path);
    ASSERT_TRUE(entry);
    const auto* node = std::get_if<FileNode>(entry->second);
    ASSERT_TRUE(node != nullptr);
    ASSERT_GT(node->chunks.size(), 1u);
    // The write left its chunks in the engine's cache. Without removing them, a read could be
    // served from memory and the fetch count would prove nothing.
    for (const ChunkRef& c : node->chunks) EngineTestAccess::chunk_cache(fs.engine())->remove(c.id);
  }

  Space space{false};
  std::shared_ptr<testing::FakeObjectStore> store = testing::FakeObjectStore::create("conta");
  std::size_t fetches = 0;
  Bytes content;
  FileSystem fs;
};

TEST_F(CountingFs, AnUnlinkReadsNothingAndAnOpenHandleStillReads) {
  put_big("/grande.bin");
  // Clears what storing the file may have fetched, so the count covers the open, the delete and
  // the close only.
  fetches = 0;
  // An unlink opens the file and deletes through that handle.
  const std::uint64_t by = fs.open("/grande.bin").value();
  // The handle that asks for the deletion is passed along with the path, as an unlink does. It
  // still has to be closed afterwards.
  ASSERT_TRUE(fs.delete_at_cleanup("/grande.bin", by));
  EXPECT_EQ(fs.close(by), false);
  EXPECT_EQ(fetches, 0u);
  EXPECT_FALSE(fs.stat("/grande.bin"));

  // A descriptor left open on the unlinked file reads it to its end.
  put_big("/tenuto.bin");
  const std::uint64_t reader = fs.open("/tenuto.bin").value();
  const std::uint64_t unlink = fs.open("/tenuto.bin").value();
  ASSERT_TRUE(fs.delete_at_cleanup("/tenuto.bin", unlink));
  EXPECT_EQ(fs.close(unlink), false);
  // Asks for 10 bytes more than the file has, so the read must stop at the true end even though
  // the path no longer exists.
  auto back = fs.read(reader, 0, content.size() + 10);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_TRUE(*back == content);
  EXPECT_EQ(fs.close(reader), false);
}

// A descriptor open on a deleted file reads its chunks where they are: the
// delete copies nothing into memory, a collection (after the trash was
// emptied, or at once for a delete that skips the trash) spares them while
// the descriptor is open, and collects them once it closed.
TEST_F(CountingFs, ADeletedFilesChunksServeItsOpenDescriptorsUntilTheyClose) {
  // The two names take the two ways out: the first goes to the trash, the second is a temporary
  // file just created and is removed outright.
  for (const char* path : {"/tenuto.bin", "/bozza.tmp"}) {
    SCOPED_TRACE(path);
    put_big(path);
    // Copied before the delete, because the node they are read from goes away with the path.
    const std::vector<ChunkRef> chunks =
        std::get<FileNode>(*fs.engine().stat(path)->second).chunks;
    fetches = 0;
    const std::uint64_t reader = fs.open(path).value();
    const std::uint64_t unlink = fs.open(path).value();
    ASSERT_TRUE(fs.delete_at_cleanup(path, unlink));
    EXPECT_EQ(fs.close(unlink), false);
    EXPECT_EQ(fetches, 0u);
    // No buffer means that the delete did not load the content. The reads below have to come from
    // the chunks.
    EXPECT_FALSE(fs.open_file_of(reader)->buffer);

    auto emptied = fs.engine().trash_empty();
    ASSERT_TRUE(emptied) << emptied.error().display();
    auto spared = fs.engine().collect_garbage();
    ASSERT_TRUE(spared) << spared.error().display();
    // At this point nothing but the open descriptor needs the chunks. Counting it is what keeps
    // the collection from removing them.
    EXPECT_EQ(spared->chunks_removed, 0u);
    // Clears the cache again so that the read must find the chunks in the store itself, which the
    // fetch count then confirms.
    for (const ChunkRef& c : chunks) EngineTestAccess::chunk_cache(fs.engine())->remove(c.id);
    auto back = fs.read(reader, 0, content.size() + 10);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_TRUE(*back == content);
    EXPECT_GT(fetches, 0u);

    // A write brings the content into memory; the deleted file stays deleted.
    ASSERT_TRUE(fs.write(reader, 0, as_bytes(std::string_view("X"))));
    auto first = fs.read(reader, 0, 2);
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)[0], 'X');
    // The second byte is the original one: the write loaded the old content and changed only the
    // first byte.
    EXPECT_EQ((*first)[1], content[1]);
    EXPECT_EQ(fs.close(reader), false);
    EXPECT_FALSE(fs.stat(path));

    auto collected = fs.engine().collect_garbage();
    ASSERT_TRUE(collected) << collected.error().display();
    // A minimum, since a collection covers the whole disk and may remove other garbage too. The
    // close has just released the last claim on these chunks.
    EXPECT_GE(collected->chunks_removed, chunks.size());
  }
}

}  // namespace
}  // namespace velmora
