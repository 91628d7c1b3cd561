// The backup archive against real tools: archives written by us are checked
// by `unzip -t` and read back by Python's zipfile; archives of every method
// come from Python's zipfile, 7z (Deflate64) and the test's own writer
// (Zstandard, XZ, hostile names, broken entries).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "platform/dialogs/dialogs.hpp"
#include "shells/desktop/backup/backup_zip.hpp"
#include "shells/desktop/commands/backup/backup.hpp"
#include "shells/desktop/commands/disks/space_dir.hpp"
#include "shells/desktop/state/settings.hpp"
#include "tests/backup/zip_maker.hpp"
#include "tests/support/temp_dir.hpp"

// The cases name only the fields they change; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using commands::Json;
using testing::write_zip;
using testing::ZipItem;

// A file that cannot be opened reads as an empty string, just like an empty file. Callers that
// expect no content therefore also check that the file exists or look at its size.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Missing parent folders are created and an existing file is replaced. The stream is a temporary,
// closed at the end of its statement, so a command or export started next sees the full content.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// The same seed gives the same bytes on each run, so a failure can be repeated. Each draw of 32
// bits is cut down to its low 8. Such bytes hardly compress, which keeps the entries made from
// them near their full size.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Content where Deflate64's longer window and lengths matter: a random block
// repeated beyond 32 KiB of distance, and a long run.
std::string mixed_content() {
  std::string block = random_bytes(40 * 1024, 3);
  // The run of 70000 equal bytes is far longer than the 258 bytes one Deflate match can cover, so
  // a decoder has to join many matches or handle the longer lengths of Deflate64.
  std::string s = block + std::string(70000, 'a') + block + "fine\n";
  for (int i = 0; i < 200; ++i) s += "riga " + std::to_string(i) + " del file di prova\n";
  return s;
}

// The status is the raw wait status from pclose: 0 means the shell ended normally with exit code
// 0, anything else is a failure. The output holds stdout and stderr together, ready to be printed
// with a failed check.
struct Run {
  int status;
  std::string out;
};
Run run(const std::string& cmd) {
  // The -1 stays when popen cannot start the command, so callers that compare with 0 see a failure
  // and not a success with no output.
  Run r{-1, {}};
  // The redirection is glued to the end of the text, so in a chain such as "cd x && 7z ..." it
  // covers the last command alone.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The loop above reads to the end of the output first, so the command never blocks on a full
  // pipe; pclose then waits for it and gives its status.
  r.status = ::pclose(p);
  return r;
}

// Single quotes keep spaces and shell signs in a path literal. The path itself must not contain a
// single quote, which would end the quoting early.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Every path under `top`, relative, folders with a trailing "/".
std::set<std::string> tree(const fs::path& top) {
  std::set<std::string> out;
  // The iterator lists a link to a folder but does not enter it, so a loop of links cannot trap
  // the walk. It throws if the top folder is missing, so a test that compares a tree also proves
  // that the folder exists.
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), top).generic_string();
    out.insert(it->is_directory() ? rel + "/" : rel);
  }
  return out;
}

// Names, methods and UTC modification times (the extended timestamp field)
// as Python's zipfile reads them, in archive order.
Json list_with_python(const fs::path& zip) {
  // The script walks the extra data as records of a 2-byte id, a 2-byte length and the payload. In
  // the timestamp record bit 0 of the first payload byte says that a modification time follows in
  // the next 4 bytes. A record with 5 bytes of payload takes 9, so the next one starts at offset
  // 9. Each row of the result is name, method, time or null, and the encryption bit.
  const std::string script =
      "import json,struct,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "out=[]\n"
      "for i in z.infolist():\n"
      "  t=None\n"
      "  x=i.extra\n"
      "  while len(x)>=4:\n"
      "    h,l=struct.unpack('<HH',x[:4])\n"
      "    if h==0x5455 and x[4]&1: t=struct.unpack('<i',x[5:9])[0]\n"
      "    x=x[4+l:]\n"
      "  out.append([i.filename,i.compress_type,t,i.flag_bits&1])\n"
      "print(json.dumps(out))\n";
  // The script is written beside the archive, so the archive's folder gains a file. A test that
  // compares or exports that folder has to do so before this call, or count the script in.
  const fs::path file = zip.parent_path() / "list_zip.py";
  std::ofstream(file) << script;
  const auto r = run("python3 " + quoted(file) + " " + quoted(zip));
  // An EXPECT is needed here because the ASSERT forms return without a value and do not compile in
  // a function that returns one. After a failure the caller goes on with an empty array.
  EXPECT_EQ(r.status, 0) << r.out;
  return r.status == 0 ? Json::parse(r.out) : Json::array();
}

// GoogleTest builds a new fixture object for each test, so archives and folders with the same name
// in two tests do not meet.
class BackupTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path(); }
  testing::TempDir dir_{"velmora-backup"};
};

TEST_F(BackupTest, ExportWritesAZipOfTheFolderThatUnzipAccepts) {
  const fs::path top = root() / "space";
  const fs::path outside = root() / "fuori.txt";
  write_file(outside, "non deve uscire");
  write_file(top / "account", "record sigillato");
  write_file(top / "catalog", random_bytes(5000, 1));
  write_file(top / "disks" / "d1" / "blob", random_bytes(300 * 1024, 2));
  fs::create_directories(top / "disks" / "vuota");
  write_file(top / "nome è.txt", "ciao");
  // Links are not followed (one would leave the folder, one would loop) and
  // a pipe is not read.
  fs::create_symlink(outside, top / "collegamento");
  fs::create_directory_symlink(top, top / "disks" / "giro");
  // Opening a pipe for reading waits until somebody writes to it. An export that tried to read
  // this one would hang the test and not just fail a check.
  ASSERT_EQ(::mkfifo((top / "tubo").c_str(), 0600), 0);

  const fs::path zip = root() / "b.zip";
  // The time is passed in rather than read from the clock, so the loop below can expect the exact
  // same value on each entry, folders included.
  ASSERT_TRUE(backup::write_backup_zip(top, zip, 1'700'000'000));
  const auto t = run("unzip -t -q " + quoted(zip));
  EXPECT_EQ(t.status, 0) << t.out;

  const Json entries = list_with_python(zip);
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e[0]);
    // Folders must be stored (0) and files deflated (8), even the four bytes of "ciao" and the
    // random blocks that Deflate cannot shrink.
    EXPECT_EQ(e[1], e[0].get<std::string>().ends_with("/") ? 0 : 8) << e[0];
    EXPECT_EQ(e[2], 1'700'000'000) << e[0];
    EXPECT_EQ(e[3], 0) << e[0];
  }
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"account", "catalog", "disks/", "disks/d1/", "disks/d1/blob", "disks/vuota/",
                                   "nome è.txt"}));
  // The set above would hide an entry written twice; the count of the list catches it.
  EXPECT_EQ(names.size(), 7u);
  // A folder's entry comes right before what it holds.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The search starts at the second to last character to skip the slash that ends a folder's own
    // name. For "disks/d1/" it starts at index 7 and finds the slash at 5, so the parent is
    // "disks/". A name at the top, such as "account" or "disks/", has no other slash and is
    // skipped.
    const auto slash = names[i].rfind('/', names[i].size() - 2);
    if (slash == std::string::npos) continue;
    const std::string parent = names[i].substr(0, slash + 1);
    // A parent without an entry gives the position past the end, which is larger than any index,
    // so the check below fails for a missing parent as well as for a late one.
    const auto at = std::find(names.begin(), names.end(), parent) - names.begin();
    EXPECT_LT(static_cast<std::size_t>(at), i) << names[i];
  }

  const fs::path back = root() / "back";
  ASSERT_TRUE(backup::extract_backup_zip(zip, back));
  EXPECT_EQ(tree(back), (std::set<std::string>{"account", "catalog", "disks/", "disks/d1/", "disks/d1/blob",
                                                "disks/vuota/", "nome è.txt"}));
  for (const char* f : {"account", "catalog", "disks/d1/blob", "nome è.txt"})
    EXPECT_EQ(read_all(back / f), read_all(top / f)) << f;
}

TEST_F(BackupTest, AnEmptyFolderGivesAnArchiveWithoutEntries) {
  fs::create_directories(root() / "space");
  const fs::path zip = root() / "vuoto.zip";
  ASSERT_TRUE(backup::write_backup_zip(root() / "space", zip, 1'700'000'000));
  EXPECT_EQ(list_with_python(zip), Json::array());
  // Extraction has to create the target even with no entries to put in it: the tree call that
  // follows throws on a folder that does not exist.
  ASSERT_TRUE(backup::extract_backup_zip(zip, root() / "back"));
  EXPECT_TRUE(tree(root() / "back").empty());
}

TEST_F(BackupTest, ArchivesOfEveryMethodAreRestored) {
  const std::string content = mixed_content();
  const fs::path src = root() / "src";
  write_file(src / "cartella" / "dati.bin", content);
  write_file(src / "vuoto.txt", "");
  write_file(src / "breve.txt", "breve");

  struct Case {
    std::string label;
    std::string make;  // a command writing the archive to $Z from src
  };
  // The shell passes the script in single quotes, so the Python code uses double quotes only. The
  // archive is opened before the change of folder, and writing "cartella" adds the entry of the
  // folder alone, which is why its file is listed again. The final space separates the script from
  // the arguments added per case.
  const std::string py =
      "python3 -c 'import sys,zipfile,os\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\",compression=int(sys.argv[2]))\n"
      "os.chdir(sys.argv[3])\n"
      "z.write(\"cartella\")\n"
      "for f in [\"cartella/dati.bin\",\"vuoto.txt\",\"breve.txt\"]: z.write(f)\n"
      "z.close()' ";
  // The numbers passed to the script are the method codes of the ZIP format as zipfile takes them:
  // 0 stored, 8 Deflate, 12 bzip2, 14 LZMA.
  std::vector<Case> cases = {
      {"stored", py + "\"$Z\" 0 " + quoted(src)},
      {"deflate", py + "\"$Z\" 8 " + quoted(src)},
      {"bzip2", py + "\"$Z\" 12 " + quoted(src)},
      {"lzma", py + "\"$Z\" 14 " + quoted(src)},
      {"deflate64", "cd " + quoted(src) + " && 7z a -bd -tzip -mm=Deflate64 \"$Z\" cartella vuoto.txt breve.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = root() / (c.label + ".zip");
    // The semicolon makes the assignment a command of its own. Written as a prefix of the command,
    // it would come too late, since the shell expands "$Z" in the arguments before such an
    // assignment takes effect.
    const auto made = run("Z=" + quoted(zip) + "; " + c.make);
    ASSERT_EQ(made.status, 0) << made.out;
    const fs::path out = root() / ("out-" + c.label);
    auto r = backup::extract_backup_zip(zip, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_all(out / "cartella" / "dati.bin"), content);
    EXPECT_EQ(read_all(out / "breve.txt"), "breve");
    // An empty entry must still give a file. Reading it would not show the difference, as read_all
    // returns an empty string for a missing file too.
    EXPECT_TRUE(fs::is_regular_file(out / "vuoto.txt"));
    EXPECT_EQ(fs::file_size(out / "vuoto.txt"), 0u);
  }
  // Zstandard and XZ entries, which the tools here do not write.
  for (std::uint16_t method : {93, 95}) {
    SCOPED_TRACE(method);
    const fs::path zip = root() / ("m" + std::to_string(method) + ".zip");
    // The file "vuoto.txt" has no data but still carries the compressed method, so the decoder
    // must also cope with an entry that yields zero bytes.
    write_zip(zip, {{.name = "cartella/"}, {.name = "cartella/dati.bin", .data = content, .method = method},
                    {.name = "vuoto.txt", .method = method}});
    const fs::path out = root() / ("out-" + std::to_string(method));
    auto r = backup::extract_backup_zip(zip, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_all(out / "cartella" / "dati.bin"), content);
    EXPECT_EQ(fs::file_size(out / "vuoto.txt"), 0u);
  }
}

// Nothing of a refused import is left: not in the target, not beside it.
void expect_nothing_left(const fs::path& target) {
  EXPECT_FALSE(fs::exists(target)) << target;
  // The check looks for hidden names that begin with the target's name, so for "target" a leftover
  // ".target-1" would be caught. The parent folder must exist, otherwise the iterator throws.
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("." + target.filename().string())) << e.path();
}

TEST_F(BackupTest, AnUnsafeNameRefusesTheWholeArchive) {
  const fs::path sandbox = root() / "sandbox";
  fs::create_directories(sandbox);
  // The first name is built with its length, 12, because a plain literal would end at the zero
  // byte and turn into the harmless "nul". The others climb with either kind of slash, start at a
  // root or a network share, or begin with a drive letter.
  const std::vector<std::string> names = {
      std::string("nul\0coda.txt", 12), "../fuori.txt", "a/../../fuori2.txt", "..\\fuori3.txt",
      (sandbox / "assoluto.txt").string(), "\\\\server\\share.txt", "C:unita.txt", "c:/unita2.txt",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const fs::path zip = root() / "ostile.zip";
    // The bad name comes second, between two good ones, so the refusal has to hold for the entry
    // before it too: "prima.txt" may not stay behind.
    write_zip(zip, {{.name = "prima.txt", .data = "prima"}, {.name = name, .data = "fuori"}, {.name = "ok.txt", .data = "ok"}});
    const fs::path target = sandbox / "target";
    auto r = backup::extract_backup_zip(zip, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Ripristino del backup non riuscito: invalid Zip archive: unsafe entry name");
    expect_nothing_left(target);
    std::set<std::string> beside;
    // The sandbox is the target's parent, so this is where "../fuori.txt" and "a/../../fuori2.txt"
    // would land. It must be as empty as before, which also gives the next name a clean start.
    for (const auto& e : fs::directory_iterator(sandbox)) beside.insert(e.path().filename().string());
    EXPECT_EQ(beside, std::set<std::string>{});
  }
}

TEST_F(BackupTest, NamesThatStayInsideAreRestoredOwnerOnly) {
  const fs::path target = root() / "target";
  fs::create_directories(target);  // an empty folder the user chose
  const fs::path zip = root() / "nomi.zip";
  // Dots are resolved inside the target: "a/../b.txt" becomes "b.txt" and no folder "a" appears in
  // the tree below. Backslashes count as separators, so the name ending in one is a folder. Of two
  // entries with the same name the later one wins, even when their methods differ.
  write_zip(zip, {
                     {.name = "a/../b.txt", .data = "b"},
                     {.name = "./punto.txt", .data = "punto"},
                     {.name = "dir\\sub\\f.txt", .data = "barre", .method = 8},
                     {.name = "vuota\\"},
                     {.name = "doppio.txt", .data = "primo"},
                     {.name = "doppio.txt", .data = "secondo", .method = 93},
                 });
  auto r = backup::extract_backup_zip(zip, target);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(target), (std::set<std::string>{"b.txt", "punto.txt", "dir/", "dir/sub/", "dir/sub/f.txt",
                                                 "vuota/", "doppio.txt"}));
  EXPECT_EQ(read_all(target / "b.txt"), "b");
  EXPECT_EQ(read_all(target / "dir" / "sub" / "f.txt"), "barre");
  EXPECT_EQ(read_all(target / "doppio.txt"), "secondo");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The folder existed before with the mode that the umask gave it, so the restore has to set 0700
  // on a target it did not create.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::recursive_directory_iterator(target)) {
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
  }
}

// Crafted archives on a file system of 64 MiB: each is refused before it
// fills it, and nothing of it stays.
TEST_F(BackupTest, CraftedArchivesAreRefusedOnASmallFileSystemAndLeaveNothing) {
  ASSERT_EQ(::geteuid(), 0u) << "mounting the small file system needs root";
  const fs::path small = root() / "piccolo";
  fs::create_directories(small);
  const auto mounted = run("mount -t tmpfs -o size=64m tmpfs " + quoted(small));
  ASSERT_EQ(mounted.status, 0) << mounted.out;
  // The destructor runs on each way out of the test, also when an ASSERT returns early, and before
  // the fixture's folder goes away. The lazy option detaches the mount even if something still
  // uses it.
  struct Unmount {
    fs::path p;
    ~Unmount() { run("umount -l " + quoted(p)); }
  } unmount{small};
  // A failed query reads as 0 free bytes, which differs from the value before unless that query
  // failed too.
  auto free_bytes = [&] { return backup::free_space(small).value_or(0); };
  const std::uint64_t free_before = free_bytes();
  const std::string zeros(48u << 20, '\0');  // deflates to a few kilobytes
  struct Case {
    std::string label;
    std::vector<ZipItem> items;
    std::string error_start;
    bool truncate = false;
  };
  const std::string prefix = "Ripristino del backup non riuscito: ";
  // In the first case the sum is 2^63 + 2^20 + 2^63 = 2^64 + 2^20, which wraps to 2^20: a plain
  // 64-bit total would look like 1 MiB and pass the space check. The second hides 48 MiB behind a
  // declared 1 MiB, so it shows up only while decoding. The third declares 1 TiB for one byte and
  // is refused for its declared size.
  const std::vector<Case> cases = {
      // Sizes near 2^63 whose sum wraps to a small number.
      {"declared sizes that wrap",
       {{.name = "a", .data = zeros, .method = 8, .declared_size = (std::uint64_t{1} << 63) + (1u << 20)},
        {.name = "b", .data = "b", .declared_size = std::uint64_t{1} << 63}},
       prefix + "invalid Zip archive: declared sizes too large"},
      {"an entry longer than declared",
       {{.name = "prima.txt", .data = "prima"}, {.name = "x", .data = zeros, .method = 8, .declared_size = 1u << 20}},
       prefix + "invalid Zip archive: entry larger than its declared size"},
      {"more than the free space", {{.name = "x", .data = "x", .declared_size = std::uint64_t{1} << 40}},
       "Spazio insufficiente per il ripristino"},
      {"an unsafe name", {{.name = "prima.txt", .data = "prima"}, {.name = "../x", .data = "x"}},
       prefix + "invalid Zip archive: unsafe entry name"},
      {"a truncated archive", {{.name = "prima.txt", .data = "prima"}, {.name = "x", .data = zeros, .method = 8}},
       prefix + "invalid Zip archive", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The archive lies outside the small file system, so the free space measured there changes
    // through the extraction alone.
    const fs::path zip = root() / "creato.zip";
    write_zip(zip, c.items);
    // A ZIP file keeps its directory of entries at the end, so cutting the file in half removes it
    // while the start still looks like an archive.
    if (c.truncate) fs::resize_file(zip, fs::file_size(zip) / 2);
    const fs::path target = small / "ripristino";
    auto r = backup::extract_backup_zip(zip, target);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    expect_nothing_left(target);
    // This also sees what a listing cannot: a deleted file that is still held open keeps its
    // blocks and would lower the free space.
    EXPECT_EQ(free_bytes(), free_before);
  }
}

TEST_F(BackupTest, SafeNamesResolveAsTheJoinDoes) {
  // A name may go down and come back up, but never above its start: "a/b/../../c" returns to depth
  // 0 and gives "c", while "a/../.." would reach -1 and is refused. An empty name is not an error
  // and gives an empty path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"a/b", "a/b"},          {"a\\b", "a/b"},         {"a/./b", "a/b"},  {"a/../b", "b"},
      {"a\\..\\b", "b"},       {"a/b/../../c", "c"},    {"dir/", "dir"},   {"", ""},
      {"..", std::nullopt},    {"a/../..", std::nullopt}, {"..\\x", std::nullopt},
      {"/x", std::nullopt},    {"\\x", std::nullopt},   {"Z:x", std::nullopt}, {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [name, want] : table) EXPECT_EQ(backup::safe_entry_path(name), want) << name;
}

TEST_F(BackupTest, BrokenEntriesEndTheImport) {
  struct Case {
    std::string label;
    ZipItem item;
    std::string error_start;
  };
  const std::string data = mixed_content();
  const std::string kFailed = "Ripristino del backup non riuscito: ";
  // A name that is both unsafe and encrypted reports the name, so the order of the two checks is
  // part of what is tested. A wrong checksum is tried per method since the data takes a different
  // decoder each time. The last size, 2^45 bytes or 32 TiB, is meant to exceed an ordinary disk,
  // not the small mount used above.
  const std::vector<Case> cases = {
      {"encrypted", {.name = "x", .data = "segreto", .flags = 1}, kFailed + "unsupported Zip archive: encrypted entry"},
      {"encrypted, unsafe name", {.name = "../x", .data = "s", .flags = 1}, kFailed + "invalid Zip archive: unsafe entry name"},
      {"bad crc stored", {.name = "x", .data = data, .bad_crc = true}, kFailed + "invalid Zip archive"},
      {"bad crc deflate", {.name = "x", .data = data, .method = 8, .bad_crc = true}, kFailed + "invalid Zip archive"},
      {"bad crc zstd", {.name = "x", .data = data, .method = 93, .bad_crc = true}, kFailed + "invalid Zip archive"},
      {"bad crc xz", {.name = "x", .data = data, .method = 95, .bad_crc = true}, kFailed + "invalid Zip archive"},
      {"larger than declared", {.name = "x", .data = data, .method = 8, .declared_size = 10}, kFailed + "invalid Zip archive"},
      {"needs more than the free space",
       {.name = "x", .data = "x", .declared_size = std::uint64_t{1} << 45},
       "Spazio insufficiente"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path zip = root() / "rotto.zip";
    write_zip(zip, {{.name = "prima.txt", .data = "prima"}, c.item});
    // The case's index comes from its address, so the loop variable must stay a reference into the
    // vector. The folders "out-0", "out-1" and so on are visited again by index after the loop.
    const fs::path out = root() / ("out-" + std::to_string(&c - cases.data()));
    auto r = backup::extract_backup_zip(zip, out);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  // A refused import leaves nothing.
  for (std::size_t i = 0; i < cases.size(); ++i) expect_nothing_left(root() / ("out-" + std::to_string(i)));
  // Not a ZIP at all.
  write_file(root() / "non.zip", "questo non è un archivio");
  auto r = backup::extract_backup_zip(root() / "non.zip", root() / "out-non");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(kFailed + "invalid Zip archive")) << r.error();
}

// ---- the commands ----

class BackupCommandsTest : public BackupTest {
 protected:
  void SetUp() override {
    space_ = root() / "space";
    auto backend = commands::open_local_backend(space_);
    ASSERT_TRUE(backend) << backend.error();
    state_.session.space_dir = space_;
    state_.session.chunks = backend->first;
    state_.session.meta = backend->second;
    state_.dialogs = dialogs_;
    state_.config_file = root() / "config" / "config.json";
    // Lookups see one variable, pointing into the test's folder, and nothing of the real
    // environment, so the result does not depend on the machine.
    state_.shell_env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LOCALAPPDATA") return root().string();
      return std::nullopt;
    };
  }

  fs::path space_;
  // The test and the shell state share this object, so answers set later in a test reach the
  // commands, and the record of what was asked can be read back here.
  std::shared_ptr<platform::dialogs::FakeDialogs> dialogs_ = std::make_shared<platform::dialogs::FakeDialogs>();
  commands::ShellState state_;
};

TEST_F(BackupCommandsTest, ExportWritesThePartFileAndRenamesItOntoTheChosenPath) {
  write_file(space_ / "account", "record");
  write_file(space_ / "disks" / "d" / "x", random_bytes(100000, 9));
  const fs::path target = root() / "scelto.zip";
  write_file(target, "vecchio");

  dialogs_->answers = {target.string()};
  auto r = commands::export_backup(state_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(target.string()));
  // A question is recorded as its kind, title, proposed name and filter, joined by colons, so this
  // one comparison fixes the texts the user sees as well as the number of dialogs.
  EXPECT_EQ(dialogs_->asked, (std::vector<std::string>{"save:Salva il backup Velmora:velmora-backup.zip:Archivio ZIP (*.zip)"}));
  EXPECT_FALSE(fs::exists(target.string() + ".part"));
  const auto t = run("unzip -t -q " + quoted(target));
  EXPECT_EQ(t.status, 0) << t.out;

  // Cancelled: null, nothing written.
  dialogs_->answers = {std::nullopt};
  // Cancelling is a success with a null value, not an error; callers have to tell it apart from a
  // path.
  EXPECT_EQ(commands::export_backup(state_), Json(nullptr));

  // A failed export leaves the chosen path as it was and the part file beside it.
  write_file(target, "vecchio");
  // The missing source folder makes the export fail after the dialog was answered, at a point
  // where the old archive could already have been lost if it were written in place.
  state_.session.space_dir = root() / "manca";
  dialogs_->answers = {target.string()};
  r = commands::export_backup(state_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("i/o error: ")) << r.error();
  EXPECT_EQ(read_all(target), "vecchio");
  EXPECT_TRUE(fs::exists(target.string() + ".part"));

  // Refused while a disk is open, before any dialog.
  state_.mounting.insert({"local", "Foto"});
  dialogs_->asked.clear();
  EXPECT_EQ(commands::export_backup(state_), std::unexpected(std::string("Smonta i dischi prima di esportare.")));
  EXPECT_TRUE(dialogs_->asked.empty());
}

TEST_F(BackupCommandsTest, AnArchiveInsideTheFolderDoesNotTakeItself) {
  write_file(space_ / "account", "record");
  dialogs_->answers = {(space_ / "dentro.zip").string()};
  ASSERT_TRUE(commands::export_backup(state_));
  // While the export runs, its own output grows inside the folder being read. The single entry
  // shows that it was left out. The listing script lands in this folder too, but after the archive
  // is finished.
  const Json entries = list_with_python(space_ / "dentro.zip");
  ASSERT_EQ(entries.size(), 1u) << entries.dump();
  EXPECT_EQ(entries[0][0], "account");
}

TEST_F(BackupCommandsTest, ImportRestoresIntoAnEmptyFolderAndSwitchesToIt) {
  const fs::path zip = root() / "b.zip";
  write_zip(zip, {{.name = "account", .data = "record"}, {.name = "disks/"}});
  const fs::path target = root() / "ripristino";
  fs::create_directories(target);

  // Each dialog cancelled: null and nothing changes.
  dialogs_->answers = {std::nullopt};
  EXPECT_EQ(commands::import_backup(state_), Json(nullptr));
  // The answers are used in order: the archive first, then the folder. The record of questions is
  // not cleared between the two runs, so it holds one question from the first and two from the
  // second.
  dialogs_->answers = {zip.string(), std::nullopt};
  EXPECT_EQ(commands::import_backup(state_), Json(nullptr));
  EXPECT_EQ(dialogs_->asked, (std::vector<std::string>{"open:Scegli il backup Velmora (.zip):Archivio ZIP (*.zip)",
                                                       "open:Scegli il backup Velmora (.zip):Archivio ZIP (*.zip)",
                                                       "folder:Cartella vuota dove ripristinare il backup:"}));
  EXPECT_TRUE(fs::is_empty(target));

  // A folder with something in it, or one that cannot be listed, is refused.
  write_file(root() / "piena" / "x", "x");
  dialogs_->answers = {zip.string(), (root() / "piena").string()};
  EXPECT_EQ(commands::import_backup(state_),
            std::unexpected(std::string("Scegli una cartella vuota per il ripristino.")));
  // A regular file given as the folder cannot be listed, so the system's error comes back and not
  // the message about a folder that is not empty.
  dialogs_->answers = {zip.string(), (root() / "piena" / "x").string()};
  auto unlisted = commands::import_backup(state_);
  ASSERT_FALSE(unlisted);
  EXPECT_TRUE(unlisted.error().starts_with(commands::sys_error(""))) << unlisted.error();
  EXPECT_EQ(state_.session.space_dir, space_);

  dialogs_->answers = {zip.string(), target.string()};
  auto r = commands::import_backup(state_);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(target.string()));
  EXPECT_EQ(read_all(target / "account"), "record");
  EXPECT_EQ(state_.session.space_dir, target);
  EXPECT_FALSE(state_.session.local);
  // The configuration is read again from disk, which shows that the new folder was saved for the
  // next start and not just set in the running session.
  EXPECT_EQ(shell::load_config(state_.config_file, state_.shell_env).space_dir, target.string());

  state_.mounting.insert({"local", "Foto"});
  EXPECT_EQ(commands::import_backup(state_), std::unexpected(std::string("Smonta i dischi prima di importare.")));
}

// The progress events of both commands on a recording sink: with a clock
// that moves a second per reading every block is reported, with one that
// stands still only the start and the end; either way the bytes only grow,
// never pass the total, and end at it.
TEST_F(BackupCommandsTest, ExportAndImportReportMonotoneProgressEndingAtTheTotal) {
  std::uint64_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    // The sizes are 1 MiB plus 0, 1000 and 2000 bytes. With the 6 bytes of "record" the total is 3
    // * 1048576 + 3000 + 6 = 3148734, and the empty folder adds nothing. The exact total also
    // shows that progress counts file content, not compressed bytes or headers.
    const std::string content = random_bytes((1u << 20) + 1000u * i, 20 + i);
    write_file(space_ / "disks" / ("d" + std::to_string(i)) / "blocco", content);
    bytes += content.size();
  }
  write_file(space_ / "account", "record");
  bytes += 6;
  fs::create_directories(space_ / "vuota");

  struct Case {
    const char* name;
    std::chrono::milliseconds step;
    bool every_block;
  };
  const Case cases[] = {{"clock moving", std::chrono::seconds(1), true},
                        {"clock standing", std::chrono::milliseconds(0), false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::chrono::steady_clock::time_point{};
    state_.steady_now = [&t, step = c.step] { return t += step; };
    std::vector<std::pair<std::string, Json>> events;
    const commands::EventSink sink = [&events](std::string_view name, const Json& payload) {
      events.emplace_back(std::string(name), payload);
    };
    // With a report per block the lower bound of 7 comes from 3 files of two blocks and one of a
    // single block. The first ASSERT guards the later use of the first and last event; inside a
    // lambda it leaves the lambda alone, so the test itself goes on.
    auto check = [&](const char* kind) {
      ASSERT_GE(events.size(), 2u);
      std::uint64_t last = 0;
      for (const auto& [name, e] : events) {
        EXPECT_EQ(name, "backup-progress");
        EXPECT_EQ(e["kind"], kind);
        EXPECT_EQ(e["total"].get<std::uint64_t>(), bytes) << e.dump();
        EXPECT_GE(e["done"].get<std::uint64_t>(), last) << e.dump();
        last = e["done"].get<std::uint64_t>();
      }
      EXPECT_EQ(events.front().second["done"], 0);
      EXPECT_EQ(events.back().second["done"].get<std::uint64_t>(), bytes);
      // Three files of a block and a bit, one of a few bytes.
      if (c.every_block) EXPECT_GE(events.size(), 7u);
      else EXPECT_EQ(events.size(), 2u);
    };

    const fs::path zip = root() / ("progresso-" + std::to_string(n) + ".zip");
    dialogs_->answers = {zip.string()};
    auto exported = commands::export_backup(state_, sink);
    ASSERT_TRUE(exported) << exported.error();
    check("export");

    events.clear();
    // The counter goes up here, after the archive's name was made from it, so both names of a
    // round share a number and the next round gets new ones. The target does not exist yet, and
    // the import accepts that.
    const fs::path target = root() / ("ripristino-" + std::to_string(n++));
    dialogs_->answers = {zip.string(), target.string()};
    auto imported = commands::import_backup(state_, sink);
    ASSERT_TRUE(imported) << imported.error();
    check("import");
    // The import moved the session to the restored folder. The next round has to export the
    // original one again.
    state_.session.space_dir = space_;
  }

  // A cancelled or failed command ends without a last event.
  std::vector<Json> seen;
  const commands::EventSink record = [&seen](std::string_view, const Json& payload) { seen.push_back(payload); };
  dialogs_->answers = {std::nullopt};
  EXPECT_EQ(commands::export_backup(state_, record), Json(nullptr));
  EXPECT_TRUE(seen.empty());
  write_file(root() / "rotto.zip", "non è un archivio");
  // The file is not an archive, so the import fails before the total is known and not even a
  // starting event may be sent.
  dialogs_->answers = {(root() / "rotto.zip").string(), (root() / "vuota-2").string()};
  EXPECT_FALSE(commands::import_backup(state_, record));
  EXPECT_TRUE(seen.empty());
}


// The same two through a browser: the archive offered for one download, an
// uploaded archive restored; the upload is gone whatever the outcome.
TEST_F(BackupCommandsTest, TheBrowserDownloadsAndUploadsThroughThePageHost) {
  write_file(space_ / "account", "record");
  write_file(space_ / "disks" / "d" / "x", random_bytes(100000, 3));
  const fs::path folder = root() / "transfer";
  fs::create_directories(folder);
  std::vector<std::pair<fs::path, std::string>> offered;
  std::map<std::string, fs::path> uploads;
  // The three fields are what a command gets from the page's server: a folder to write in, a way
  // to offer a finished file that returns its path on the server, and a way to claim an upload by
  // its ticket. Claiming removes the ticket, so it works once.
  commands::BrowserTransfers t{
      .folder = folder,
      .offer = [&](const fs::path& f, const std::string& name) -> std::optional<std::string> {
        offered.emplace_back(f, name);
        return "/transfer/" + std::to_string(offered.size());
      },
      .take = [&](const std::string& ticket) -> std::optional<fs::path> {
        auto it = uploads.find(ticket);
        if (it == uploads.end()) return std::nullopt;
        // The path is copied before the erase, which makes the iterator and what it refers to
        // invalid.
        auto f = it->second;
        uploads.erase(it);
        return f;
      }};
  auto r = commands::export_backup_download(state_, t);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json("/transfer/1"));
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].first.parent_path(), folder);
  EXPECT_EQ(offered[0].second, "velmora-backup.zip");
  EXPECT_EQ(run("unzip -t -q " + quoted(offered[0].first)).status, 0);
  EXPECT_TRUE(dialogs_->asked.empty());

  // Refusals, each before any archive work.
  const auto fails = [](const commands::CmdResult& res, const std::string& text) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), text);
  };
  // An empty set of transfers stands for a shell without a browser and must give a message, not a
  // call to an unset function.
  fails(commands::export_backup_download(state_, {}), "Lo scaricamento del backup è disponibile solo nel browser.");
  {
    commands::BrowserTransfers within = t;
    // With the transfer folder inside the data folder, the archive would be written into the very
    // tree it is reading, so the command refuses.
    within.folder = space_ / "transfer";
    fails(commands::export_backup_download(state_, within),
          "La cartella dei dati contiene quella del programma: il backup non può essere scritto.");
  }

  struct Case {
    std::string name;
    std::string ticket;
    std::string folder;
    std::string error;  // empty: restored
  };
  write_file(root() / "piena" / "x", "x");
  // The successful case comes last because it switches the session to the restored folder, while
  // the refusals before it check that the session still points at the original one.
  const std::vector<Case> cases = {
      {"unknown ticket", "nessuno", (root() / "r1").string(), "Il backup caricato non è più disponibile: caricalo di nuovo."},
      {"relative folder", "a", "ripristino", "Scrivi il percorso completo della cartella (inizia con /)."},
      {"folder not empty", "b", (root() / "piena").string(), "Scegli una cartella vuota per il ripristino."},
      {"restored", "c", (root() / "r2").string(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path up = folder / ("upload-" + c.ticket);
    if (c.ticket != "nessuno") {
      // The archive exported above serves as the upload, so the successful case is a full round
      // trip through both browser commands. Each ticket gets its own copy, as the import removes
      // it.
      fs::copy_file(offered[0].first, up, fs::copy_options::overwrite_existing);
      uploads[c.ticket] = up;
    }
    auto res = commands::import_backup_upload(state_, t, c.ticket, c.folder);
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(*res, Json(c.folder));
      EXPECT_EQ(read_all(fs::path(c.folder) / "account"), "record");
      EXPECT_EQ(state_.session.space_dir, fs::path(c.folder));
    } else {
      fails(res, c.error);
      EXPECT_EQ(state_.session.space_dir, space_);
    }
    // For the unknown ticket no file was ever made, so this holds at once. In the other cases it
    // shows that the upload is deleted after a refusal as well as after a restore.
    EXPECT_FALSE(fs::exists(up));
  }
  state_.session.space_dir = space_;
  state_.mounting.insert({"local", "Foto"});
  fails(commands::export_backup_download(state_, t), "Smonta i dischi prima di esportare.");
  uploads["d"] = folder / "upload-d";
  // The content need not be an archive: the open disk is reported first. The upload must still be
  // claimed and deleted, or a refused import would leave a copy of the user's backup in the
  // transfer folder.
  write_file(folder / "upload-d", "x");
  fails(commands::import_backup_upload(state_, t, "d", (root() / "r3").string()), "Smonta i dischi prima di importare.");
  EXPECT_FALSE(fs::exists(folder / "upload-d"));
}

}  // namespace
}  // namespace velmora
