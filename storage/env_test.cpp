#include "storage/env.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "tests/support/crash_env.hpp"
#include "tests/support/forwarding_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::testing::CrashEnv;
using velmora::testing::TempDir;

std::uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string content_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A file read into a caller's buffer: its bytes when the lengths agree, only
// its length otherwise; the system's way and the default one over read_file.
TEST(SystemEnv, ReadsAFileIntoABufferOfItsLength) {
  TempDir dir;
  velmora::testing::ForwardingEnv forwarding;
  ASSERT_TRUE(default_env()->write_file(dir.path() / "f", as_bytes("12345")));
  for (Env* env : {static_cast<Env*>(default_env().get()), static_cast<Env*>(&forwarding)}) {
    struct Case {
      std::size_t room;
      bool filled;
    };
    for (const Case c : {Case{5, true}, Case{4, false}, Case{8, false}}) {
      Bytes dest(c.room, 0xEE);
      auto n = env->read_file_into(dir.path() / "f", dest);
      ASSERT_TRUE(n) << c.room;
      EXPECT_EQ(*n == c.room, c.filled) << c.room;
      if (c.filled) {
        EXPECT_EQ(dest, to_bytes("12345"));
      }
    }
    Bytes dest(5);
    EXPECT_EQ(env->read_file_into(dir.path() / "missing", dest).error(),
              std::errc::no_such_file_or_directory);
    fs::create_directory(dir.path() / "sub");
    EXPECT_FALSE(env->read_file_into(dir.path() / "sub", dest));
  }
}

TEST(SystemEnv, ReadsOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  Env& env = *default_env();
  ASSERT_TRUE(env.write_file(dir.path() / "f", as_bytes("12345")));
  fs::create_symlink(dir.path() / "f", dir.path() / "link");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "sub");

  EXPECT_EQ(env.read_file(dir.path() / "f", {})->bytes, to_bytes("12345"));
  EXPECT_EQ(env.read_file(dir.path() / "f", {.max_size = 5, .touch = {}})->bytes,
            to_bytes("12345"));
  EXPECT_EQ(env.read_file(dir.path() / "f", {.max_size = 4, .touch = {}}).error(),
            std::errc::file_too_large);
  EXPECT_EQ(env.read_file(dir.path() / "missing", {}).error(),
            std::errc::no_such_file_or_directory);
  for (const char* name : {"link", "zero", "fifo", "sub"}) {
    auto r = env.read_file(dir.path() / name, {});
    EXPECT_FALSE(r) << name;
    // Writers refuse them too, and never write through a link.
    EXPECT_FALSE(env.write_file(dir.path() / name, as_bytes("x"))) << name;
    EXPECT_FALSE(env.overwrite_zeros(dir.path() / name)) << name;
  }
  EXPECT_EQ(content_of(dir.path() / "f"), "12345");

  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1'600'000'000));
  auto touched = env.read_file(dir.path() / "f", {.max_size = 100, .touch = when});
  ASSERT_TRUE(touched);
  EXPECT_EQ(touched->info.mtime, when);
  EXPECT_EQ(touched->info.links, 1u);
}

TEST(SystemEnv, CreatesOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  Env& env = *default_env();
  const mode_t old_mask = ::umask(0);
  std::vector<fs::path> changed;
  ASSERT_TRUE(env.create_dirs(dir.path() / "a" / "b", &changed));
  EXPECT_EQ(changed, (std::vector<fs::path>{dir.path(), dir.path() / "a"}));
  // Spelled with trailing separators, a folder is the same folder: what
  // gained an entry is its parent, never the new folder itself.
  struct Spelling {
    const char* folder;
    std::vector<fs::path> changed;
  };
  for (const Spelling& c : {Spelling{"g/", {dir.path()}}, Spelling{"a/h//", {dir.path() / "a"}},
                            Spelling{"c/d/", {dir.path(), dir.path() / "c"}}}) {
    changed.clear();
    ASSERT_TRUE(env.create_dirs(dir.path().string() + "/" + c.folder, &changed)) << c.folder;
    EXPECT_EQ(changed, c.changed) << c.folder;
    EXPECT_EQ(mode_of(dir.path() / fs::path(c.folder).parent_path()), 0700u) << c.folder;
  }
  ASSERT_TRUE(env.write_file(dir.path() / "a" / "w", as_bytes("w")));
  ASSERT_TRUE(env.append_file(dir.path() / "a" / "log", as_bytes("1")));
  ASSERT_TRUE(env.append_file(dir.path() / "a" / "log", as_bytes("2")));
  ASSERT_TRUE(env.replace_file(dir.path() / "a" / "r", as_bytes("r"), kDurableWrite));
  auto fresh = env.stage_new_file(dir.path() / "a" / "n", as_bytes("n"), {});
  ASSERT_TRUE(fresh);
  ASSERT_EQ(env.commit_new(*fresh), true);
  ASSERT_EQ(env.write_new_file(dir.path() / "a" / "o", as_bytes("o")), true);
  ::umask(old_mask);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir.path() / "a" / "b"), 0700u);
  for (const char* f : {"w", "log", "r", "n", "o"})
    EXPECT_EQ(mode_of(dir.path() / "a" / f), 0600u) << f;
  EXPECT_EQ(content_of(dir.path() / "a" / "log"), "12");

  // Older files are tightened by a write and by make_private; links are left alone.
  std::ofstream(dir.path() / "open") << "o";
  fs::permissions(dir.path() / "open", fs::perms(0644));
  ASSERT_TRUE(env.write_file(dir.path() / "open", as_bytes("p")));
  EXPECT_EQ(mode_of(dir.path() / "open"), 0600u);
  fs::permissions(dir.path() / "a", fs::perms(0755));
  ASSERT_TRUE(env.make_private(dir.path() / "a"));
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
}

// A wanted last-write time ends on the file, and in the status reported for
// it: exactly, or to the file system's tick when it is the current time.
TEST(SystemEnv, StagedFilesCarryTheWantedWriteTime) {
  TempDir dir;
  Env& env = *default_env();
  using std::chrono::system_clock;
  const auto now = system_clock::now();
  struct Case {
    system_clock::time_point wanted;
    std::chrono::milliseconds slack;
  };
  for (const Case& c : {Case{now, std::chrono::milliseconds(10)},
                        Case{now - std::chrono::hours(5), std::chrono::milliseconds(0)},
                        Case{now - std::chrono::seconds(1), std::chrono::milliseconds(0)},
                        Case{now + std::chrono::hours(1), std::chrono::milliseconds(0)}}) {
    for (bool durable : {false, true}) {
      auto s =
          env.stage_file(dir.path() / "t", as_bytes("x"), {.durable = durable, .mtime = c.wanted});
      ASSERT_TRUE(s);
      auto on_disk = env.stat(s->temp);
      ASSERT_TRUE(on_disk);
      EXPECT_EQ(on_disk->mtime, s->info.mtime);
      const auto gap =
          s->info.mtime > c.wanted ? s->info.mtime - c.wanted : c.wanted - s->info.mtime;
      EXPECT_LE(gap, c.slack);
      EXPECT_EQ(s->info.size, 1u);
      EXPECT_EQ(s->info.mode, 0600u);
      env.discard_file(*s);
    }
  }
}

TEST(SystemEnv, StagedFilesAreFreshSiblingsUntilCommitted) {
  TempDir dir;
  Env& env = *default_env();
  ASSERT_TRUE(env.write_file(dir.path() / "t", as_bytes("old")));
  auto a = env.stage_file(dir.path() / "t", as_bytes("a"), {});
  auto b = env.stage_file(dir.path() / "t", as_bytes("b"), {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->temp, b->temp);
  EXPECT_EQ(a->temp.parent_path(), dir.path());
  EXPECT_TRUE(is_env_temp_name(a->temp.filename().string()));
  EXPECT_FALSE(is_env_temp_name("t"));
  EXPECT_EQ(content_of(dir.path() / "t"), "old");
  ASSERT_TRUE(env.commit_file(*a, true));
  env.discard_file(*b);
  EXPECT_EQ(content_of(dir.path() / "t"), "a");
  EXPECT_FALSE(fs::exists(b->temp));
  // A commit that cannot rename leaves no temporary file behind.
  auto c = env.stage_file(dir.path() / "t", as_bytes("c"), {});
  ASSERT_TRUE(c);
  StagedFile nowhere = *c;
  nowhere.target = dir.path() / "missing" / "t";
  EXPECT_FALSE(env.commit_file(nowhere, false));
  EXPECT_FALSE(fs::exists(c->temp));
}

// The sibling is named from the target's text, for every form of target a
// caller gives: absolute, relative with folders, a bare name, dotted names.
TEST(SystemEnv, StagedSiblingsLieBesideTheTargetWhateverItsForm) {
  TempDir dir;
  fs::create_directories(dir.path() / "a.b" / "c");
  // Back where it was on every way out, before the folder goes.
  struct Cwd {
    fs::path before = fs::current_path();
    ~Cwd() { fs::current_path(before); }
  } cwd;
  fs::current_path(dir.path());
  struct Case {
    fs::path target;
    fs::path folder;  // where the sibling must be
  };
  const Case cases[] = {
      {dir.path() / "a.b" / "c" / "chunk", dir.path() / "a.b" / "c"},
      {dir.path() / "a.b" / ".hidden.x", dir.path() / "a.b"},
      {fs::path("a.b") / "c" / "rel", fs::path("a.b") / "c"},
      {fs::path("bare"), fs::path()},
  };
  Env& env = *default_env();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.string());
    auto staged = env.stage_file(c.target, as_bytes("v"), {});
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->target, c.target);
    EXPECT_EQ(staged->temp.parent_path(), c.folder);
    const std::string name = staged->temp.filename().string();
    EXPECT_TRUE(name.starts_with("." + c.target.filename().string() + ".tmp")) << name;
    EXPECT_TRUE(is_env_temp_name(name));
    ASSERT_TRUE(env.commit_file(*staged, false));
    EXPECT_EQ(content_of(dir.path() / fs::relative(fs::absolute(c.target), dir.path())), "v");
    EXPECT_FALSE(fs::exists(staged->temp));
  }
}

// Empty files (markers) take a shorter way when new; both ways give the same
// file: empty, regular, 0600 whatever the umask, an existing one truncated.
TEST(SystemEnv, EmptyFilesAreOwnerOnlyAndTruncateWhatWasThere) {
  TempDir dir;
  Env& env = *default_env();
  std::ofstream(dir.path() / "full") << "content";
  fs::permissions(dir.path() / "full", fs::perms(0644));
  for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
    const fs::path fresh = dir.path() / ("new" + std::to_string(mask));
    const mode_t old_mask = ::umask(mask);
    const bool made = env.write_file(fresh, {}).has_value();
    const bool truncated = env.write_file(dir.path() / "full", {}).has_value();
    ::umask(old_mask);
    ASSERT_TRUE(made && truncated) << mask;
    EXPECT_EQ(mode_of(fresh), 0600u) << mask;
    EXPECT_EQ(fs::file_size(fresh), 0u) << mask;
    EXPECT_EQ(mode_of(dir.path() / "full"), 0600u) << mask;
    EXPECT_EQ(fs::file_size(dir.path() / "full"), 0u) << mask;
    // Written again over itself: still there, still empty.
    ASSERT_TRUE(env.write_file(fresh, {})) << mask;
    EXPECT_EQ(fs::file_size(fresh), 0u) << mask;
  }
  // A missing folder, a link and a folder of that name are still refused.
  EXPECT_EQ(env.write_file(dir.path() / "none" / "m", {}).error(),
            std::errc::no_such_file_or_directory);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  fs::create_directory(dir.path() / "sub");
  EXPECT_FALSE(env.write_file(dir.path() / "link", {}));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_FALSE(env.write_file(dir.path() / "sub", {}));
}

// Markers: a new one is one empty regular file never more open than 0600
// (the umask may take more); one that is there already ends empty and
// owner-only; links, folders and missing parents are refused as by write_file.
TEST(SystemEnv, MarkersAreEmptyAndNeverMoreOpenThanTheOwner) {
  TempDir dir;
  Env& env = *default_env();
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}, mode_t{0277}}) {
    const std::string tag = std::to_string(mask);
    const fs::path fresh = dir.path() / ("m" + tag);
    const fs::path open_mode = dir.path() / ("open" + tag);
    const fs::path full = dir.path() / ("full" + tag);
    std::ofstream(open_mode).flush();
    fs::permissions(open_mode, fs::perms(0644));
    std::ofstream(full) << "content";
    const mode_t old_mask = ::umask(mask);
    const bool made = env.make_marker(fresh).has_value();
    const bool again = env.make_marker(fresh).has_value();
    const bool tightened = env.make_marker(open_mode).has_value();
    const bool emptied = env.make_marker(full).has_value();
    ::umask(old_mask);
    ASSERT_TRUE(made && again && tightened && emptied) << tag;
    EXPECT_EQ(mode_of(fresh), 0600u & ~mask) << tag;
    EXPECT_EQ(fs::file_size(fresh), 0u) << tag;
    EXPECT_EQ(mode_of(open_mode), 0600u) << tag;
    EXPECT_EQ(fs::file_size(full), 0u) << tag;
    EXPECT_EQ(mode_of(full) & 077, 0u) << tag;
  }
  EXPECT_EQ(env.make_marker(dir.path() / "none" / "m").error(),
            std::errc::no_such_file_or_directory);
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link");
  fs::create_directory(dir.path() / "sub");
  EXPECT_FALSE(env.make_marker(dir.path() / "link"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_FALSE(env.make_marker(dir.path() / "sub"));
}

// The system's form and the doubles' default agree: a new name is taken, an
// existing one is left alone with the staged file kept for commit_file.
TEST(SystemEnv, CommitNewFileNeverReplaces) {
  TempDir dir;
  CrashEnv crash(dir.path());
  for (Env* env : {default_env().get(), static_cast<Env*>(&crash)}) {
    const fs::path target = dir.path() / (env == &crash ? "c" : "s");
    auto first = env->stage_file(target, as_bytes("first"), {});
    ASSERT_TRUE(first);
    EXPECT_EQ(env->commit_new_file(*first), true);
    EXPECT_EQ(content_of(target), "first");
    auto second = env->stage_file(target, as_bytes("second"), {});
    ASSERT_TRUE(second);
    EXPECT_EQ(env->commit_new_file(*second), false);
    EXPECT_EQ(content_of(target), "first");
    EXPECT_TRUE(fs::exists(second->temp));
    ASSERT_TRUE(env->commit_file(*second, false));
    EXPECT_EQ(content_of(target), "second");
    // A rename that cannot happen leaves no temporary file.
    auto third = env->stage_file(target, as_bytes("third"), {});
    ASSERT_TRUE(third);
    StagedFile nowhere = *third;
    nowhere.target = dir.path() / "missing" / "t";
    EXPECT_FALSE(env->commit_new_file(nowhere));
    EXPECT_FALSE(fs::exists(third->temp));
  }
}

// A new file is named only whole and only where the name is free, in the
// system's form (unnamed until then: a writer that stops leaves nothing) and
// in the doubles' default (a sibling until then), for every form of target.
TEST(SystemEnv, NewFilesAreNamedWholeAndNeverReplace) {
  TempDir dir;
  fs::create_directories(dir.path() / "a.b");
  struct Cwd {
    fs::path before = fs::current_path();
    ~Cwd() { fs::current_path(before); }
  } cwd;
  fs::current_path(dir.path());
  CrashEnv crash(dir.path());
  const auto wanted = std::chrono::system_clock::now() - std::chrono::hours(3);
  const auto names_in = [&](const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  };
  for (Env* env : {default_env().get(), static_cast<Env*>(&crash)}) {
    const bool system = env != &crash;
    const std::string tag = system ? "s" : "c";
    for (const fs::path& target : {dir.path() / "a.b" / ("abs" + tag), fs::path("a.b") / ("rel" + tag),
                                   fs::path("bare" + tag)}) {
      SCOPED_TRACE(target.string() + (system ? " system" : " double"));
      const fs::path folder = fs::absolute(target).parent_path();
      const auto before = names_in(folder);
      auto fresh = env->stage_new_file(target, as_bytes("first"), {.mtime = wanted});
      ASSERT_TRUE(fresh);
      EXPECT_FALSE(fs::exists(target));
      if (system) {
        EXPECT_EQ(names_in(folder), before);
      }
      ASSERT_EQ(env->commit_new(*fresh), true);
      EXPECT_EQ(content_of(target), "first");
      EXPECT_EQ(mode_of(target), 0600u);
      EXPECT_EQ(fresh->staged.info.size, 5u);
      EXPECT_EQ(fresh->staged.info.links, 1u);
      EXPECT_EQ(fresh->staged.info.mtime, wanted);
      EXPECT_EQ(env->stat(target)->mtime, wanted);
      auto after = before;
      after.push_back(target.filename().string());
      std::ranges::sort(after);

      // The name taken: nothing replaced, nothing left.
      auto second = env->stage_new_file(target, as_bytes("second"), {});
      ASSERT_TRUE(second);
      EXPECT_EQ(env->commit_new(*second), false);
      EXPECT_EQ(content_of(target), "first");
      EXPECT_EQ(names_in(folder), after);
    }
    // A folder under the name is taken too; a missing folder fails.
    const fs::path sub = dir.path() / ("sub" + tag);
    fs::create_directories(sub / "x");
    auto over_folder = env->stage_new_file(sub, as_bytes("f"), {});
    ASSERT_TRUE(over_folder);
    EXPECT_EQ(env->commit_new(*over_folder), false);
    EXPECT_TRUE(fs::is_directory(sub / "x"));
    EXPECT_EQ(env->stage_new_file(dir.path() / "missing" / tag, as_bytes("m"), {}).error(),
              std::errc::no_such_file_or_directory);
  }
  // The system's file dropped before its name: gone without a trace.
  const auto before = names_in(dir.path());
  { auto dropped = default_env()->stage_new_file(dir.path() / "dropped", as_bytes("d"), {}); }
  EXPECT_EQ(names_in(dir.path()), before);
}

// A new file written in one step is whole under its name, never replaces
// what holds the name (a file or a folder), and fails in a missing folder;
// the system's form and the doubles' one answer alike.
TEST(SystemEnv, NewFilesWrittenInOneStepNeverReplace) {
  TempDir dir;
  CrashEnv crash(dir.path());
  for (Env* env : {default_env().get(), static_cast<Env*>(&crash)}) {
    const std::string tag = env == &crash ? "c" : "s";
    SCOPED_TRACE(tag);
    const fs::path target = dir.path() / ("f" + tag);
    ASSERT_EQ(env->write_new_file(target, as_bytes("first"), kDurableWrite), true);
    EXPECT_EQ(content_of(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(env->write_new_file(target, as_bytes("second")), false);
    EXPECT_EQ(content_of(target), "first");
    const fs::path sub = dir.path() / ("sub" + tag);
    fs::create_directories(sub / "x");
    EXPECT_EQ(env->write_new_file(sub, as_bytes("f")), false);
    EXPECT_TRUE(fs::is_directory(sub / "x"));
    EXPECT_EQ(env->write_new_file(dir.path() / "missing" / tag, as_bytes("m")).error(),
              std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  }
}

// Files are flushed by folder, in any order of folders; what is gone needs
// no flush, what cannot be opened is named with the first error, and
// nothing stays open afterwards.
TEST(SystemEnv, SyncFilesNamesOnlyWhatItCouldNotFlush) {
  TempDir dir;
  const fs::path d1 = dir.path() / "d1";
  const fs::path d2 = dir.path() / "d2";
  fs::create_directories(d1);
  fs::create_directories(d2);
  for (const fs::path& f : {d1 / "a", d1 / "b", d2 / "c", d1 / "d"})
    ASSERT_TRUE(default_env()->write_file(f, as_bytes("x"), {}));
  ASSERT_TRUE(default_env()->write_file(dir.path() / "plain", as_bytes("x"), {}));
  fs::create_symlink(d1 / "a", d1 / "link");
  const auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto fds_before = open_fds();
  const std::vector<fs::path> files = {
      d1 / "a",          d1 / "b", d2 / "c", d1 / "d", d1 / "missing",
      dir.path() / "gone" / "x",  // a folder that does not exist
      dir.path() / "plain" / "x",  // a file where a folder should be
      d1 / "link",                 // a link is never followed
      dir.path() / "plain",
  };
  std::vector<fs::path> unflushed;
  auto done = default_env()->sync_files(files, unflushed);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), std::errc::not_a_directory);
  EXPECT_EQ(unflushed, (std::vector<fs::path>{dir.path() / "plain" / "x", d1 / "link"}));
  EXPECT_EQ(open_fds(), fds_before);

  unflushed.clear();
  const std::vector<fs::path> present = {d2 / "c", d1 / "a", d2 / "c", dir.path() / "plain"};
  EXPECT_TRUE(default_env()->sync_files(present, unflushed));
  EXPECT_TRUE(unflushed.empty());
  EXPECT_EQ(open_fds(), fds_before);
}

// What the double leaves after a crash, for the orders of writes, renames and
// flushes its users rely on.
TEST(CrashEnv, KeepsOnlyWhatWasFlushed) {
  struct Case {
    const char* what;
    std::function<void(Env&, const fs::path&)> run;
    std::optional<std::string> survives;  // the file "x/f" after the crash
  };
  auto dir_of = [](const fs::path& root) { return root / "x"; };
  const std::vector<Case> cases = {
      {"durable replace",
       [&](Env& e, const fs::path& r) {
         (void)e.replace_file(dir_of(r) / "f", as_bytes("new"), kDurableWrite);
       },
       "new"},
      {"no folder flush",
       [&](Env& e, const fs::path& r) {
         auto s = e.stage_file(dir_of(r) / "f", as_bytes("new"), kDurableWrite);
         (void)e.commit_file(*s, false);
       },
       "old"},
      {"no file flush",
       [&](Env& e, const fs::path& r) {
         auto s = e.stage_file(dir_of(r) / "f", as_bytes("new"), {});
         (void)e.commit_file(*s, true);
       },
       ""},
      {"flushed by path later",
       [&](Env& e, const fs::path& r) {
         auto s = e.stage_file(dir_of(r) / "f", as_bytes("new"), {});
         (void)e.commit_file(*s, false);
         std::vector<fs::path> left;
         const fs::path files[] = {dir_of(r) / "f"};
         (void)e.sync_files(files, left);
         (void)e.sync_dir(dir_of(r));
       },
       "new"},
      {"staged as a group",
       [&](Env& e, const fs::path& r) {
         std::vector<StagedFile> group;
         for (const char* name : {"g", "f"}) group.push_back(*e.stage_file(dir_of(r) / name, as_bytes("new"), {}));
         std::vector<std::size_t> unflushed;
         (void)e.sync_staged(group, unflushed);
         for (const StagedFile& s : group) (void)e.commit_file(s, false);
         (void)e.remove_file(dir_of(r) / "g");
         (void)e.sync_dir(dir_of(r));
       },
       "new"},
      {"removed without a folder flush",
       [&](Env& e, const fs::path& r) {
         (void)e.remove_file(dir_of(r) / "f");
         // A new file may take the removed one's number: the old contents still return.
         (void)e.write_file(dir_of(r) / "g", as_bytes("other"), {});
       },
       "old"},
      {"removed and flushed",
       [&](Env& e, const fs::path& r) {
         (void)e.remove_file(dir_of(r) / "f");
         (void)e.sync_dir(dir_of(r));
       },
       std::nullopt},
      {"whole file system",
       [&](Env& e, const fs::path& r) {
         (void)e.write_file(dir_of(r) / "f", as_bytes("new"), {});
         (void)e.sync_fs(r);
       },
       "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::create_directories(dir.path() / "x");
    std::ofstream(dir.path() / "x" / "f") << "old";
    CrashEnv env(dir.path());
    c.run(env, dir.path());
    env.crash();
    if (c.survives) {
      EXPECT_EQ(content_of(dir.path() / "x" / "f"), *c.survives);
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "x" / "f"));
    }
    // Nothing but the flushed entries: no temporary file and no unflushed name.
    for (const auto& e : fs::directory_iterator(dir.path() / "x")) {
      EXPECT_EQ(e.path().filename(), "f");
    }
  }

  // A new folder not flushed into its parent is lost with what it holds.
  TempDir dir;
  CrashEnv env(dir.path());
  ASSERT_TRUE(env.create_dirs(dir.path() / "n", nullptr));
  ASSERT_TRUE(env.replace_file(dir.path() / "n" / "f", as_bytes("v"), kDurableWrite));
  env.crash();
  EXPECT_FALSE(fs::exists(dir.path() / "n"));
  std::vector<fs::path> changed;
  ASSERT_TRUE(env.create_dirs(dir.path() / "n", &changed));
  for (const auto& d : changed) ASSERT_TRUE(env.sync_dir(d));
  ASSERT_TRUE(env.replace_file(dir.path() / "n" / "f", as_bytes("v"), kDurableWrite));
  env.crash();
  EXPECT_EQ(content_of(dir.path() / "n" / "f"), "v");
}

// Each file of a group that could not be flushed is named by its position,
// so its caller can discard it instead of committing it.
TEST(Env, StagedGroupNamesTheFilesNotFlushed) {
  TempDir dir;
  CrashEnv env(dir.path());
  std::vector<StagedFile> group;
  for (const char* name : {"a", "b", "c"}) group.push_back(*env.stage_file(dir.path() / name, as_bytes(name), {}));
  std::vector<std::size_t> unflushed;
  EXPECT_TRUE(env.sync_staged(group, unflushed));
  EXPECT_TRUE(unflushed.empty());
  env.fail_flushes(1);
  EXPECT_FALSE(env.sync_staged(group, unflushed));
  EXPECT_EQ(unflushed, std::vector<std::size_t>{0});
  for (const StagedFile& s : group) env.discard_file(s);

  // The machine's own file system: flushed, the group commits as usual.
  group.clear();
  unflushed.clear();
  for (const char* name : {"a", "b"}) group.push_back(*default_env()->stage_file(dir.path() / name, as_bytes(name), {}));
  EXPECT_TRUE(default_env()->sync_staged(group, unflushed));
  EXPECT_TRUE(unflushed.empty());
  for (const StagedFile& s : group) ASSERT_TRUE(default_env()->commit_file(s, true));
  EXPECT_EQ(content_of(dir.path() / "b"), "b");
}

}  // namespace
}  // namespace velmora
