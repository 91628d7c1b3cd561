/*
 * Keeps the file table in two maps, inode to node id and node id to content, and edits directories
 * in working copies held in pending_. An edit goes through writable_dir, which makes the copy,
 * then updates any fold index, the dirty inodes and the change epoch; flush_one later hashes the
 * copy, stores it and re-points the inode. Readers that need ids or whole tables flush first,
 * while live_node reads a working copy directly. Case-insensitive lookups compare fold_name
 * results, through an index for larger directories.
 */
#include "fat/fat.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crypto/hash.hpp"

namespace velmora {

namespace {

// Directories smaller than this are matched case-insensitively by a scan;
// larger ones keep an index so that a lookup stays logarithmic.
constexpr std::size_t kFoldIndexMin = 32;

// Most significant byte first: counter 1 becomes fifteen zero bytes and then 1, so ids compared
// byte by byte follow the order of allocation.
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
    // Moves i past what it read even when the sequence is ill-formed (cp below 0), so start to i
    // is the text to copy unchanged and the loop always advances.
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
    // The result can be longer than the input: U+0130 becomes i followed by U+0307. Because the
    // character is passed alone, a capital sigma gives the ordinary small sigma even at the end of
    // a word.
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
  // The counter holds the last number given out, so alloc_inode hands out 2 next.
  next_inode_ = 1;
  root_ = inode_from_counter(1);
  inodes_[root_] = empty;
  dirty_inodes_.insert(root_);
}

// dirty_nodes_ holds pointers into the other table's nodes_, so each is looked up again by id in
// this copy. change_epoch_ is not copied and starts a fresh range, so the two tables can diverge
// without sharing a value.
FatState::FatState(const FatState& other)
    : nodes_(other.nodes_),
      inodes_(other.inodes_),
      root_(other.root_),
      next_inode_(other.next_inode_),
      dirty_inodes_(other.dirty_inodes_),
      case_insensitive_(other.case_insensitive_),
      pending_(other.pending_),
      folds_(other.folds_) {
  dirty_nodes_.reserve(other.dirty_nodes_.size());
  for (const auto* element : other.dirty_nodes_)
    dirty_nodes_.push_back(&*nodes_.find(element->first));
}

std::uint64_t next_change_epoch() {
  // Each table starts a range of its own (2^32 changes wide): a plain
  // increment per change then never meets another table's values.
  static std::atomic<std::uint64_t> counter{0};
  // The first call returns 2^32 and the second 2^33. Relaxed order is enough, since the values
  // only have to be distinct.
  return (counter.fetch_add(1, std::memory_order_relaxed) + 1) << 32;
}

void FatState::changed() { ++change_epoch_; }

FatState& FatState::operator=(const FatState& other) {
  // The copy is finished before this table is touched, and moving it in hands over the map
  // elements themselves, so the pointers in dirty_nodes_ stay valid.
  if (this != &other) *this = FatState(other);
  return *this;
}

FatState FatState::from_persisted(NodeTable nodes, InodeTable inodes, InodeId root,
                                  unsigned __int128 next_inode) {
  FatState t;
  t.nodes_ = std::move(nodes);
  t.inodes_ = std::move(inodes);
  t.root_ = root;
  t.next_inode_ = next_inode;
  // The constructor marked its own root as dirty, with a pointer into the node table just
  // replaced; this drops it before it can be read.
  t.reset_transient();
  return t;
}

FatState FatState::from_persisted(FatState persisted) {
  // Must come first, as reset_transient would throw away the content of directories not yet
  // interned.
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

std::unordered_set<NodeId> FatState::dirty_nodes() const {
  flush_pending();
  std::unordered_set<NodeId> out;
  for (const auto* element : dirty_nodes_) out.insert(element->first);
  return out;
}

void FatState::set_case_insensitive(bool on) {
  case_insensitive_ = on;
  if (!on) folds_.clear();
}

// ---- interning and pending directories ---------------------------------------

namespace {

// Node ids are uniform digests, so every rehash of a large node table walks
// its elements in random memory order; growing four-fold instead of two-fold
// halves that work.
void grow_ahead(NodeTable& nodes) {
  // Checked before the insert that would make the map rehash itself. With 99 nodes at the limit,
  // room is made for 400.
  if (nodes.size() + 1 > nodes.bucket_count() * nodes.max_load_factor()) {
    nodes.reserve(4 * (nodes.size() + 1));
  }
}

}  // namespace

NodeId FatState::intern_node(Node node) {
  NodeId id = node_id(node);
  grow_ahead(nodes_);
  auto [it, inserted] = nodes_.try_emplace(id, std::move(node));
  if (inserted) dirty_nodes_.push_back(&*it);
  return id;
}

InodeId FatState::alloc_inode() { return inode_from_counter(++next_inode_); }

void FatState::flush_one(const InodeId& inode) const {
  auto p = pending_.find(inode);
  if (p == pending_.end()) return;
  NodeId id = node_id(p->second);
  auto [it, inserted] = nodes_.try_emplace(id, std::move(p->second));
  if (inserted) dirty_nodes_.push_back(&*it);
  inodes_[inode] = id;
  // The index matches the content just stored, so it is given the new id and survives the flush.
  if (auto f = folds_.find(inode); f != folds_.end()) f->second.node = id;
  // Erased last: flush_pending passes this element's own key as inode, and the reference dies with
  // it.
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
  changed();
  // The one copy of the directory until it is next interned.
  auto& copy = pending_.emplace(dir, n->second).first->second;
  // An index built from the node being copied still fits: its node is cleared, the mark of a
  // pending directory, and note_insert and note_remove keep it in step. One built from another
  // node is stale and goes.
  if (auto f = folds_.find(dir); f != folds_.end()) {
    if (f->second.node == i->second) {
      f->second.node.reset();
    } else {
      folds_.erase(f);
    }
  }
  return &std::get<DirNode>(copy).entries;
}

namespace {

// Keeps first the smallest name and rest sorted. With Readme stored, adding README (the same when
// folded) moves Readme to the front of rest, since E sorts before e. The name must not be in the
// list yet, or it would be stored twice.
template <class Index>
void fold_add(Index& index, std::string folded, const std::string& name) {
  auto [it, inserted] = index.try_emplace(std::move(folded));
  auto& names = it->second;
  if (inserted) {
    names.first = name;
  } else if (name < names.first) {
    names.rest.insert(names.rest.begin(), std::exchange(names.first, name));
  } else {
    names.rest.insert(std::lower_bound(names.rest.begin(), names.rest.end(), name), name);
  }
}

}  // namespace

void FatState::note_insert(const InodeId& dir, const std::string& name) {
  if (auto f = folds_.find(dir); f != folds_.end())
    fold_add(f->second.by_fold, fold_name(name), name);
}

void FatState::note_remove(const InodeId& dir, const std::string& name) {
  auto f = folds_.find(dir);
  if (f == folds_.end()) return;
  auto it = f->second.by_fold.find(fold_name(name));
  if (it == f->second.by_fold.end()) return;
  auto& names = it->second;
  // rest is sorted, so its front is the next smallest: removing README from README and Readme
  // makes Readme the first. A folded form left without names is erased.
  if (names.first != name) {
    std::erase(names.rest, name);
  } else if (names.rest.empty()) {
    f->second.by_fold.erase(it);
  } else {
    names.first = std::move(names.rest.front());
    names.rest.erase(names.rest.begin());
  }
}

void FatState::set_entry(const InodeId& inode, const NodeId& id) {
  // A working copy of the inode's old directory content is superseded.
  pending_.erase(inode);
  folds_.erase(inode);
  inodes_[inode] = id;
  dirty_inodes_.insert(inode);
  changed();
}

FatResult<void> FatState::insert_entry(InodeId dir, std::string_view name, DirEntry entry) {
  auto entries = writable_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  auto [it, inserted] = (*entries)->insert_or_assign(std::string(name), entry);
  if (inserted) note_insert(dir, it->first);
  dirty_inodes_.insert(dir);
  changed();
  return {};
}

FatResult<void> FatState::remove_entry(InodeId dir, std::string_view name) {
  auto view = live_dir(dir);
  if (!view) return std::unexpected(view.error());
  // Looked up in the read-only view first, so that a missing name neither makes a working copy nor
  // moves the epoch.
  if ((*view)->find(name) == (*view)->end()) return fail(FatError::NotFound);
  auto entries = writable_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  // Searched again because writable_dir may have made a copy, in which an iterator from the view
  // has no meaning.
  auto it = (*entries)->find(name);
  // Before the erase, which destroys the string that it->first refers to.
  note_remove(dir, it->first);
  (*entries)->erase(it);
  dirty_inodes_.insert(dir);
  changed();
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

// entries must be the current content of dir, since an index stored under dir is taken to describe
// them; the result points into entries.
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
  // For a pending directory current is empty and matches an index whose node was cleared;
  // otherwise the ids must be equal, so an index of earlier content is rebuilt.
  if (f == folds_.end() || f->second.node != current) {
    FoldCache cache;
    cache.node = current;
    // In name order, so that every list comes out sorted.
    for (const auto& e : entries) fold_add(cache.by_fold, fold_name(e.first), e.first);
    f = folds_.insert_or_assign(dir, std::move(cache)).first;
  }
  auto it = f->second.by_fold.find(fold_name(name));
  if (it == f->second.by_fold.end()) return nullptr;
  auto e = entries.find(it->second.first);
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
  // Interns this one directory if it is pending, so the id covers its latest changes; the others
  // stay pending.
  flush_one(inode);
  auto i = inodes_.find(inode);
  if (i == inodes_.end()) return std::nullopt;
  return i->second;
}

}  // namespace velmora
