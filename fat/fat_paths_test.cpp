/*
 * Runs FatState through its path operations and compares the outcome with expected trees and
 * errors. A Script turns short command strings into calls on the state it holds, and render
 * flattens that state into one line of text, so a table row needs nothing but strings. The table
 * test builds the setup, records text and tree hash, runs one command and then checks the result
 * and the node and inode tables. The tests after it call the state directly for things the text
 * cannot show, such as inode identity, dirty sets, detached subtrees and indexes of older
 * snapshots.
 */
#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <sstream>

#include "fat/fat.hpp"

namespace velmora {
namespace {

// The tag serves as chunk filler and as file size, so the number render prints tells which content
// a path holds. The chunk id takes just the low 8 bits: tags 1 and 257 would share a chunk id and
// differ in size alone.
FileNode paths_file_of(std::uint64_t tag) {
  ChunkRef c;
  c.id = ChunkId::from(Bytes(32, static_cast<std::uint8_t>(tag)));
  return FileNode{{c}, tag};
}

// The whole tree below the root: directories with a trailing "/", files with
// ":" and their size, depth first in stored name order.
std::string render(const FatState& t) {
  std::string out;
  std::vector<std::pair<InodeId, std::string>> stack{{t.root(), ""}};
  std::vector<std::string> lines;
  // A lambda has no name inside its own body, so it receives itself as the first argument in order
  // to recurse.
  auto walk = [&](auto& self, InodeId dir, const std::string& prefix) -> void {
    auto entries = t.dir_entries(dir);
    // A directory that cannot be read prints like an empty one, because the caller has already
    // added its line. If the root fails, the whole text is empty.
    if (!entries) return;
    for (const auto& [name, entry] : *entries) {
      std::string path = prefix + name;
      if (entry.kind == NodeKind::Dir) {
        lines.push_back(path + "/");
        self(self, entry.inode, path + "/");
      } else {
        auto node = t.node_id_of(entry.inode);
        // A missing inode or node must not end the walk: both cases become an error here and print
        // as "name:?", which then shows up as a mismatch in the comparison.
        auto file = node ? t.file_node(*node) : std::unexpected(FatError(FatError::Corrupt));
        lines.push_back(path + ":" + (file ? std::to_string((*file)->size) : "?"));
      }
    }
  };
  walk(walk, t.root(), "");
  // Just the first line goes without a leading space, since out is still empty then: "d/" and
  // "d/f:1" become "d/ d/f:1".
  for (const auto& line : lines) out += (out.empty() ? "" : " ") + line;
  return out;
}

// A tiny script: "mkdir P", "put P SIZE", "rm P", "mv A B", "mvr A B" (with
// replace), "trash P" (remember P's inode and kind, then detach it),
// "restore P TARGET" (re-attach what "trash P" took), "ci" (case-insensitive).
class Script {
 public:
  FatState t;

  // Reads at most three blank-separated words, so a path in a script cannot contain a space, and
  // words that are not given stay empty. The error of the state is passed on unchanged for the
  // caller to compare. An unknown command marks the test as failed but returns success, so a
  // script runs on past it.
  FatResult<void> run(const std::string& line) {
    std::istringstream in(line);
    std::string op, a, b;
    in >> op >> a >> b;
    if (op == "mkdir") return void_of(t.create(a));
    // The third word is the tag and therefore the size: "put /d/h 3" later renders as "d/h:3". A
    // size that is missing or not a number makes stoull throw.
    if (op == "put") return void_of(t.put_file(a, paths_file_of(std::stoull(b))));
    if (op == "rm") return t.detach(a);
    if (op == "mv") return t.rename(a, b, false);
    if (op == "mvr") return t.rename(a, b, true);
    // No command switches this off again. The setups put it last, so names that differ in case
    // alone can be stored before matching starts to fold them.
    if (op == "ci") {
      t.set_case_insensitive(true);
      return {};
    }
    if (op == "trash") {
      // Inode and kind have to be read before the detach, because the path no longer resolves
      // afterwards and restore_from_trash needs both. If either lookup fails, nothing is detached
      // and the first error is returned.
      auto inode = t.resolve(a);
      auto kind = t.lookup_entry(a);
      if (!inode || !kind) return std::unexpected(inode ? kind.error() : inode.error());
      trashed_[a] = {*inode, kind->first};
      return t.detach(a);
    }
    if (op == "restore") {
      // The key is the path text as given to "trash", so "restore" must repeat that spelling even
      // after "ci"; at() throws for a path that was not trashed. The record stays in the map after
      // use.
      auto [inode, kind] = trashed_.at(a);
      return t.restore_from_trash(b, inode, kind);
    }
    ADD_FAILURE() << "unknown op " << op;
    return {};
  }

  // Splits at ";" and skips blank pieces, so a trailing separator does no harm. It stops at the
  // first command that fails. The fatal assertion requires a void function and leaves this one
  // only: the calling test carries on with the state built so far.
  void run_all(const std::string& script) {
    std::istringstream in(script);
    std::string line;
    while (std::getline(in, line, ';')) {
      if (line.find_first_not_of(' ') == std::string::npos) continue;
      auto r = run(line);
      ASSERT_TRUE(r) << line << ": " << r.error().display();
    }
  }

 private:
  // Drops the value and keeps the error, so that calls which yield a value fit the single return
  // type of run.
  template <class T>
  static FatResult<void> void_of(const FatResult<T>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::map<std::string, std::pair<InodeId, NodeKind>> trashed_;
};

// One row: setup must succeed, then op is judged. An empty error means op has to succeed, and tree
// must then be set, since it is compared directly with the rendered text.
struct PathCase {
  const char* name;
  const char* setup;
  const char* op;
  std::optional<FatError::Kind> error;
  // The tree afterwards; for a failure, null means "as before".
  const char* tree;
};
// Without this overload googletest would print the raw bytes of the struct, pointers included, in
// its failure messages.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// Renders as "d/ d/f:1 e/ g:2". It offers a directory with content, an empty one and two files
// whose sizes differ, so a move or replacement can be told from the number: after "mvr /g /d/f"
// the entry d/f shows 2 instead of 1.
constexpr const char* kBase = "mkdir /d; put /d/f 1; put /g 2; mkdir /e";

// Expected trees list names in byte order, so capitals come first: "Docs/ docs/". Many rows come
// in pairs, one with exact matching and one after "ci", because the same command may succeed in
// one mode and be refused in the other. "mv /a.txt /B.TXT" next to a stored b.txt adds a second
// name when matching is exact, but is AlreadyExists when case is folded. Bytes that are not valid
// UTF-8 are written as hex escapes, which must be followed by a character that is not a hex digit.
const PathCase kPathCases[] = {
    // create
    {"create_in_dir", kBase, "mkdir /d/n", {}, "d/ d/f:1 d/n/ e/ g:2"},
    {"create_root", kBase, "mkdir /", FatError::InvalidPath, nullptr},
    {"create_on_file", kBase, "mkdir /g", FatError::AlreadyExists, nullptr},
    {"create_on_dir", kBase, "mkdir /e", FatError::AlreadyExists, nullptr},
    {"create_under_file", kBase, "mkdir /g/x", FatError::NotADirectory, nullptr},
    {"create_missing_parent", kBase, "mkdir /x/y", FatError::NotFound, nullptr},
    {"create_ci_taken", "mkdir /docs; ci", "mkdir /Docs", FatError::AlreadyExists, nullptr},
    {"create_exact_two_spellings", "mkdir /docs", "mkdir /Docs", {}, "Docs/ docs/"},
    {"create_not_utf8", kBase, "mkdir /d/caf\xe9", FatError::InvalidPath, nullptr},
    // put_file
    {"put_new", kBase, "put /d/h 3", {}, "d/ d/f:1 d/h:3 e/ g:2"},
    {"put_rewrite", kBase, "put /d/f 7", {}, "d/ d/f:7 e/ g:2"},
    {"put_on_dir", kBase, "put /e 3", FatError::AlreadyExists, nullptr},
    {"put_root", kBase, "put / 3", FatError::InvalidPath, nullptr},
    {"put_under_file", kBase, "put /g/x 3", FatError::NotADirectory, nullptr},
    {"put_missing_parent", kBase, "put /x/y 3", FatError::NotFound, nullptr},
    {"put_ci_keeps_spelling", "put /readme 1; ci", "put /README 2", {}, "readme:2"},
    {"put_exact_new_name", "put /readme 1", "put /README 2", {}, "README:2 readme:1"},
    {"put_not_utf8", kBase, "put /d/\xc3 3", FatError::InvalidPath, nullptr},
    // detach
    {"detach_file", kBase, "rm /d/f", {}, "d/ e/ g:2"},
    {"detach_dir", kBase, "rm /d", {}, "e/ g:2"},
    {"detach_missing", kBase, "rm /d/x", FatError::NotFound, nullptr},
    {"detach_root", kBase, "rm //", FatError::InvalidPath, nullptr},
    {"detach_through_file", kBase, "rm /g/x", FatError::NotADirectory, nullptr},
    {"detach_ci_off", kBase, "rm /D/F", FatError::NotFound, nullptr},
    {"detach_ci_on", "mkdir /d; put /d/f 1; ci", "rm /D/F", {}, "d/"},
    // rename
    {"rename_into_dir", kBase, "mv /g /e/g", {}, "d/ d/f:1 e/ e/g:2"},
    {"rename_dir_keeps_subtree", kBase, "mv /d /e/d2", {}, "e/ e/d2/ e/d2/f:1 g:2"},
    {"rename_same_path", kBase, "mv /g //g/", {}, "d/ d/f:1 e/ g:2"},
    {"rename_file_into_itself", kBase, "mv /g /g/x", FatError::InvalidPath, nullptr},
    {"rename_dir_into_subtree", kBase, "mv /d /d/sub/x", FatError::InvalidPath, nullptr},
    {"rename_taken", kBase, "mv /g /d/f", FatError::AlreadyExists, nullptr},
    {"rename_replace_file", kBase, "mvr /g /d/f", {}, "d/ d/f:2 e/"},
    {"rename_file_replaces_dir", kBase, "mvr /g /e", FatError::NotAFile, nullptr},
    {"rename_dir_replaces_file", kBase, "mvr /d /g", FatError::NotADirectory, nullptr},
    {"rename_dir_replaces_empty_dir", kBase, "mvr /d /e", {}, "e/ e/f:1 g:2"},
    {"rename_dir_replaces_non_empty_dir", kBase, "mvr /e /d", FatError::NotEmpty, nullptr},
    {"rename_dir_replaces_non_empty_dir_ci", "mkdir /a; mkdir /b; mkdir /b/c; ci", "mvr /a /B",
     FatError::NotEmpty, nullptr},
    {"rename_missing_source", kBase, "mv /x /y", FatError::NotFound, nullptr},
    {"rename_to_not_utf8", kBase, "mv /g /d/\xed\xa0\x80", FatError::InvalidPath, nullptr},
    {"rename_missing_target_parent", kBase, "mv /g /x/y", FatError::NotFound, nullptr},
    {"rename_target_parent_file", kBase, "mv /d/f /g/f", FatError::NotADirectory, nullptr},
    {"rename_from_root", kBase, "mv / /x", FatError::InvalidPath, nullptr},
    {"rename_to_root", kBase, "mv /g /", FatError::InvalidPath, nullptr},
    {"rename_case_only_ci", "put /notes.txt 1; ci", "mv /notes.txt /Notes.txt", {}, "Notes.txt:1"},
    {"rename_case_only_exact", "put /notes.txt 1", "mv /notes.txt /Notes.txt", {}, "Notes.txt:1"},
    {"rename_ci_replace_other_spelling",
     "put /a.txt 1; put /b.txt 2; ci",
     "mvr /a.txt /B.TXT",
     {},
     "B.TXT:1"},
    {"rename_ci_taken", "put /a.txt 1; put /b.txt 2; ci", "mv /a.txt /B.TXT",
     FatError::AlreadyExists, nullptr},
    {"rename_exact_not_taken",
     "put /a.txt 1; put /b.txt 2",
     "mv /a.txt /B.TXT",
     {},
     "B.TXT:1 b.txt:2"},
    {"rename_ci_into_own_subtree", "mkdir /Docs; ci", "mv /Docs /docs/x", FatError::InvalidPath,
     nullptr},
    {"rename_exact_other_dir", "mkdir /Docs; mkdir /docs", "mv /Docs /docs/x", {}, "docs/ docs/x/"},
    {"rename_ci_replace_in_other_dir",
     "put /a 1; mkdir /d; put /d/A 2; ci",
     "mvr /a /d/a",
     {},
     "d/ d/a:1"},
    {"rename_ci_case_change_in_other_dir", "put /a 1; mkdir /d; ci", "mv /a /D/A", {}, "d/ d/A:1"},
    // trash: detach, then re-attach
    {"restore_in_place", "mkdir /d; put /d/f 1; trash /d", "restore /d /d", {}, "d/ d/f:1"},
    {"restore_elsewhere",
     "mkdir /d; put /d/f 1; mkdir /e; trash /d",
     "restore /d /e/back",
     {},
     "e/ e/back/ e/back/f:1"},
    {"restore_missing_parents",
     "mkdir /d; put /d/f 1; trash /d/f",
     "restore /d/f /x/y/z",
     {},
     "d/ x/ x/y/ x/y/z:1"},
    {"restore_taken", "mkdir /d; put /d/f 1; trash /d/f; put /d/f 5", "restore /d/f /d/f",
     FatError::AlreadyExists, nullptr},
    {"restore_through_file", "put /g 2; put /h 3; trash /h", "restore /h /g/h",
     FatError::NotADirectory, nullptr},
    {"restore_root", "put /h 3; trash /h", "restore /h /", FatError::InvalidPath, nullptr},
    {"restore_ci_existing_parent",
     "mkdir /d; put /d/f 1; trash /d/f; ci",
     "restore /d/f /D/F2",
     {},
     "d/ d/F2:1"},
    {"restore_next_to_existing",
     "put /x 1; mkdir /a; put /a/n 2; trash /x",
     "restore /x /a/b/m",
     {},
     "a/ a/b/ a/b/m:1 a/n:2"},
};

class FatPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(FatPaths, BehavesAsTabled) {
  const PathCase& c = GetParam();
  Script s;
  s.run_all(c.setup);
  // Text and hash are both kept because the text shows names and sizes only. The hash also notices
  // content that changed at equal size, and it must stay put even where a refused put leaves an
  // unused node behind.
  const std::string before = render(s.t);
  const SnapshotId before_id = s.t.tree_hash().id;
  auto r = s.run(c.op);
  if (c.error) {
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error(), *c.error) << r.error().display();
    EXPECT_EQ(render(s.t), c.tree ? c.tree : before);
    if (!c.tree) {
      EXPECT_EQ(s.t.tree_hash().id, before_id);
    }
  } else {
    ASSERT_TRUE(r) << c.op << ": " << r.error().display();
    EXPECT_EQ(render(s.t), c.tree);
  }
  // The table stays consistent: every node named by its hash, every entry's
  // kind matching its node.
  for (const auto& [id, node] : s.t.nodes()) EXPECT_EQ(node_id(node), id);
  // The loop goes over the inode table and not down from the root, so directories that were
  // detached are checked as well. After "rm /d" the old directory and its entry f are still
  // examined. Inodes of files fail dir_entries and are skipped.
  for (const auto& [inode, id] : s.t.inodes()) {
    auto entries = s.t.dir_entries(inode);
    if (!entries) continue;
    for (const auto& [name, entry] : *entries) {
      auto child = s.t.node_id_of(entry.inode);
      ASSERT_TRUE(child) << name;
      // The kind is stored twice, in the directory entry and as the variant held by the node, so
      // the two could drift apart.
      EXPECT_EQ(entry.kind == NodeKind::Dir, std::holds_alternative<DirNode>(**s.t.node(*child)))
          << name;
    }
  }
}

// The row name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, FatPaths, ::testing::ValuesIn(kPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FatPathOps, ResolveNormalisesPaths) {
  Script s;
  s.run_all("mkdir /a; put /a/b 1");
  // Repeated and trailing slashes are dropped and the leading one is optional, so "/a//b/" and
  // "a/b" give the same inode. resolve_entry returns the cleaned form, with one leading slash.
  auto ab = s.t.resolve("/a//b/");
  ASSERT_TRUE(ab);
  EXPECT_EQ(s.t.resolve("a/b"), ab);
  EXPECT_EQ(s.t.resolve(""), s.t.root());
  EXPECT_EQ(s.t.resolve("/"), s.t.root());
  EXPECT_EQ(s.t.resolve_entry(""), "/");
  EXPECT_EQ(s.t.resolve_entry("/"), "/");
  EXPECT_EQ(s.t.resolve_entry("a//b/"), "/a/b");
  // The error tells where the walk ended: b exists but is a file with a name below it, whereas x
  // is simply absent from a directory.
  EXPECT_EQ(s.t.resolve("/a/b/c").error(), FatError::NotADirectory);
  EXPECT_EQ(s.t.resolve("/a/x").error(), FatError::NotFound);
  EXPECT_EQ(s.t.resolve_entry("/A/B").error(), FatError::NotFound);
  // "." and ".." and backslashes are ordinary names.
  EXPECT_EQ(s.t.resolve("/a/../a").error(), FatError::NotFound);
  // The file named ".." lands inside a instead of leading back to the root. In the output it
  // precedes b, as "." is the smaller byte, and everything in a is listed before its sibling.
  s.run_all("put /a/.. 2; put /a\\b 3");
  EXPECT_EQ(render(s.t), "a/ a/..:2 a/b:1 a\\b:3");
}

TEST(FatPathOps, CaseInsensitiveResolveKeepsStoredSpelling) {
  Script s;
  s.run_all("mkdir /docs; put /docs/notes.txt 4; ci");
  // Folding applies to each component of the path, and the result is spelt as stored, not as asked
  // for.
  EXPECT_EQ(s.t.resolve_entry("/DOCS/Notes.TXT"), "/docs/notes.txt");
  EXPECT_EQ(s.t.resolve("/DOCS/Notes.TXT"), s.t.resolve("/docs/notes.txt"));
  EXPECT_EQ((*s.t.lookup("/Docs/NOTES.txt"))->size, 4u);
}

TEST(FatPathOps, LookupAndListing) {
  Script s;
  s.run_all("mkdir /d; put /d/b 5; put /d/B 6; put /d/a0 7; put /d/a 8");
  EXPECT_EQ((*s.t.lookup("/d/b"))->size, 5u);
  EXPECT_EQ(s.t.lookup("/d").error(), FatError::NotAFile);
  EXPECT_EQ(s.t.lookup("/x").error(), FatError::NotFound);
  // The second value is the size, which is 0 for directories, the root included, whatever they
  // contain.
  EXPECT_EQ(*s.t.lookup_entry("/d/b"), std::pair(NodeKind::File, std::uint64_t{5}));
  EXPECT_EQ(*s.t.lookup_entry("/d"), std::pair(NodeKind::Dir, std::uint64_t{0}));
  EXPECT_EQ(*s.t.lookup_entry("/"), std::pair(NodeKind::Dir, std::uint64_t{0}));
  auto list = s.t.list_dir("/d");
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& [name, kind] : *list) names.push_back(name);
  // The listing is in byte order, not in the order of creation: "B" precedes the small letters,
  // and "a" precedes the longer "a0".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a0", "b"}));
  EXPECT_EQ(s.t.list_dir("/d/a").error(), FatError::NotADirectory);
  // An entry whose inode has no table entry is corrupt, not missing.
  InodeId ghost;
  // Allocated inodes count up from the last bytes of the id, so a value in the first byte cannot
  // meet one this test has allocated.
  ghost.bytes[0] = 0xee;
  // restore_from_trash accepts an inode that has no table entry, which is how the broken entry
  // gets into the tree. Even the path below it reports Corrupt and not NotADirectory, although the
  // entry says it is a file.
  ASSERT_TRUE(s.t.restore_from_trash("/d/ghost", ghost, NodeKind::File));
  EXPECT_EQ(s.t.lookup("/d/ghost").error(), FatError::Corrupt);
  EXPECT_EQ(s.t.lookup_entry("/d/ghost").error(), FatError::Corrupt);
  EXPECT_EQ(s.t.list_dir("/d/ghost").error(), FatError::Corrupt);
  EXPECT_EQ(s.t.resolve("/d/ghost/x").error(), FatError::Corrupt);
}

TEST(FatPathOps, RewriteKeepsInodeAndParent) {
  Script s;
  s.run_all("mkdir /d; put /d/f 1");
  auto inode = *s.t.resolve("/d/f");
  auto parent = *s.t.resolve("/d");
  // A directory entry refers to its child by inode, not by node. Rewriting the file therefore
  // points its inode at another node and leaves the parent's node, and so its hash, as it was.
  NodeId parent_node = *s.t.node_id_of(parent);
  s.t.clear_dirty();
  auto again = s.t.put_file("/d/f", paths_file_of(9));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, inode);
  EXPECT_EQ(s.t.node_id_of(parent), parent_node);
  EXPECT_EQ(s.t.dirty_inodes(), InodeSet{inode});
  EXPECT_EQ(s.t.dirty_nodes(), std::unordered_set<NodeId>{*s.t.node_id_of(inode)});
  // The same content once more: the inode again, no node.
  s.t.clear_dirty();
  // The node for tag 9 is already stored, so interning adds nothing, while the inode is marked
  // without regard to its mapping being the same.
  ASSERT_TRUE(s.t.put_file("/d/f", paths_file_of(9)));
  EXPECT_EQ(s.t.dirty_inodes(), InodeSet{inode});
  EXPECT_TRUE(s.t.dirty_nodes().empty());
}

TEST(FatPathOps, FailedPutKeepsItsNode) {
  Script s;
  s.run_all("put /g 1");
  s.t.clear_dirty();
  // A tag not used before makes this a new node. The put fails on the path, yet the node stays
  // stored and dirty with no inode pointing to it, so a failed put may still make the state dirty.
  const FileNode node = paths_file_of(42);
  auto r = s.t.put_file("/g/x", node);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), FatError::NotADirectory);
  EXPECT_TRUE(s.t.nodes().contains(node_id(node)));
  EXPECT_EQ(s.t.dirty_nodes(), std::unordered_set<NodeId>{node_id(node)});
  EXPECT_TRUE(s.t.dirty_inodes().empty());
}

TEST(FatPathOps, NoOpAndRefusedRenamesWriteNothing) {
  Script s;
  s.run_all("mkdir /a; put /b 1");
  s.t.clear_dirty();
  // In turn: the same path once slashes are cleaned, a target that is taken, and a target inside
  // the source. The first succeeds and the others fail, but only the absence of writes counts
  // here, so the result is dropped.
  for (auto [from, to] : {std::pair{"/a", "/a/"}, {"/b", "/a"}, {"/a", "/a/b"}}) {
    (void)s.t.rename(from, to, false);
    EXPECT_FALSE(s.t.is_dirty()) << from << " -> " << to;
  }
}

TEST(FatPathOps, MovesKeepIdentity) {
  Script s;
  s.run_all("mkdir /d; put /d/f 1; put /g 2; ci");
  auto f = *s.t.resolve("/d/f");
  auto g = *s.t.resolve("/g");
  // Both paths are matched with case folded: f leaves d and takes the place of g, under the new
  // spelling "G".
  ASSERT_TRUE(s.t.rename("/D/F", "/G", true));
  EXPECT_EQ(s.t.resolve("/G"), f);
  // The replaced inode keeps its table entry until a sweep.
  EXPECT_TRUE(s.t.node_id_of(g));
  // Replacing g removed its directory entry only. The sweep is what drops the inode, as no
  // directory names it any more; f is still named and survives.
  s.t.sweep({}, {}, {});
  EXPECT_FALSE(s.t.node_id_of(g));
  // A case change in place is one entry, spelt as given, same inode.
  ASSERT_TRUE(s.t.rename("/g", "/g", false));
  // Source and target were the same text, so the stored "G" keeps its spelling. A rename whose two
  // paths differ in case does respell the entry.
  EXPECT_EQ(render(s.t), "G:1 d/");
  ASSERT_TRUE(s.t.rename("/g", "/g", false));
  ASSERT_TRUE(s.t.rename("/G", "/gg", false));
  EXPECT_EQ(s.t.resolve("/gg"), f);
}

TEST(FatPathOps, DetachedSubtreeStaysResolvable) {
  Script s;
  s.run_all("mkdir /d; mkdir /d/e; put /d/e/f 3; put /d/g 4");
  auto d = *s.t.resolve("/d");
  // The inodes must be collected while the paths still resolve. Detaching removes just the entry
  // for d in its parent, so these ids remain valid in the table and the sizes below d still add up
  // to 3 + 4 = 7.
  std::vector<InodeId> below = {*s.t.resolve("/d/e"), *s.t.resolve("/d/e/f"), *s.t.resolve("/d/g")};
  ASSERT_TRUE(s.t.detach("/d"));
  EXPECT_EQ(s.t.resolve("/d").error(), FatError::NotFound);
  EXPECT_TRUE(s.t.node_id_of(d));
  for (const InodeId& inode : below) EXPECT_TRUE(s.t.node_id_of(inode));
  EXPECT_EQ(s.t.stats_under(d), 7u);
  ASSERT_TRUE(s.t.restore_from_trash("/back", d, NodeKind::Dir));
  EXPECT_EQ(render(s.t), "back/ back/e/ back/e/f:3 back/g:4");
  // The restored directory still holds its old entries, so f comes back under the new path with
  // the inode it had before.
  EXPECT_EQ(s.t.resolve("/back/e/f"), below[1]);
}

TEST(FatPathOps, SetInodeNode) {
  Script s;
  s.run_all("put /f 1");
  auto f = *s.t.resolve("/f");
  NodeId old = *s.t.node_id_of(f);
  ASSERT_TRUE(s.t.put_file("/f", paths_file_of(2)));
  s.t.clear_dirty();
  // A default NodeId names no stored node. It is refused before anything is written, so the state
  // stays clean.
  EXPECT_EQ(s.t.set_inode_node(f, NodeId()).error(), FatError::Corrupt);
  EXPECT_FALSE(s.t.is_dirty());
  // The first node is still in the table after the rewrite, so pointing the inode back at it
  // brings back size 1 without storing anything new.
  ASSERT_TRUE(s.t.set_inode_node(f, old));
  EXPECT_EQ((*s.t.lookup("/f"))->size, 1u);
  EXPECT_EQ(s.t.dirty_inodes(), InodeSet{f});
  // An inode without an entry gets one.
  InodeId fresh = s.t.alloc_inode();
  ASSERT_TRUE(s.t.set_inode_node(fresh, old));
  EXPECT_EQ(s.t.node_id_of(fresh), old);
}

TEST(FatPathOps, FileIndexAndStats) {
  FatState empty;
  EXPECT_EQ(empty.stats(), FatStats{});
  EXPECT_TRUE(empty.file_index().empty());

  Script s;
  s.run_all("mkdir /d");
  // The fields count files, directories and bytes, and the root is left out: one directory gives
  // {0, 1, 0}. Further down, d, empty and d/h make 3 directories, and 5 + 7 make 12 bytes.
  EXPECT_EQ(s.t.stats(), (FatStats{0, 1, 0}));
  s.run_all("put /f 5; put /d/g 7; mkdir /empty; mkdir /d/h");
  FileIndex index = s.t.file_index();
  ASSERT_EQ(index.size(), 2u);
  // The index is keyed by inode and gives the path without a leading slash, together with the node
  // id.
  EXPECT_EQ(index.at(*s.t.resolve("/f")),
            std::pair(std::string("f"), *s.t.node_id_of(*s.t.resolve("/f"))));
  EXPECT_EQ(index.at(*s.t.resolve("/d/g")).first, "d/g");
  EXPECT_EQ(s.t.stats(), (FatStats{2, 3, 12}));
  EXPECT_EQ(s.t.stats_under(*s.t.resolve("/d")), 7u);
  EXPECT_EQ(s.t.stats_under(*s.t.resolve("/f")), 5u);
  // An inode without a table entry counts as 0 bytes instead of giving an error.
  EXPECT_EQ(s.t.stats_under(s.t.alloc_inode()), 0u);

  // The snapshot has to be taken before the changes. Since a move keeps the inode, the same key
  // finds g as "d/g" in the old index and as "e/g" in the current one. Both hold two files: f and
  // g before, g and new after.
  Snapshot before = s.t.tree_hash();
  s.run_all("rm /f; mv /d /e; put /e/new 1");
  FileIndex then = s.t.file_index_at(before);
  ASSERT_EQ(then.size(), 2u);
  EXPECT_EQ(then.at(*s.t.resolve("/e/g")).first, "d/g");
  FileIndex now = s.t.file_index();
  EXPECT_EQ(now.size(), 2u);
  EXPECT_EQ(now.at(*s.t.resolve("/e/g")).first, "e/g");
}

}  // namespace
}  // namespace velmora
