// Path operations of the file-system layer over the engine's table, the
// listing of the files under a path, and the on-disk cache queries.

#include "core/engine/engine.hpp"

namespace velmora {

// The result carries the spelling stored in the table, which can differ in letter case from the
// one asked for.
CoreResult<std::string> Engine::lookup(std::string_view path) const {
  auto spelt = fat.resolve_entry(path);
  if (!spelt) return std::unexpected(CoreError(spelt.error()));
  return std::move(*spelt);
}

CoreResult<std::pair<NodeKind, const Node*>> Engine::stat(std::string_view path,
                                                          std::uint64_t* index) const {
  // One walk of the path: every getattr of the drive comes here.
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  const Node* node = fat.current_node(*inode);
  // An inode that resolves but has no current node means the table contradicts itself, so it is
  // reported as corruption and not as a missing path.
  if (!node) return std::unexpected(CoreError(FatError(FatError::Corrupt)));
  const NodeKind kind = std::holds_alternative<FileNode>(*node) ? NodeKind::File : NodeKind::Dir;
  // Callers that don't need the number pass null; on an error nothing is written through the
  // pointer.
  if (index != nullptr) *index = index_of(*inode);
  return std::pair<NodeKind, const Node*>{kind, node};
}

CoreResult<std::uint64_t> Engine::file_index(std::string_view path) const {
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  return index_of(*inode);
}

CoreResult<void> Engine::mkdir(std::string_view path) {
  auto made = fat.create(path);
  if (!made) return std::unexpected(CoreError(made.error()));
  return {};
}

CoreResult<std::vector<std::pair<std::string, NodeKind>>> Engine::list_dir(
    std::string_view path) const {
  auto listed = fat.list_dir(path);
  if (!listed) return std::unexpected(CoreError(listed.error()));
  return std::move(*listed);
}

CoreResult<void> Engine::rename(std::string_view from, std::string_view to, bool replace) {
  // The snapshot must come first: after the move, from no longer leads to the moved inode and to
  // no longer leads to the one it replaced.
  const RenameVersions before = versions_before_rename(from, to);
  // Returning here skips the second half of the bookkeeping, so a failed rename leaves version
  // lists and trash as they were.
  if (auto moved = fat.rename(from, to, replace); !moved)
    return std::unexpected(CoreError(moved.error()));
  versions_after_rename(from, to, before);
  return {};
}

std::vector<std::string> Engine::subtree_paths(std::string_view path) const {
  // The index keeps its paths without a leading slash, so slashes are trimmed at both ends before
  // comparing. A path of slashes alone becomes empty and selects every file.
  std::string_view prefix = path;
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::vector<std::string> out;
  for (const auto& [inode, entry] : fat.file_index()) {
    const std::string& p = entry.first;
    // The character after the prefix must be a slash: docs takes docs/x but not docs2/z, whose
    // fifth character is 2. Equality covers a path that names a file itself.
    if (prefix.empty() || p == prefix ||
        (p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '/'))
      out.push_back(p);
  }
  return out;
}

std::optional<L2Stats> Engine::l2_stats() const {
  if (!l2) return std::nullopt;
  return l2->stats();
}

void Engine::clear_l2() const {
  if (l2) l2->clear();
}

}  // namespace velmora
