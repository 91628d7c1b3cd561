/*
 * Turns slash-separated paths into walks over the directory tree and builds lookups, changes,
 * indexes and totals on them. Each walk starts at the root and matches one name at a time, so the
 * case rule lives in match() and stored spellings can differ from the ones asked for. The changing
 * operations find the parent first, check the name, and only then edit entries. The index and the
 * totals visit each inode once, so double links neither loop nor count twice.
 */
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "fat/fat.hpp"

namespace velmora {

namespace {

std::unexpected<FatError> fail(FatError::Kind kind) { return std::unexpected(FatError(kind)); }

// A name the table takes must read back: stored names are decoded as UTF-8.
bool readable_name(std::string_view name) {
  // The name's bytes are checked as they stand; utf8_error() gives a value that tests true when
  // they cannot be decoded.
  return !utf8_error(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

}  // namespace

// Empty parts vanish: "/a//b/" gives "a" and "b", and both "" and "/" give an empty list, which
// stands for the root. The parts are views into path, so its text must outlive them. "." and ".."
// get no special meaning.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// ---- path operations ----------------------------------------------------------

FatResult<InodeId> FatState::walk(InodeId start,
                                  std::span<const std::string_view> components) const {
  // With no components the start itself is returned. Each inode that a name is looked up in must
  // be a directory, but the last one found may be of either kind.
  InodeId current = start;
  for (std::string_view component : components) {
    auto entries = live_dir(current);
    if (!entries) return std::unexpected(entries.error());
    const Entry* e = match(current, **entries, component);
    if (!e) return fail(FatError::NotFound);
    current = e->second.inode;
  }
  return current;
}

FatResult<InodeId> FatState::resolve(std::string_view path) const {
  auto components = split_path(path);
  return walk(root_, components);
}

FatResult<const FileNode*> FatState::lookup(std::string_view path) const {
  auto inode = resolve(path);
  if (!inode) return std::unexpected(inode.error());
  const Node* n = live_node(*inode);
  // The name was found but its inode leads to no node, so this is damage and not a missing file.
  if (!n) return fail(FatError::Corrupt);
  const auto* file = std::get_if<FileNode>(n);
  if (!file) return fail(FatError::NotAFile);
  return file;
}

FatResult<std::pair<NodeKind, std::uint64_t>> FatState::lookup_entry(std::string_view path) const {
  auto inode = resolve(path);
  if (!inode) return std::unexpected(inode.error());
  const Node* n = live_node(*inode);
  if (!n) return fail(FatError::Corrupt);
  if (const auto* file = std::get_if<FileNode>(n)) return std::pair{NodeKind::File, file->size};
  // Directories report size 0; stats_under() gives the bytes below them.
  return std::pair{NodeKind::Dir, std::uint64_t{0}};
}

// Rebuilds the path from the names as stored. When case is ignored, "/DOC" comes back as "/Doc" if
// that is how the entry was written.
FatResult<std::string> FatState::resolve_entry(std::string_view path) const {
  std::string out;
  InodeId current = root_;
  for (std::string_view component : split_path(path)) {
    auto entries = live_dir(current);
    if (!entries) return std::unexpected(entries.error());
    const Entry* e = match(current, **entries, component);
    if (!e) return fail(FatError::NotFound);
    out += '/';
    out += e->first;
    current = e->second.inode;
  }
  // Stays empty only when the path had no components, so this is the root.
  if (out.empty()) return std::string(1, '/');
  return out;
}

FatResult<std::vector<std::pair<std::string, NodeKind>>> FatState::list_dir(
    std::string_view path) const {
  auto inode = resolve(path);
  if (!inode) return std::unexpected(inode.error());
  auto entries = live_dir(*inode);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::pair<std::string, NodeKind>> out;
  out.reserve((*entries)->size());
  for (const auto& [name, entry] : **entries) out.emplace_back(name, entry.kind);
  return out;
}

// The new inode hangs nowhere yet, and the caller must insert an entry for it. All empty
// directories share one node, but each has its own inode, marked dirty so that the next delta
// carries it.
InodeId FatState::new_empty_dir() {
  NodeId empty = intern_node(DirNode{});
  InodeId inode = alloc_inode();
  inodes_[inode] = empty;
  dirty_inodes_.insert(inode);
  return inode;
}

FatResult<InodeId> FatState::create(std::string_view path) {
  auto components = split_path(path);
  // Only the last name can be new. The ones before it have to match entries that exist, so they
  // need no check here.
  if (components.empty() || !readable_name(components.back())) return fail(FatError::InvalidPath);
  std::string_view name = components.back();
  auto parent = walk(root_, std::span(components).first(components.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  auto entries = live_dir(*parent);
  if (!entries) return std::unexpected(entries.error());
  if (match(*parent, **entries, name)) return fail(FatError::AlreadyExists);
  // Made only after the name is known to be free, so a refused call allocates no inode.
  InodeId inode = new_empty_dir();
  if (auto r = insert_entry(*parent, name, DirEntry{inode, NodeKind::Dir}); !r) {
    return std::unexpected(r.error());
  }
  return inode;
}

FatResult<InodeId> FatState::put_file(std::string_view path, FileNode node) {
  auto components = split_path(path);
  if (components.empty() || !readable_name(components.back())) return fail(FatError::InvalidPath);
  std::string_view name = components.back();
  auto parent = walk(root_, std::span(components).first(components.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  // Interned before the parent is examined: it stays when the parent fails.
  NodeId id = intern_node(std::move(node));
  auto entries = live_dir(*parent);
  if (!entries) return std::unexpected(entries.error());
  // Many files written into one folder between two deltas: while the folder
  // is already a working copy and matching is exact, one search both tests
  // the name and places the new entry.
  DirEntries* working = nullptr;
  DirEntries::iterator hint;
  const Entry* e = nullptr;
  // With case ignored, an exact search could miss an entry that differs only in case, so that mode
  // goes through match().
  if (auto p = pending_.find(*parent); p != pending_.end() && !case_insensitive_) {
    working = &std::get<DirNode>(p->second).entries;
    // Gives either the entry itself or the place where it belongs, so the insertion below need not
    // search again.
    hint = working->lower_bound(name);
    if (hint != working->end() && hint->first == name) e = &*hint;
  } else {
    e = match(*parent, **entries, name);
  }
  if (e) {
    // A file never replaces a directory here.
    if (e->second.kind == NodeKind::Dir) return fail(FatError::AlreadyExists);
    InodeId inode = e->second.inode;
    // Overwriting keeps the inode, so the parent's entry stays valid and the directory itself does
    // not change.
    set_entry(inode, id);
    return inode;
  }
  InodeId inode = alloc_inode();
  inodes_[inode] = id;
  dirty_inodes_.insert(inode);
  changed();
  if (working) {
    auto it = working->emplace_hint(hint, std::string(name), DirEntry{inode, NodeKind::File});
    // This shortcut goes round insert_entry(), so the two follow-up steps, noting the new name and
    // marking the parent dirty, are done by hand.
    note_insert(*parent, it->first);
    dirty_inodes_.insert(*parent);
    return inode;
  }
  if (auto r = insert_entry(*parent, name, DirEntry{inode, NodeKind::File}); !r) {
    return std::unexpected(r.error());
  }
  return inode;
}

FatResult<void> FatState::detach(std::string_view path) {
  auto components = split_path(path);
  if (components.empty()) return fail(FatError::InvalidPath);
  auto parent = walk(root_, std::span(components).first(components.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  auto entries = live_dir(*parent);
  if (!entries) return std::unexpected(entries.error());
  const Entry* e = match(*parent, **entries, components.back());
  if (!e) return fail(FatError::NotFound);
  // Copied, because e points into the directory that remove_entry() is about to change. The stored
  // spelling may also differ from the one asked for.
  std::string stored = e->first;
  return remove_entry(*parent, stored);
}

FatResult<void> FatState::rename(std::string_view from, std::string_view to, bool replace) {
  auto src = split_path(from);
  auto dst = split_path(to);
  if (src.empty() || dst.empty() || !readable_name(dst.back())) return fail(FatError::InvalidPath);
  // Identical paths succeed at once, without testing that the source exists.
  if (src == dst) return {};
  // A folder cannot move below itself. From /a to /a/b/c, "a" matches the whole source, so the
  // move is refused; otherwise the subtree would hang only from itself, cut off from the root.
  if (src.size() < dst.size()) {
    bool inside = true;
    for (std::size_t i = 0; i < src.size() && inside; ++i) inside = names_match(src[i], dst[i]);
    if (inside) return fail(FatError::InvalidPath);
  }

  auto src_parent = walk(root_, std::span(src).first(src.size() - 1));
  if (!src_parent) return std::unexpected(src_parent.error());
  auto src_entries = live_dir(*src_parent);
  if (!src_entries) return std::unexpected(src_entries.error());
  const Entry* moved = match(*src_parent, **src_entries, src.back());
  if (!moved) return fail(FatError::NotFound);
  // Name and entry are copied, because the edits below change the directory that moved points
  // into.
  const std::string src_name = moved->first;
  const DirEntry entry = moved->second;

  auto dst_parent = walk(root_, std::span(dst).first(dst.size() - 1));
  if (!dst_parent) return std::unexpected(dst_parent.error());
  auto dst_entries = live_dir(*dst_parent);
  if (!dst_entries) return std::unexpected(dst_entries.error());
  std::optional<std::string> taken;
  std::optional<DirEntry> replaced;
  if (const Entry* t = match(*dst_parent, **dst_entries, dst.back())) {
    taken = t->first;
    replaced = t->second;
  }

  // True when the target that was found is the source itself, as in /doc to /Doc with case
  // ignored. That is a change of spelling, so it is neither a conflict nor a replacement.
  const bool respell = *src_parent == *dst_parent && taken == src_name;
  if (!respell && taken && !replace) return fail(FatError::AlreadyExists);
  // What a replace may take the place of, as POSIX rename: a file for a
  // file, an empty folder for a folder. Anything else would drop the
  // target and all it holds.
  if (!respell && replaced) {
    const bool moved_dir = entry.kind == NodeKind::Dir;
    const bool target_dir = replaced->kind == NodeKind::Dir;
    if (moved_dir && !target_dir) return fail(FatError::NotADirectory);
    if (!moved_dir && target_dir) return fail(FatError::NotAFile);
    if (target_dir) {
      auto held = live_dir(replaced->inode);
      if (!held) return std::unexpected(held.error());
      // Emptiness is tested in the live directory, so changes that are still pending count.
      if (!(*held)->empty()) return fail(FatError::NotEmpty);
    }
  }

  // Every refusal comes before this first edit, so a rename turned down by the checks leaves the
  // tree as it was.
  if (auto r = remove_entry(*src_parent, src_name); !r) return r;
  // If "doc" is to replace a stored "Doc", the old entry has to be removed under its own spelling,
  // or both names would remain. With equal spelling the new entry takes its place under the same
  // key.
  if (taken && !respell && *taken != dst.back()) {
    if (auto r = remove_entry(*dst_parent, *taken); !r) return r;
  }
  return insert_entry(*dst_parent, dst.back(), entry);
}

FatResult<void> FatState::restore_from_trash(std::string_view path, InodeId inode, NodeKind kind) {
  auto components = split_path(path);
  if (components.empty()) return fail(FatError::InvalidPath);
  // Every name is checked, not just the last as in create(), because missing parents are made
  // below.
  for (std::string_view c : components) {
    if (!readable_name(c)) return fail(FatError::InvalidPath);
  }
  InodeId current = root_;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    std::string_view component = components[i];
    auto entries = live_dir(current);
    if (!entries) return std::unexpected(entries.error());
    if (const Entry* e = match(current, **entries, component)) {
      if (e->second.kind != NodeKind::Dir) return fail(FatError::NotADirectory);
      current = e->second.inode;
      continue;
    }
    // Once one folder is new, everything under it is missing too. The check for a taken name at
    // the end can therefore refuse only when no folder was created.
    InodeId created = new_empty_dir();
    if (auto r = insert_entry(current, component, DirEntry{created, NodeKind::Dir}); !r) return r;
    current = created;
  }
  auto entries = live_dir(current);
  if (!entries) return std::unexpected(entries.error());
  if (match(current, **entries, components.back())) return fail(FatError::AlreadyExists);
  // The old inode is attached again, which brings back all below it. kind goes into the entry as
  // given, so the caller must pass the one the inode really has.
  return insert_entry(current, components.back(), DirEntry{inode, kind});
}

FatResult<void> FatState::set_inode_node(InodeId inode, const NodeId& node) {
  // Keeps the inode from being pointed at a node the table does not hold, such as a version that
  // was swept.
  if (!nodes_.contains(node)) return fail(FatError::Corrupt);
  set_entry(inode, node);
  return {};
}

// Builds a map from file inode to path and node id, for the live tree or for a snapshot's table.
FileIndex FatState::index_from(InodeId root, const InodeTable* table) const {
  if (!table) {
    // File entries are read straight from the table.
    flush_pending();
    table = &inodes_;
  }
  FileIndex index;
  std::vector<std::pair<InodeId, std::string>> stack;
  InodeSet visited;
  stack.emplace_back(root, std::string());
  while (!stack.empty()) {
    // Moved out before the pop, which destroys the element.
    auto [inode, prefix] = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(inode).second) continue;
    const Node* n = table_node(*table, inode);
    const auto* dir = n ? std::get_if<DirNode>(n) : nullptr;
    if (!dir) continue;
    for (const auto& [name, entry] : dir->entries) {
      // Paths are relative to the starting directory, without a leading slash: f in /d becomes
      // "d/f".
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (entry.kind == NodeKind::Dir) {
        stack.emplace_back(entry.inode, std::move(path));
        continue;
      }
      // An entry whose inode has no mapping is left out, as there is no node id to give.
      if (auto i = table->find(entry.inode); i != table->end()) {
        // try_emplace keeps the first path found if a file is reached a second time.
        index.try_emplace(entry.inode, std::move(path), i->second);
      }
    }
  }
  return index;
}

FileIndex FatState::file_index() const { return index_from(root_, nullptr); }

// Paths and mappings follow the snapshot, while directory nodes are read from this table and must
// still be there.
FileIndex FatState::file_index_at(const Snapshot& snapshot) const {
  return index_from(snapshot.root, &snapshot.inodes.get());
}

FatStats FatState::stats() const {
  FatStats out;
  std::vector<InodeId> stack{root_};
  InodeSet visited;
  while (!stack.empty()) {
    InodeId inode = stack.back();
    stack.pop_back();
    if (!visited.insert(inode).second) continue;
    const Node* n = live_node(inode);
    if (!n) continue;
    if (const auto* file = std::get_if<FileNode>(n)) {
      out.files += 1;
      out.bytes += file->size;
      continue;
    }
    // The root is not counted, so a new table has zero directories.
    if (inode != root_) out.dirs += 1;
    for (const auto& [name, entry] : std::get<DirNode>(*n).entries) stack.push_back(entry.inode);
  }
  return out;
}

// Works from any inode, attached or not. A file gives its own size, and an inode without a node
// gives 0.
std::uint64_t FatState::stats_under(InodeId inode) const {
  std::uint64_t bytes = 0;
  std::vector<InodeId> stack{inode};
  InodeSet visited;
  while (!stack.empty()) {
    InodeId current = stack.back();
    stack.pop_back();
    if (!visited.insert(current).second) continue;
    const Node* n = live_node(current);
    if (!n) continue;
    if (const auto* file = std::get_if<FileNode>(n)) {
      bytes += file->size;
      continue;
    }
    for (const auto& [name, entry] : std::get<DirNode>(*n).entries) stack.push_back(entry.inode);
  }
  return bytes;
}

}  // namespace velmora
