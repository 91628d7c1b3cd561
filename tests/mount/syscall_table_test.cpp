// The system-call table: each row is a script of ordinary system calls, run
// once on a real drive (a disk in a local store, mounted through FUSE by the
// mount handle, as the program mounts it) and once in a folder on tmpfs. Every
// step's outcome (return value or errno, and what was read) and the tree left
// at the end (names, kinds, sizes, content) must be the same on both. The
// drive is served by a child process: a drive that crashes fails its row with
// ENOTCONN instead of ending the test program.
//
// A row is one entry of `kRows`: a name and a script. Steps are separated by
// `;`, words by spaces; a word in double quotes may hold spaces and `;`, and
// any word may hold \xNN, \n, \t, \\ and \" escapes. Paths are relative to the
// root. FD is any word naming a descriptor of the script.
//
//   open FD PATH FLAGS      FLAGS: rdonly|wronly|rdwr|creat|excl|trunc|append|directory
//   close FD                fsync FD      fdatasync FD     fstat FD
//   write FD DATA           pwrite FD OFFSET DATA
//   read FD LEN             pread FD OFFSET LEN     (read until LEN bytes or end)
//   lseek FD OFFSET set|cur|end
//   ftruncate FD SIZE       truncate PATH SIZE      stat PATH    cat PATH
//   rename FROM TO          rename2 FROM TO noreplace|exchange
//   unlink PATH   mkdir PATH   rmdir PATH   ls PATH   syncfs
//   chmod PATH MODE         fchmod FD MODE   (MODE in octal)   mode PATH (permission bits, octal)
//   chown PATH              chown to the caller's own user and group
//   link FROM TO            symlink TARGET PATH     mkfifo PATH
//   tool PROGRAM ARGS...    a program run on the path; "@/x" is the path x under the root
//   remount                 the drive is unmounted and mounted again (nothing on tmpfs);
//                           every descriptor must be closed
//
// DATA: "text" | rand:SIZE[:SEED] | fill:SIZE:CHAR | zero:SIZE; SIZE and
// OFFSET take K and M (KiB, MiB). A step may end with `=> OUTCOME` (both must
// answer it) or `=>drive OUTCOME`: a step where the drive answers by design
// unlike tmpfs (a name that is not UTF-8, which tmpfs takes as it comes): it
// runs on the drive only, and must answer OUTCOME there.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalog/lifecycle.hpp"
#include "mount/host.hpp"
#include "mount/mount_handle.hpp"
#include "tests/support/data_space.hpp"
#include "tests/support/mount_fixture.hpp"

namespace velmora {
namespace {

struct Row {
  const char* name;
  const char* script;
};

// One line per row; names are test names (letters and digits).
const Row kRows[] = {
    {"WriteReadBack", "open a f rdwr|creat; write a \"hello world\"; pread a 6 5; close a; cat f"},
    {"PwriteBeyondTheEndLeavesAHole",
     "open a f wronly|creat; pwrite a 5 \"xy\"; fstat a; close a; cat f"},
    {"AppendWritesAtTheEnd",
     "open a f wronly|creat; write a \"one\"; close a; open a f wronly|append; write a \"two\";"
     "lseek a 0 set; write a \"3\"; close a; cat f"},
    {"CreateExclusiveOfAnExistingFile",
     "open a f wronly|creat; close a; open b f wronly|creat|excl => EEXIST"},
    {"OpenMissingFile", "open a nope rdonly => ENOENT; stat nope => ENOENT; unlink nope => ENOENT"},
    {"TruncateGrowsWithZerosAndCuts",
     "open a f wronly|creat; write a \"abcdef\"; ftruncate a 10; fstat a; ftruncate a 3; close a;"
     "cat f; truncate f 0; cat f"},
    {"ShrinkAFileOfTenMiBToTwo",
     "open a v.bin wronly|creat|trunc; write a rand:10M:1; close a; open a v.bin rdwr;"
     "ftruncate a 2M; fstat a; pread a 2097000 1000; close a; remount; cat v.bin"},
    {"ShrinkByTruncateFromThirtyMiB",
     "open a f wronly|creat; write a rand:3M:2; close a; truncate f 31247407; stat f;"
     "truncate f 3479812; stat f; cat f; remount; cat f"},
    {"ShrinkWhileWritingLarge",
     "open a f rdwr|creat; write a rand:12M:3; ftruncate a 9M; pwrite a 8M \"tail\";"
     "ftruncate a 5M; ftruncate a 20M; fstat a; close a; cat f"},
    {"RenameReplacesAFile",
     "open a a wronly|creat; write a \"new\"; close a; open b b wronly|creat; write b \"old\";"
     "close b; rename a b; ls .; cat b"},
    {"RenameNoReplaceOfAnExistingName",
     "open a a wronly|creat; close a; open b b wronly|creat; close b;"
     "rename2 a b noreplace => EEXIST"},
    {"RenameFolderOverANonEmptyFolder",
     "mkdir D; mkdir E; open a E/keep wronly|creat; write a \"kept\"; close a;"
     "rename D E => ENOTEMPTY; ls E; cat E/keep"},
    {"RenameFolderOverANonEmptyFolderDeeper",
     "mkdir t; mkdir t/a; mkdir t/b; mkdir t/b/sub; open f t/b/sub/x wronly|creat; write f \"x\";"
     "close f; rename t/a t/b => ENOTEMPTY; ls t/b/sub; remount; ls t/b/sub"},
    {"RenameFolderOverAnEmptyFolder",
     "mkdir D; open a D/f wronly|creat; close a; mkdir E; rename D E; ls E; stat D => ENOENT"},
    {"RenameFolderOverAFileAndBack",
     "mkdir D; open a f wronly|creat; close a; rename D f => ENOTDIR; rename f D => EISDIR"},
    {"RmdirOfANonEmptyFolder",
     "mkdir D; open a D/f wronly|creat; close a; rmdir D => ENOTEMPTY; unlink D/f; rmdir D"},
    {"NonUtf8NameAtCreate",
     "open a caf\\xe9.txt wronly|creat =>drive EILSEQ; mkdir d\\xff =>drive EILSEQ; ls .;"
     "remount; ls ."},
    {"NonUtf8NameAtRename",
     "open a ok.txt wronly|creat; write a \"x\"; close a;"
     "rename ok.txt caf\\xe9.txt =>drive EILSEQ; mkdir d; rename d d\\xc3 =>drive EILSEQ;"
     "rename ok.txt caf\\xc3\\xa9.txt; ls .; remount; ls ."},
    {"SqliteVacuumAfterDeletingMostRows",
     "tool sqlite3 @/db.sqlite \"PRAGMA page_size=4096; CREATE TABLE t(i INTEGER PRIMARY KEY, v);"
     "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<20000)"
     " INSERT INTO t SELECT i, printf('%0900d', i) FROM c;\";"
     "stat db.sqlite; tool sqlite3 @/db.sqlite \"DELETE FROM t WHERE i % 10 != 0; VACUUM;"
     " PRAGMA integrity_check; SELECT count(*), sum(i) FROM t;\"; remount;"
     "tool sqlite3 @/db.sqlite \"PRAGMA integrity_check; SELECT count(*) FROM t;\""},
    {"TwoDescriptorsSeeEachOthersWrites",
     "open w f wronly|creat; write w \"........\"; close w; open a f rdwr; open b f rdwr;"
     "pwrite a 0 \"AA\"; pwrite b 4 \"BB\"; pread b 0 8; close a; pread b 0 8; close b; cat f"},
    {"TwoAppendersShareTheEnd",
     "open a log wronly|creat|append; open b log wronly|append; write a \"a1\"; write b \"b1\";"
     "write a \"a2\"; write b \"b2\"; fstat a; close b; close a; cat log"},
    {"AReaderOpenedMidWriteReadsWhatWasWritten",
     "open w f wronly|creat; write w \"hello\"; open r f rdonly; fstat r; pread r 0 5; close r;"
     "close w; cat f"},
    {"AnEditorsSaveIsNotUndoneByAnOldDescriptor",
     "open w doc wronly|creat; write w \"vecchio\"; close w; open o doc rdwr;"
     "open n doc.tmp wronly|creat; write n \"salvato\"; fsync n; close n; rename doc.tmp doc;"
     "pwrite o 0 \"V\"; pread o 0 7; fsync o; close o; cat doc"},
    {"AnUnlinkedFilesDescriptorKeepsReadingAndWritingIt",
     "open w g wronly|creat; write w \"abc\"; close w; open o g rdwr; unlink g; pwrite o 3 \"def\";"
     "pread o 0 6; open n g wronly|creat; write n \"nuovo\"; close n; close o; cat g"},
    {"SyncedContentSurvivesARemount",
     "open a s wronly|creat; write a \"x\"; fsync a; write a \"y\"; fdatasync a; syncfs; close a;"
     "mkdir D; open b D/t wronly|creat; write b \"t\"; fsync b; close b; rename D/t D/u;"
     "open d D rdonly|directory; fsync d; close d; remount; cat s; cat D/u"},
    // Modes and owners are not kept: setting them succeeds and the fixed mode
    // stays (folders 0700, files 0600, never an execute bit), across a remount.
    {"ModesAndOwnersAreAcceptedAndNotKept",
     "open a run.sh wronly|creat; write a \"#!/bin/sh\"; chmod run.sh 0755; mode run.sh =>drive 0600;"
     "fchmod a 0700; mode run.sh =>drive 0600; close a; chown run.sh; mkdir D; chmod D 0755;"
     "mode D =>drive 0700; chmod D 0500; mode D =>drive 0700; open b D/x wronly|creat; close b;"
     "tool chmod -R u+x,go-rwx @/D; tool chmod +x @/run.sh; tool cp -a @/run.sh @/D/copy;"
     "mode D/x =>drive 0600; remount; mode run.sh =>drive 0600; mode D =>drive 0700; ls D"},
    // Links and special files have no entry in the file table: refused as vfat does.
    {"LinksAndSpecialFilesAreRefused",
     "open a f wronly|creat; write a \"x\"; close a; link f g =>drive EPERM; symlink f s =>drive EPERM;"
     "mkfifo p =>drive EPERM; ls .; cat f"},
};

// ---- the script language ----

struct Step {
  std::vector<std::string> words;
  std::optional<std::string> expect;  // "=> X"
  bool drive_only = false;            // "=>drive X"
  std::string text;                   // as written, for messages
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<Step> parse(std::string_view script) {
  std::vector<Step> steps;
  Step step;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  auto end_word = [&] {
    if (in_word) step.words.push_back(word);
    word.clear();
    in_word = false;
  };
  auto end_step = [&] {
    end_word();
    for (std::size_t i = 0; i < step.words.size(); ++i) {
      if (step.words[i] == "=>" || step.words[i] == "=>drive") {
        EXPECT_EQ(i + 2, step.words.size()) << "one outcome after => in: " << step.text;
        if (i + 1 < step.words.size()) step.expect = step.words[i + 1];
        step.drive_only = step.words[i] == "=>drive";
        step.words.resize(i);
        break;
      }
    }
    std::size_t first = step.text.find_first_not_of(" \t\n");
    step.text.erase(0, first == std::string::npos ? step.text.size() : first);
    if (!step.words.empty()) steps.push_back(step);
    step = Step{};
  };
  for (std::size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c == '\\' && i + 1 < script.size()) {
      char n = script[++i];
      in_word = true;
      if (n == 'x' && i + 2 < script.size() && hex_digit(script[i + 1]) >= 0 &&
          hex_digit(script[i + 2]) >= 0) {
        word.push_back(static_cast<char>(hex_digit(script[i + 1]) * 16 + hex_digit(script[i + 2])));
        i += 2;
      } else {
        word.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
      }
      step.text.append(script.substr(i - 1, 2));
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      in_word = true;
    } else if (quoted) {
      word.push_back(c);
    } else if (c == ';') {
      end_step();
      continue;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      end_word();
    } else {
      word.push_back(c);
      in_word = true;
    }
    step.text.push_back(c);
  }
  EXPECT_FALSE(quoted) << "unclosed quote in: " << script;
  end_step();
  return steps;
}

std::uint64_t parse_size(const std::string& s) {
  std::size_t used = 0;
  std::uint64_t n = std::stoull(s, &used);
  std::string_view unit = std::string_view(s).substr(used);
  if (unit == "K") return n << 10;
  if (unit == "M") return n << 20;
  EXPECT_TRUE(unit.empty()) << "size " << s;
  return n;
}

std::string make_data(const std::string& spec) {
  auto field = [&](std::size_t n) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < n; ++i) {
      at = spec.find(':', at);
      if (at == std::string::npos) return std::string();
      ++at;
    }
    return spec.substr(at, spec.find(':', at) - at);
  };
  if (spec.starts_with("rand:")) {
    std::uint64_t size = parse_size(field(1));
    std::string seed = field(2);
    std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed.empty() ? 1 : std::stoull(seed) + 1);
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(out.data() + i, &x, std::min<std::uint64_t>(8, size - i));
    }
    return out;
  }
  if (spec.starts_with("fill:")) return std::string(parse_size(field(1)), field(2).at(0));
  if (spec.starts_with("zero:")) return std::string(parse_size(field(1)), '\0');
  return spec;
}

int parse_flags(const std::string& s) {
  static const std::map<std::string, int> names = {
      {"rdonly", O_RDONLY}, {"wronly", O_WRONLY}, {"rdwr", O_RDWR},     {"creat", O_CREAT},
      {"excl", O_EXCL},     {"trunc", O_TRUNC},   {"append", O_APPEND}, {"directory", O_DIRECTORY}};
  int flags = 0;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, '|');) {
    auto it = names.find(part);
    EXPECT_NE(it, names.end()) << "flag " << part;
    if (it != names.end()) flags |= it->second;
  }
  return flags;
}

// What a read gave: short printable content as it is, else its size and a hash.
std::string summary(std::string_view bytes) {
  bool printable = bytes.size() <= 64 && std::all_of(bytes.begin(), bytes.end(),
                                                     [](char c) { return c >= 0x20 && c < 0x7f; });
  if (printable) return "\"" + std::string(bytes) + "\"";
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) h = (h ^ c) * 0x100000001b3ull;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%zu bytes %016llx", bytes.size(),
                static_cast<unsigned long long>(h));
  return buf;
}

std::string escaped(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string errno_text(int e) {
  const char* name = ::strerrorname_np(e);
  return name != nullptr ? name : "errno " + std::to_string(e);
}

// ---- where a script runs ----

class Place {
 public:
  virtual ~Place() = default;
  virtual std::string root() const = 0;
  virtual bool is_drive() const = 0;
  // Unmounts and mounts again; empty when it worked.
  virtual std::string remount() = 0;
};

class TmpfsPlace : public Place {
 public:
  TmpfsPlace() {
    std::string tmpl = "/dev/shm/velmora-table-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) root_ = tmpl;
  }
  ~TmpfsPlace() override {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  bool ok() const {
    struct statfs st {};
    return !root_.empty() && ::statfs(root_.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
  }
  std::string root() const override { return root_; }
  bool is_drive() const override { return false; }
  std::string remount() override { return {}; }

 private:
  std::string root_;
};

// The drive is served by a child process, so that a drive that crashes shows
// as failed steps (ENOTCONN) instead of taking the test program with it: a
// program that calls into a mount it serves itself cannot even dump core.
class DrivePlace : public Place {
 public:
  DrivePlace() {
    // A write to a child that died answers EPIPE instead of ending the test.
    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2];
    int to_parent[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) {
      error_ = "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      serve(to_child[0], to_parent[1]);
      ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    commands_ = to_child[1];
    replies_ = to_parent[0];
    if (pid_ < 0) {
      error_ = "fork";
      return;
    }
    std::string first = reply();
    if (!first.starts_with("ok ")) {
      error_ = first;
      return;
    }
    root_ = first.substr(3);
  }
  ~DrivePlace() override {
    if (commands_ >= 0) {
      (void)!::write(commands_, "q", 1);
      reply();
      ::close(commands_);
    }
    if (replies_ >= 0) ::close(replies_);
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the drive's process ended with status " << status;
    }
    // A drive that died leaves its mount point behind.
    if (!root_.empty() && winfsp::is_active_mount_point(root_)) {
      testing::run_tool({"fusermount3", "-u", "-z", root_});
      ADD_FAILURE() << "mount left behind";
    }
  }
  const std::string& error() const { return error_; }
  std::string root() const override { return root_; }
  bool is_drive() const override { return true; }
  std::string remount() override {
    if (::write(commands_, "r", 1) != 1) return "the drive's process is gone";
    std::string r = reply();
    return r == "ok" ? "" : r;
  }

 private:
  // One line from the child; empty when it is gone.
  std::string reply() {
    std::string line;
    char c;
    while (::read(replies_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line.empty() ? "the drive's process is gone" : line;
  }

  // The child: mounts a fresh disk, remounts on "r", unmounts on "q" or when
  // the parent goes.
  static void serve(int commands, int replies) {
    auto say = [&](std::string line) {
      line.push_back('\n');
      (void)!::write(replies, line.data(), line.size());
    };
    testing::DataSpace<LocalStore> space;
    ::setenv("XDG_RUNTIME_DIR", (space.dir.path() / "run").c_str(), 1);
    ::setenv("LOCALAPPDATA", (space.dir.path() / "app").c_str(), 1);
    std::filesystem::create_directories(space.dir.path() / "run");
    std::optional<MountHandle> handle;
    auto mount = [&](CoreResult<Engine> engine) -> std::string {
      if (!engine) return "open: " + engine.error().display();
      auto h = mount_filesystem(std::move(*engine), "E:", std::nullopt, {});
      if (!h) return "mount: " + h.error().display();
      handle.emplace(std::move(*h));
      return "ok";
    };
    std::string first = mount(open_or_create_disk(space.core, "disco"));
    say(first == "ok" ? "ok " + (space.dir.path() / "run" / "velmora" / "E").string() : first);
    char c;
    while (::read(commands, &c, 1) == 1 && c == 'r') {
      handle.reset();
      say(mount(open_disk(space.core, "disco")));
    }
    handle.reset();
    say("bye");
  }

  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
  std::string root_;
  std::string error_;
};

// ---- the runner ----

struct Outcome {
  std::string step;
  std::string result;
};

class Runner {
 public:
  explicit Runner(Place& place) : place_(place), root_(place.root()) {}
  ~Runner() {
    for (auto& [name, fd] : fds_) ::close(fd);
  }

  std::vector<Outcome> run(const std::vector<Step>& steps) {
    std::vector<Outcome> out;
    for (const Step& step : steps) {
      if (step.drive_only && !place_.is_drive()) {
        out.push_back({step.text, *step.expect});
        continue;
      }
      out.push_back({step.text, perform(step.words)});
    }
    // What is still open closes before the tree is read.
    for (auto& [name, fd] : fds_) {
      out.push_back(
          {"close " + name + " (left open)", ::close(fd) == 0 ? "ok" : errno_text(errno)});
    }
    fds_.clear();
    dump("", out);
    return out;
  }

 private:
  std::string at(const std::string& relative) const {
    return relative == "." ? root_ : root_ + "/" + relative;
  }
  int fd(const std::string& name) {
    auto it = fds_.find(name);
    EXPECT_NE(it, fds_.end()) << "no descriptor " << name;
    return it == fds_.end() ? -1 : it->second;
  }
  static std::string status(long rc) { return rc == 0 ? "ok" : errno_text(errno); }
  static std::string count(long rc) {
    return rc < 0 ? errno_text(errno) : "=" + std::to_string(rc);
  }
  static std::string stat_text(int rc, const struct stat& st) {
    if (rc != 0) return errno_text(errno);
    if (S_ISDIR(st.st_mode)) return "dir";
    if (S_ISREG(st.st_mode)) return "file " + std::to_string(st.st_size);
    return "other";
  }
  static std::string read_all(int fd, std::optional<off_t> offset, std::uint64_t len) {
    std::string got(len, '\0');
    std::uint64_t have = 0;
    while (have < len) {
      ssize_t n = offset ? ::pread(fd, got.data() + have, len - have, *offset + have)
                         : ::read(fd, got.data() + have, len - have);
      if (n < 0) return errno_text(errno);
      if (n == 0) break;
      have += static_cast<std::uint64_t>(n);
    }
    got.resize(have);
    return "=" + std::to_string(have) + " " + summary(got);
  }
  static std::string write_all(int fd, std::optional<off_t> offset, const std::string& data) {
    ssize_t n = offset ? ::pwrite(fd, data.data(), data.size(), *offset)
                       : ::write(fd, data.data(), data.size());
    return count(n);
  }
  std::string cat(const std::string& path) {
    int f = ::open(at(path).c_str(), O_RDONLY);
    if (f < 0) return errno_text(errno);
    struct stat st {};
    ::fstat(f, &st);
    std::string r = read_all(f, std::nullopt, static_cast<std::uint64_t>(st.st_size) + 1);
    ::close(f);
    return r;
  }
  std::string ls(const std::string& path) {
    DIR* d = ::opendir(at(path).c_str());
    if (d == nullptr) return errno_text(errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(escaped(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    std::string out = "[";
    for (const auto& n : names) out += (out.size() > 1 ? " " : "") + n;
    return out + "]";
  }
  void dump(const std::string& relative, std::vector<Outcome>& out) {
    DIR* d = ::opendir(at(relative.empty() ? "." : relative).c_str());
    if (d == nullptr) {
      out.push_back({"tree " + relative, errno_text(errno)});
      return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string path = relative.empty() ? n : relative + "/" + n;
      struct stat st {};
      int rc = ::lstat(at(path).c_str(), &st);
      std::string kind = stat_text(rc, st);
      out.push_back({"tree " + escaped(path), kind == "dir" ? kind : cat(path)});
      if (kind == "dir") dump(path, out);
    }
  }
  std::string tool(std::vector<std::string> args) {
    for (auto& a : args) {
      if (a.starts_with("@/")) a = root_ + a.substr(1);
    }
    testing::ToolResult r = testing::run_tool(args);
    std::string out = r.out;
    for (std::size_t p; (p = out.find(root_)) != std::string::npos;)
      out.replace(p, root_.size(), "@");
    return "exit " + std::to_string(r.exit_code) + " " + summary(out);
  }

  std::string perform(const std::vector<std::string>& w) {
    auto arg = [&](std::size_t i) -> const std::string& {
      static const std::string none;
      EXPECT_LT(i, w.size()) << "missing argument of " << w[0];
      return i < w.size() ? w[i] : none;
    };
    const std::string& op = w[0];
    struct stat st {};
    if (op == "open") {
      int f = ::open(at(arg(2)).c_str(), parse_flags(arg(3)) | O_CLOEXEC, 0600);
      if (f < 0) return errno_text(errno);
      if (auto old = fds_.find(arg(1)); old != fds_.end()) ::close(old->second);
      fds_[arg(1)] = f;
      return "ok";
    }
    if (op == "close") {
      int f = fd(arg(1));
      fds_.erase(arg(1));
      return status(::close(f));
    }
    if (op == "write") return write_all(fd(arg(1)), std::nullopt, make_data(arg(2)));
    if (op == "pwrite") {
      return write_all(fd(arg(1)), static_cast<off_t>(parse_size(arg(2))), make_data(arg(3)));
    }
    if (op == "read") return read_all(fd(arg(1)), std::nullopt, parse_size(arg(2)));
    if (op == "pread") {
      return read_all(fd(arg(1)), static_cast<off_t>(parse_size(arg(2))), parse_size(arg(3)));
    }
    if (op == "lseek") {
      int whence = arg(3) == "end" ? SEEK_END : arg(3) == "cur" ? SEEK_CUR : SEEK_SET;
      return count(::lseek(fd(arg(1)), static_cast<off_t>(parse_size(arg(2))), whence));
    }
    if (op == "ftruncate")
      return status(::ftruncate(fd(arg(1)), static_cast<off_t>(parse_size(arg(2)))));
    if (op == "truncate")
      return status(::truncate(at(arg(1)).c_str(), static_cast<off_t>(parse_size(arg(2)))));
    if (op == "fsync") return status(::fsync(fd(arg(1))));
    if (op == "fdatasync") return status(::fdatasync(fd(arg(1))));
    if (op == "syncfs") {
      int f = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (f < 0) return errno_text(errno);
      std::string r = status(::syncfs(f));
      ::close(f);
      return r;
    }
    if (op == "fstat") {
      int rc = ::fstat(fd(arg(1)), &st);
      return stat_text(rc, st);
    }
    if (op == "stat") {
      int rc = ::stat(at(arg(1)).c_str(), &st);
      return stat_text(rc, st);
    }
    if (op == "cat") return cat(arg(1));
    if (op == "ls") return ls(arg(1));
    if (op == "rename") return status(::rename(at(arg(1)).c_str(), at(arg(2)).c_str()));
    if (op == "rename2") {
      unsigned flags = arg(3) == "exchange" ? RENAME_EXCHANGE : RENAME_NOREPLACE;
      return status(::renameat2(AT_FDCWD, at(arg(1)).c_str(), AT_FDCWD, at(arg(2)).c_str(), flags));
    }
    if (op == "unlink") return status(::unlink(at(arg(1)).c_str()));
    if (op == "mkdir") return status(::mkdir(at(arg(1)).c_str(), 0700));
    if (op == "rmdir") return status(::rmdir(at(arg(1)).c_str()));
    if (op == "chmod") {
      auto mode = static_cast<mode_t>(std::stoul(arg(2), nullptr, 8));
      return status(::chmod(at(arg(1)).c_str(), mode));
    }
    if (op == "fchmod") {
      return status(::fchmod(fd(arg(1)), static_cast<mode_t>(std::stoul(arg(2), nullptr, 8))));
    }
    if (op == "chown") return status(::chown(at(arg(1)).c_str(), ::getuid(), ::getgid()));
    if (op == "mode") {
      if (::stat(at(arg(1)).c_str(), &st) != 0) return errno_text(errno);
      char text[8];
      std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return text;
    }
    if (op == "link") return status(::link(at(arg(1)).c_str(), at(arg(2)).c_str()));
    if (op == "symlink") return status(::symlink(arg(1).c_str(), at(arg(2)).c_str()));
    if (op == "mkfifo") return status(::mkfifo(at(arg(1)).c_str(), 0600));
    if (op == "tool") return tool(std::vector<std::string>(w.begin() + 1, w.end()));
    if (op == "remount") {
      EXPECT_TRUE(fds_.empty()) << "remount with descriptors open";
      std::string failed = place_.remount();
      root_ = place_.root();
      return failed.empty() ? "ok" : failed;
    }
    ADD_FAILURE() << "unknown step " << op;
    return "?";
  }

  Place& place_;
  std::string root_;
  std::map<std::string, int> fds_;
};

std::string transcript(const std::vector<Outcome>& outcomes) {
  std::string s;
  for (const auto& o : outcomes) s += "  " + escaped(o.step) + "  ->  " + escaped(o.result) + "\n";
  return s;
}

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SyscallTable : public ::testing::TestWithParam<Row> {};

TEST_P(SyscallTable, TheDriveAnswersAsTmpfsDoes) {
  ASSERT_TRUE(testing::fuse_usable());
  const Row& row = GetParam();
  std::vector<Step> steps = parse(row.script);
  ASSERT_FALSE(steps.empty());

  TmpfsPlace tmpfs;
  ASSERT_TRUE(tmpfs.ok()) << "no tmpfs folder under /dev/shm";
  std::vector<Outcome> reference = Runner(tmpfs).run(steps);

  std::vector<Outcome> drive_outcomes;
  {
    DrivePlace drive;
    ASSERT_EQ(drive.error(), "");
    drive_outcomes = Runner(drive).run(steps);
  }

  // A step's own expectation, then step by step against tmpfs.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].expect) continue;
    EXPECT_TRUE(drive_outcomes[i].result == *steps[i].expect ||
                drive_outcomes[i].result.starts_with(*steps[i].expect + " "))
        << "drive: " << steps[i].text << " -> " << drive_outcomes[i].result << ", expected "
        << *steps[i].expect;
    EXPECT_TRUE(reference[i].result == *steps[i].expect ||
                reference[i].result.starts_with(*steps[i].expect + " "))
        << "tmpfs: " << steps[i].text << " -> " << reference[i].result << ", expected "
        << *steps[i].expect;
  }
  std::size_t n = std::max(reference.size(), drive_outcomes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i < reference.size() && i < drive_outcomes.size() &&
        reference[i].step == drive_outcomes[i].step &&
        reference[i].result == drive_outcomes[i].result) {
      continue;
    }
    ADD_FAILURE() << "first difference at outcome " << i << "\ntmpfs:\n"
                  << transcript(reference) << "drive:\n"
                  << transcript(drive_outcomes);
    break;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SyscallTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmora
