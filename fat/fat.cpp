#include "fat/fat.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

#include "crypto/hash.hpp"

namespace velmora {

namespace {

// Directories smaller than this are matched case-insensitively by a scan;
// larger ones keep an index so that a lookup stays logarithmic.
constexpr std::size_t kFoldIndexMin = 32;

InodeId inode_from_counter(unsigned __int128 value) {
  InodeId id;
  for (int i = 15; i >= 0; --i) {
    id.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return id;
}

std::unexpected<FatError> fail(FatError::Kind kind) { return std::unexpected(FatError(kind)); }

}  // namespace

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

std::string fold_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto len = static_cast<std::int32_t>(name.size());
  std::int32_t i = 0;
  while (i < len) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
      continue;
    }
    std::int32_t start = i;
    UChar32 cp;
    U8_NEXT(s, i, len, cp);
    if (cp < 0) {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    // One character at a time: no context-dependent mappings.
    UChar src[2];
    std::int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, cp);
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &status);
    if (U_FAILURE(status) || dst_len > 8) {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    std::int32_t k = 0;
    while (k < dst_len) {
      UChar32 lc;
      U16_NEXT_UNSAFE(dst, k, lc);
      std::uint8_t buf[4];
      std::int32_t n = 0;
      U8_APPEND_UNSAFE(buf, n, lc);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
  }
  return out;
}

// ---- construction -----------------------------------------------------------

FatState::FatState() {
  NodeId empty = intern_node(DirNode{});
  next_inode_ = 1;
  root_ = inode_from_counter(1);
  inodes_[root_] = empty;
  dirty_inodes_.insert(root_);
}

FatState FatState::from_persisted(NodeTable nodes, InodeTable inodes, InodeId root,
                                  unsigned __int128 next_inode) {
  FatState t;
  t.nodes_ = std::move(nodes);
  t.inodes_ = std::move(inodes);
  t.root_ = root;
  t.next_inode_ = next_inode;
  t.reset_transient();
  return t;
}

FatState FatState::from_persisted(FatState persisted) {
  persisted.flush_pending();
  persisted.reset_transient();
  return persisted;
}

FatState FatState::persistent_copy() const {
  flush_pending();
  return from_persisted(nodes_, inodes_, root_, next_inode_);
}

void FatState::reset_transient() {
  dirty_nodes_.clear();
  dirty_inodes_.clear();
  pending_.clear();
  folds_.clear();
  case_insensitive_ = false;
}

const NodeTable& FatState::nodes() const {
  flush_pending();
  return nodes_;
}

const InodeTable& FatState::inodes() const {
  flush_pending();
  return inodes_;
}

const std::unordered_set<NodeId>& FatState::dirty_nodes() const {
  flush_pending();
  return dirty_nodes_;
}

void FatState::set_case_insensitive(bool on) {
  case_insensitive_ = on;
  if (!on) folds_.clear();
}

// ---- interning and pending directories ---------------------------------------

NodeId FatState::intern_node(Node node) {
  NodeId id = node_id(node);
  if (nodes_.try_emplace(id, std::move(node)).second) dirty_nodes_.insert(id);
  return id;
}

InodeId FatState::alloc_inode() { return inode_from_counter(++next_inode_); }

void FatState::flush_one(const InodeId& inode) const {
  auto p = pending_.find(inode);
  if (p == pending_.end()) return;
  NodeId id = node_id(p->second);
  if (nodes_.try_emplace(id, std::move(p->second)).second) dirty_nodes_.insert(id);
  inodes_[inode] = id;
  if (auto f = folds_.find(inode); f != folds_.end()) f->second.node = id;
  pending_.erase(p);
}

void FatState::flush_pending() const {
  while (!pending_.empty()) flush_one(pending_.begin()->first);
}

const Node* FatState::live_node(const InodeId& inode) const {
  if (auto p = pending_.find(inode); p != pending_.end()) return &p->second;
  auto i = inodes_.find(inode);
  if (i == inodes_.end()) return nullptr;
  auto n = nodes_.find(i->second);
  return n == nodes_.end() ? nullptr : &n->second;
}

const Node* FatState::table_node(const InodeTable& table, const InodeId& inode) const {
  auto i = table.find(inode);
  if (i == table.end()) return nullptr;
  auto n = nodes_.find(i->second);
  return n == nodes_.end() ? nullptr : &n->second;
}

FatResult<const DirEntries*> FatState::live_dir(const InodeId& inode) const {
  const Node* n = live_node(inode);
  if (!n) return fail(FatError::Corrupt);
  const auto* dir = std::get_if<DirNode>(n);
  if (!dir) return fail(FatError::NotADirectory);
  return &dir->entries;
}

FatResult<DirEntries*> FatState::writable_dir(const InodeId& dir) {
  if (auto p = pending_.find(dir); p != pending_.end()) {
    return &std::get<DirNode>(p->second).entries;
  }
  auto i = inodes_.find(dir);
  if (i == inodes_.end()) return fail(FatError::Corrupt);
  auto n = nodes_.find(i->second);
  if (n == nodes_.end()) return fail(FatError::Corrupt);
  if (!std::holds_alternative<DirNode>(n->second)) return fail(FatError::NotADirectory);
  // The one copy of the directory until it is next interned.
  auto& copy = pending_.emplace(dir, n->second).first->second;
  if (auto f = folds_.find(dir); f != folds_.end()) {
    if (f->second.node == i->second) {
      f->second.node.reset();
    } else {
      folds_.erase(f);
    }
  }
  return &std::get<DirNode>(copy).entries;
}

void FatState::note_insert(const InodeId& dir, const std::string& name) {
  if (auto f = folds_.find(dir); f != folds_.end())
    f->second.by_fold.emplace(fold_name(name), name);
}

void FatState::note_remove(const InodeId& dir, const std::string& name) {
  if (auto f = folds_.find(dir); f != folds_.end())
    f->second.by_fold.erase({fold_name(name), name});
}

void FatState::set_entry(const InodeId& inode, const NodeId& id) {
  // A working copy of the inode's old directory content is superseded.
  pending_.erase(inode);
  folds_.erase(inode);
  inodes_[inode] = id;
  dirty_inodes_.insert(inode);
}

FatResult<void> FatState::insert_entry(InodeId dir, std::string_view name, DirEntry entry) {
  auto entries = writable_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  auto [it, inserted] = (*entries)->insert_or_assign(std::string(name), entry);
  if (inserted) note_insert(dir, it->first);
  dirty_inodes_.insert(dir);
  return {};
}

FatResult<void> FatState::remove_entry(InodeId dir, std::string_view name) {
  auto view = live_dir(dir);
  if (!view) return std::unexpected(view.error());
  if ((*view)->find(name) == (*view)->end()) return fail(FatError::NotFound);
  auto entries = writable_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  auto it = (*entries)->find(name);
  note_remove(dir, it->first);
  (*entries)->erase(it);
  dirty_inodes_.insert(dir);
  return {};
}

FatResult<DirEntries> FatState::dir_entries(InodeId dir) const {
  auto view = live_dir(dir);
  if (!view) return std::unexpected(view.error());
  return **view;
}

// ---- name matching ----------------------------------------------------------

std::optional<std::string> FatState::find_name(const DirEntries& entries,
                                               std::string_view name) const {
  if (!case_insensitive_) {
    auto it = entries.find(name);
    if (it == entries.end()) return std::nullopt;
    return it->first;
  }
  std::string folded = fold_name(name);
  for (const auto& [stored, entry] : entries) {
    if (fold_name(stored) == folded) return stored;
  }
  return std::nullopt;
}

const FatState::Entry* FatState::match(const InodeId& dir, const DirEntries& entries,
                                       std::string_view name) const {
  if (!case_insensitive_) {
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : &*it;
  }
  if (entries.size() < kFoldIndexMin) {
    std::string folded = fold_name(name);
    for (const auto& e : entries) {
      if (fold_name(e.first) == folded) return &e;
    }
    return nullptr;
  }
  const bool pending = pending_.contains(dir);
  std::optional<NodeId> current;
  if (!pending) current = inodes_.at(dir);
  auto f = folds_.find(dir);
  if (f == folds_.end() || f->second.node != current) {
    FoldCache cache;
    cache.node = current;
    for (const auto& e : entries) cache.by_fold.emplace(fold_name(e.first), e.first);
    f = folds_.insert_or_assign(dir, std::move(cache)).first;
  }
  std::pair<std::string, std::string> key{fold_name(name), std::string()};
  auto it = f->second.by_fold.lower_bound(key);
  if (it == f->second.by_fold.end() || it->first != key.first) return nullptr;
  auto e = entries.find(it->second);
  return e == entries.end() ? nullptr : &*e;
}

bool FatState::names_match(std::string_view a, std::string_view b) const {
  if (!case_insensitive_) return a == b;
  return fold_name(a) == fold_name(b);
}

// ---- node access --------------------------------------------------------------

FatResult<const Node*> FatState::node(const NodeId& id) const {
  auto n = nodes_.find(id);
  if (n == nodes_.end()) return fail(FatError::Corrupt);
  return &n->second;
}

FatResult<const FileNode*> FatState::file_node(const NodeId& id) const {
  auto n = nodes_.find(id);
  if (n == nodes_.end()) return fail(FatError::Corrupt);
  const auto* file = std::get_if<FileNode>(&n->second);
  if (!file) return fail(FatError::NotAFile);
  return file;
}

std::optional<NodeId> FatState::node_id_of(const InodeId& inode) const {
  flush_one(inode);
  auto i = inodes_.find(inode);
  if (i == inodes_.end()) return std::nullopt;
  return i->second;
}

// ---- path operations ----------------------------------------------------------

FatResult<InodeId> FatState::walk(InodeId start,
                                  std::span<const std::string_view> components) const {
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
  return std::pair{NodeKind::Dir, std::uint64_t{0}};
}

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

InodeId FatState::new_empty_dir() {
  NodeId empty = intern_node(DirNode{});
  InodeId inode = alloc_inode();
  inodes_[inode] = empty;
  dirty_inodes_.insert(inode);
  return inode;
}

FatResult<InodeId> FatState::create(std::string_view path) {
  auto components = split_path(path);
  if (components.empty()) return fail(FatError::InvalidPath);
  std::string_view name = components.back();
  auto parent = walk(root_, std::span(components).first(components.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  auto entries = live_dir(*parent);
  if (!entries) return std::unexpected(entries.error());
  if (match(*parent, **entries, name)) return fail(FatError::AlreadyExists);
  InodeId inode = new_empty_dir();
  if (auto r = insert_entry(*parent, name, DirEntry{inode, NodeKind::Dir}); !r) {
    return std::unexpected(r.error());
  }
  return inode;
}

FatResult<InodeId> FatState::put_file(std::string_view path, FileNode node) {
  auto components = split_path(path);
  if (components.empty()) return fail(FatError::InvalidPath);
  std::string_view name = components.back();
  auto parent = walk(root_, std::span(components).first(components.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  // Interned before the parent is examined: it stays when the parent fails.
  NodeId id = intern_node(std::move(node));
  auto entries = live_dir(*parent);
  if (!entries) return std::unexpected(entries.error());
  if (const Entry* e = match(*parent, **entries, name)) {
    if (e->second.kind == NodeKind::Dir) return fail(FatError::AlreadyExists);
    InodeId inode = e->second.inode;
    set_entry(inode, id);
    return inode;
  }
  InodeId inode = alloc_inode();
  inodes_[inode] = id;
  dirty_inodes_.insert(inode);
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
  std::string stored = e->first;
  return remove_entry(*parent, stored);
}

FatResult<void> FatState::rename(std::string_view from, std::string_view to, bool replace) {
  auto src = split_path(from);
  auto dst = split_path(to);
  if (src.empty() || dst.empty()) return fail(FatError::InvalidPath);
  if (src == dst) return {};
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
  const std::string src_name = moved->first;
  const DirEntry entry = moved->second;

  auto dst_parent = walk(root_, std::span(dst).first(dst.size() - 1));
  if (!dst_parent) return std::unexpected(dst_parent.error());
  auto dst_entries = live_dir(*dst_parent);
  if (!dst_entries) return std::unexpected(dst_entries.error());
  std::optional<std::string> taken;
  if (const Entry* t = match(*dst_parent, **dst_entries, dst.back())) taken = t->first;

  const bool respell = *src_parent == *dst_parent && taken == src_name;
  if (!respell && taken && !replace) return fail(FatError::AlreadyExists);

  if (auto r = remove_entry(*src_parent, src_name); !r) return r;
  if (taken && !respell && *taken != dst.back()) {
    if (auto r = remove_entry(*dst_parent, *taken); !r) return r;
  }
  return insert_entry(*dst_parent, dst.back(), entry);
}

FatResult<void> FatState::restore_from_trash(std::string_view path, InodeId inode, NodeKind kind) {
  auto components = split_path(path);
  if (components.empty()) return fail(FatError::InvalidPath);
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
    InodeId created = new_empty_dir();
    if (auto r = insert_entry(current, component, DirEntry{created, NodeKind::Dir}); !r) return r;
    current = created;
  }
  auto entries = live_dir(current);
  if (!entries) return std::unexpected(entries.error());
  if (match(current, **entries, components.back())) return fail(FatError::AlreadyExists);
  return insert_entry(current, components.back(), DirEntry{inode, kind});
}

FatResult<void> FatState::set_inode_node(InodeId inode, const NodeId& node) {
  if (!nodes_.contains(node)) return fail(FatError::Corrupt);
  set_entry(inode, node);
  return {};
}

FileIndex FatState::index_from(InodeId root, const InodeTable* table) const {
  if (!table) {
    // File entries are read straight from the table.
    flush_pending();
    table = &inodes_;
  }
  FileIndex index;
  std::vector<std::pair<InodeId, std::string>> stack;
  std::unordered_set<InodeId> visited;
  stack.emplace_back(root, std::string());
  while (!stack.empty()) {
    auto [inode, prefix] = std::move(stack.back());
    stack.pop_back();
    if (!visited.insert(inode).second) continue;
    const Node* n = table_node(*table, inode);
    const auto* dir = n ? std::get_if<DirNode>(n) : nullptr;
    if (!dir) continue;
    for (const auto& [name, entry] : dir->entries) {
      std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (entry.kind == NodeKind::Dir) {
        stack.emplace_back(entry.inode, std::move(path));
        continue;
      }
      if (auto i = table->find(entry.inode); i != table->end()) {
        index.try_emplace(entry.inode, std::move(path), i->second);
      }
    }
  }
  return index;
}

FileIndex FatState::file_index() const { return index_from(root_, nullptr); }

FileIndex FatState::file_index_at(const Snapshot& snapshot) const {
  return index_from(snapshot.root, &snapshot.inodes);
}

FatStats FatState::stats() const {
  FatStats out;
  std::vector<InodeId> stack{root_};
  std::unordered_set<InodeId> visited;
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
    if (inode != root_) out.dirs += 1;
    for (const auto& [name, entry] : std::get<DirNode>(*n).entries) stack.push_back(entry.inode);
  }
  return out;
}

std::uint64_t FatState::stats_under(InodeId inode) const {
  std::uint64_t bytes = 0;
  std::vector<InodeId> stack{inode};
  std::unordered_set<InodeId> visited;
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

// ---- deltas, snapshots, garbage collection --------------------------------------

FatDelta FatState::take_delta() {
  flush_pending();
  FatDelta delta;
  std::unordered_set<NodeId> nodes = std::move(dirty_nodes_);
  dirty_nodes_.clear();
  delta.nodes.reserve(nodes.size());
  for (const NodeId& id : nodes) {
    if (auto n = nodes_.find(id); n != nodes_.end()) delta.nodes.emplace_back(id, n->second);
  }
  std::unordered_set<InodeId> inodes = std::move(dirty_inodes_);
  dirty_inodes_.clear();
  delta.inodes.reserve(inodes.size());
  for (const InodeId& inode : inodes) {
    if (auto i = inodes_.find(inode); i != inodes_.end())
      delta.inodes.emplace_back(inode, i->second);
  }
  delta.root = root_;
  delta.next_inode = next_inode_;
  return delta;
}

void FatState::apply_delta(const FatDelta& delta) {
  // Working copies first, so that the delta's mappings win over them.
  flush_pending();
  for (const auto& [id, node] : delta.nodes) nodes_.insert_or_assign(id, node);
  for (const auto& [inode, id] : delta.inodes) inodes_[inode] = id;
  root_ = delta.root;
  next_inode_ = delta.next_inode;
  folds_.clear();
}

void FatState::clear_dirty() {
  flush_pending();
  dirty_nodes_.clear();
  dirty_inodes_.clear();
}

Snapshot FatState::tree_hash() const {
  flush_pending();
  std::vector<const InodeTable::value_type*> pairs;
  pairs.reserve(inodes_.size());
  for (const auto& pair : inodes_) pairs.push_back(&pair);
  std::sort(pairs.begin(), pairs.end(), [](const auto* a, const auto* b) {
    return std::memcmp(a->first.data(), b->first.data(), 16) < 0;
  });
  Blake3Hasher hasher;
  hasher.update(root_.view());
  for (const auto* pair : pairs) {
    hasher.update(pair->first.view());
    hasher.update(pair->second.view());
  }
  return Snapshot{SnapshotId(hasher.finalize()), root_, inodes_};
}

void FatState::restore_snapshot(const Snapshot& snapshot) {
  flush_pending();
  root_ = snapshot.root;
  inodes_ = snapshot.inodes;
  folds_.clear();
}

void FatState::collect_chunks(InodeId start, const InodeTable* table, ChunkSet& out) const {
  std::vector<InodeId> stack{start};
  std::unordered_set<InodeId> visited;
  while (!stack.empty()) {
    InodeId inode = stack.back();
    stack.pop_back();
    if (!visited.insert(inode).second) continue;
    const Node* n = table ? table_node(*table, inode) : live_node(inode);
    if (!n) continue;
    if (const auto* file = std::get_if<FileNode>(n)) {
      for (const ChunkRef& c : file->chunks) out.insert(c.id);
      continue;
    }
    for (const auto& [name, entry] : std::get<DirNode>(*n).entries) stack.push_back(entry.inode);
  }
}

ChunkSet FatState::live_chunks() const {
  ChunkSet out;
  collect_chunks(root_, nullptr, out);
  return out;
}

ChunkSet FatState::chunks_from_inode(InodeId inode) const {
  ChunkSet out;
  collect_chunks(inode, nullptr, out);
  return out;
}

ChunkSet FatState::snapshot_chunks(const Snapshot& snapshot) const {
  ChunkSet out;
  collect_chunks(snapshot.root, &snapshot.inodes, out);
  return out;
}

ChunkSet FatState::node_chunks(const NodeId& id) const {
  ChunkSet out;
  auto n = nodes_.find(id);
  if (n == nodes_.end()) return out;
  if (const auto* file = std::get_if<FileNode>(&n->second)) {
    for (const ChunkRef& c : file->chunks) out.insert(c.id);
  }
  return out;
}

std::uint64_t FatState::sweep(std::span<const InodeId> kept_inodes,
                              std::span<const Snapshot> snapshots,
                              std::span<const NodeId> kept_nodes) {
  flush_pending();
  std::unordered_set<InodeId> live;
  std::vector<InodeId> stack(kept_inodes.begin(), kept_inodes.end());
  stack.push_back(root_);
  while (!stack.empty()) {
    InodeId inode = stack.back();
    stack.pop_back();
    if (!live.insert(inode).second) continue;
    const Node* n = table_node(inodes_, inode);
    if (!n) continue;
    if (const auto* dir = std::get_if<DirNode>(n)) {
      for (const auto& [name, entry] : dir->entries) stack.push_back(entry.inode);
    }
  }

  std::unordered_set<NodeId> kept(kept_nodes.begin(), kept_nodes.end());
  for (const InodeId& inode : live) {
    if (auto i = inodes_.find(inode); i != inodes_.end()) kept.insert(i->second);
  }
  for (const Snapshot& snapshot : snapshots) {
    std::unordered_set<InodeId> seen;
    stack.assign(1, snapshot.root);
    while (!stack.empty()) {
      InodeId inode = stack.back();
      stack.pop_back();
      if (!seen.insert(inode).second) continue;
      auto i = snapshot.inodes.find(inode);
      if (i == snapshot.inodes.end()) continue;
      // Kept even when the node is already missing.
      kept.insert(i->second);
      auto n = nodes_.find(i->second);
      if (n == nodes_.end()) continue;
      if (const auto* dir = std::get_if<DirNode>(&n->second)) {
        for (const auto& [name, entry] : dir->entries) stack.push_back(entry.inode);
      }
    }
  }

  std::erase_if(inodes_, [&](const auto& pair) { return !live.contains(pair.first); });
  const std::size_t before = nodes_.size();
  std::erase_if(nodes_, [&](const auto& pair) { return !kept.contains(pair.first); });
  folds_.clear();
  return before - nodes_.size();
}

}  // namespace velmora
