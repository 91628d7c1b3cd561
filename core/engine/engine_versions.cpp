// Live file versions of an opened disk: per inode, the nodes a file held,
// newest last. A version costs only its node, which the table keeps while
// the version is listed.

#include <algorithm>

#include "core/engine/engine.hpp"
#include "core/engine/thinning.hpp"

namespace velmora {

namespace {

// Exactly 64 hexadecimal digits of either case.
std::optional<NodeId> parse_node_hex(std::string_view text) {
  // 64 digits make the 32 bytes of a node id. Checking the length first turns away shorter or
  // longer text before it is decoded.
  if (text.size() != 64) return std::nullopt;
  Bytes raw;
  if (!from_hex(text, raw)) return std::nullopt;
  return NodeId::from(raw);
}

// Folds only A to Z, so /A.TXT equals /a.txt, while other bytes, such as those of accented letters
// in UTF-8, must match exactly. Texts of different length are unequal.
bool same_ascii_fold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Lists are ordered oldest first, so the excess is cut from the front: with a limit of 100, a list
// of 139 loses its first 39.
void keep_newest(std::vector<FileVersion>& list) {
  if (list.size() > kMaxFileVersions)
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxFileVersions));
}

}  // namespace

// Appends a version, creating the inode's list if needed. It doesn't ask for a full save; callers
// that need the change stored set full_save_needed themselves.
void Engine::push_file_version(const InodeId& inode, const NodeId& node, std::uint64_t at) {
  std::vector<FileVersion>& list = inode_versions[inode];
  // Only the last entry is compared, so contents 1, 2, 1 give three entries, while 1, 1 gives one
  // that keeps its first time.
  if (!list.empty() && list.back().node == node) return;
  list.push_back(FileVersion{node, at});
  keep_newest(list);
  holders_changed();
}

bool Engine::has_file_version(const InodeId& inode, const NodeId& node) const {
  const auto it = inode_versions.find(inode);
  if (it == inode_versions.end()) return false;
  return std::ranges::any_of(it->second, [&](const FileVersion& v) { return v.node == node; });
}

// Walks the lists of all inodes, so the cost grows with the total number of versions kept.
bool Engine::is_version_node(const NodeId& node) const {
  for (const auto& [inode, list] : inode_versions) {
    for (const FileVersion& v : list) {
      if (v.node == node) return true;
    }
  }
  return false;
}

// Returns nothing for malformed text, for a node that no list holds, and for a listed node that
// isn't a readable file.
std::optional<std::uint64_t> Engine::version_node_size(std::string_view node_hex) const {
  const std::optional<NodeId> node = parse_node_hex(node_hex);
  if (!node || !is_version_node(*node)) return std::nullopt;
  auto file = fat.file_node(*node);
  if (!file) return std::nullopt;
  return (*file)->size;
}

CoreResult<std::vector<FileVersionInfo>> Engine::file_versions(std::string_view path) const {
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  std::vector<FileVersionInfo> out;
  const auto it = inode_versions.find(*inode);
  if (it == inode_versions.end()) return out;
  // The list is stored oldest first and read backwards, so callers get the newest version first.
  for (auto v = it->second.rbegin(); v != it->second.rend(); ++v) {
    auto file = fat.file_node(v->node);
    // Entries that can't be shown are skipped but stay in the list, so the result may be shorter
    // than the stored list.
    if (!file || (*file)->size == 0) continue;
    out.push_back(FileVersionInfo{to_hex(v->node.view()), v->at, (*file)->size});
  }
  return out;
}

CoreResult<void> Engine::record_version(std::string_view path, std::uint64_t at) {
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  const std::optional<NodeId> node = fat.node_id_of(*inode);
  if (!node) return {};
  auto file = fat.file_node(*node);
  // Folders, vanished nodes and empty contents are never recorded.
  if (!file || (*file)->size == 0) return {};
  // push_file_version would drop the repeat too, but returning here also keeps unchanged content
  // from asking for a full save.
  const auto it = inode_versions.find(*inode);
  if (it != inode_versions.end() && !it->second.empty() && it->second.back().node == *node)
    return {};
  push_file_version(*inode, *node, at);
  // Version lists travel only in full saves.
  full_save_needed = true;
  return {};
}

CoreResult<void> Engine::restore_version(std::string_view path, std::string_view version,
                                         std::uint64_t at) {
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  const std::optional<NodeId> node = parse_node_hex(version);
  // Only the file's own versions: a node of another file is refused.
  if (!node || !has_file_version(*inode, *node))
    return std::unexpected(CoreError(CoreError::VersionNotFound));
  // The file is switched before the list is touched, so a refusal by the table leaves the versions
  // as they were.
  if (auto set = fat.set_inode_node(*inode, *node); !set)
    return std::unexpected(CoreError(set.error()));
  // The restored node becomes the newest entry and its earlier one stays: restoring the first of
  // two versions gives first, second, first. If it is already the newest, nothing is added, but
  // the save below still runs.
  push_file_version(*inode, *node, at);
  full_save_needed = true;
  return commit();
}

// Called for a path its inode is leaving, so that a file later renamed onto that path can take
// over the versions. An inode without versions has nothing to hand on and isn't remembered.
void Engine::remember_versioned_path(std::string_view path, const InodeId& inode) {
  const auto it = inode_versions.find(inode);
  if (it == inode_versions.end() || it->second.empty()) return;
  version_paths.insert_or_assign(std::string(path), inode);
}

// First half of a rename's bookkeeping. It notes the inode that moves and the one whose versions
// the target path should inherit; either may be absent.
Engine::RenameVersions Engine::versions_before_rename(std::string_view from, std::string_view to) {
  // Emptying the map bounds its size. It happens before the lookup below and whether or not the
  // rename then succeeds; the version lists themselves stay, only the links from left paths are
  // lost.
  if (version_paths.size() > kMaxVersionPaths) version_paths.clear();
  RenameVersions out;
  if (auto moved = fat.resolve(from)) out.moved = *moved;
  // A live file at the target takes precedence; the remembered inode counts only when the path is
  // vacant.
  if (auto target = fat.resolve(to)) {
    out.replaced = *target;
  } else if (auto left = version_paths.find(std::string(to)); left != version_paths.end()) {
    out.replaced = left->second;
  }
  return out;
}

// Second half, to be called only after the rename succeeded, with the snapshot taken before it.
void Engine::versions_after_rename(std::string_view from, std::string_view to,
                                   const RenameVersions& before) {
  const auto has_versions = [&](const InodeId& inode) {
    const auto it = inode_versions.find(inode);
    return it != inode_versions.end() && !it->second.empty();
  };
  // Lists are keyed by inode, so the moved file keeps its versions without any copying. Only the
  // path it left needs noting, or clearing if the file has no versions, so that an older link
  // there can't pass on another file's history.
  if (before.moved) {
    if (has_versions(*before.moved)) {
      version_paths.insert_or_assign(std::string(from), *before.moved);
    } else {
      version_paths.erase(std::string(from));
    }
  }

  if (before.replaced && has_versions(*before.replaced)) {
    auto now_at = fat.resolve(to);
    // If the path still leads to the same inode there is nothing to hand over, and merging would
    // append the list to itself.
    if (now_at && *now_at != *before.replaced) {
      const InodeId successor = *now_at;
      // A copy: the replaced inode keeps its own list, which matters when that file was only moved
      // aside and is still live under another name.
      std::vector<FileVersion> merged = inode_versions[*before.replaced];
      if (auto own = inode_versions.find(successor); own != inode_versions.end()) {
        // The replaced file's versions go first and the successor's after them, which keeps the
        // newest last.
        merged.insert(merged.end(), own->second.begin(), own->second.end());
      }
      // The two lists may meet on the same content.
      merged.erase(
          std::unique(merged.begin(), merged.end(),
                      [](const FileVersion& a, const FileVersion& b) { return a.node == b.node; }),
          merged.end());
      // Trimmed after the repeats are gone, so that a repeat doesn't cost an older version its
      // place.
      keep_newest(merged);
      inode_versions.insert_or_assign(successor, std::move(merged));
      full_save_needed = true;
      const InodeId gone = *before.replaced;
      // The old file's history now lives on at this path, so its trash entries from here are
      // dropped. Entries of the same inode trashed from another path stay.
      std::erase_if(trash, [&](const TrashEntry& t) {
        return t.inode == gone && same_ascii_fold(t.original_path, to);
      });
    }
  }
  // The path is occupied again, so its link is dropped even if no versions were handed over.
  version_paths.erase(std::string(to));
}

// Takes a version by its hex name alone, without a path: it is enough that some inode lists the
// node. read_version is stricter and wants it in the given file's own list.
CoreResult<Bytes> Engine::read_version_range(std::string_view version, std::uint64_t offset,
                                             std::uint64_t length) const {
  const std::optional<NodeId> node = parse_node_hex(version);
  if (!node || !is_version_node(*node))
    return std::unexpected(CoreError(CoreError::VersionNotFound));
  auto file = fat.file_node(*node);
  if (!file) return std::unexpected(CoreError(file.error()));
  const FileNode copy = **file;
  return read_range(copy, offset, length);
}

// Applies the same admission checks as read_version_range, but returns the plan for the range and
// not its bytes.
CoreResult<ReadPlan> Engine::plan_version_read(std::string_view version, std::uint64_t offset,
                                               std::uint64_t length) const {
  const std::optional<NodeId> node = parse_node_hex(version);
  if (!node || !is_version_node(*node))
    return std::unexpected(CoreError(CoreError::VersionNotFound));
  auto file = fat.file_node(*node);
  if (!file) return std::unexpected(CoreError(file.error()));
  return plan_read(**file, offset, length);
}

CoreResult<Bytes> Engine::read_version(std::string_view path, std::string_view version) const {
  auto inode = fat.resolve(path);
  if (!inode) return std::unexpected(CoreError(inode.error()));
  const std::optional<NodeId> node = parse_node_hex(version);
  // Only the file's own versions: a node of another file is refused.
  if (!node || !has_file_version(*inode, *node))
    return std::unexpected(CoreError(CoreError::VersionNotFound));
  auto file = fat.file_node(*node);
  if (!file) return std::unexpected(CoreError(file.error()));
  const FileNode copy = **file;
  return read_filenode(copy);
}

}  // namespace velmora
