/*
 * Opens a cloud disk by name for the length of one command and runs a cache or pinning action on
 * it. The sign-in lock is held while the disk is opened and released before the action, so slow
 * pinning does not block the session. Pin results pass through pin_answer, which turns a failure
 * or a list of files left out into error text.
 */
#include "shells/desktop/commands/disks/disk_cache.hpp"

#include "core/catalog/lifecycle.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Files named in the cache-full text; the rest are counted.
constexpr std::size_t kNamedFiles = 5;

// A pin answers its first failure, or the files the cache could not keep.
CmdResult pin_answer(const CoreResult<std::vector<std::string>>& pinned, Json success) {
  if (!pinned) return fail(pinned.error().display());
  if (!pinned->empty()) return fail(cache_full_text(*pinned));
  return success;
}

}  // namespace

// Names up to kNamedFiles files and counts the rest: for 7 files the text lists the first five and
// ends with "e altri 2". Expects a list that is not empty, as pin_answer ensures.
std::string cache_full_text(const std::vector<std::string>& files) {
  std::string out = "Cache offline piena: " + std::to_string(files.size()) +
                    (files.size() == 1 ? " file non è stato reso" : " file non sono stati resi") +
                    " disponibile offline, perché lo spazio della cache è occupato da file già offline e da "
                    "modifiche in attesa di caricamento: ";
  for (std::size_t i = 0; i < files.size() && i < kNamedFiles; ++i) out += (i ? ", " : "") + files[i];
  if (files.size() > kNamedFiles) out += " e altri " + std::to_string(files.size() - kNamedFiles);
  out += ".";
  return out;
}

Result<Engine, std::string> open_cloud_disk(ShellState& state, const std::string& name) {
  std::lock_guard lock(state.session_mutex);
  // The returned Core belongs to the session, so it is looked up and used under the lock taken
  // above.
  auto core = space_session(state, "cloud");
  if (!core) return std::unexpected(core.error());
  auto opened = open_disk(**core, name);
  if (!opened) {
    // Only the create commands create disks.
    if (opened.error().kind() == CoreError::DiskNotFound) return fail(kDiskNotFound);
    return fail(opened.error().display());
  }
  return std::move(*opened);
}

CmdResult cache_stats(ShellState& state, const std::string& name) {
  auto engine = open_cloud_disk(state, name);
  if (!engine) return std::unexpected(engine.error());
  const auto stats = engine->l2_stats();
  // A disk without cache figures answers null, which is not an error for the page.
  if (!stats) return Json(nullptr);
  Json j = Json::object();
  j["entries"] = stats->entries;
  j["bytes"] = stats->bytes;
  j["pinned_bytes"] = stats->pinned_bytes;
  j["cap"] = stats->capacity;
  return j;
}

CmdResult clear_cache(ShellState& state, const std::string& name) {
  auto engine = open_cloud_disk(state, name);
  if (!engine) return std::unexpected(engine.error());
  engine->clear_l2();
  return Json(nullptr);
}

CmdResult pin_offline(ShellState& state, const std::string& name, const std::string& path) {
  auto engine = open_cloud_disk(state, name);
  if (!engine) return std::unexpected(engine.error());
  return pin_answer(engine->pin_files({path}), Json(nullptr));
}

CmdResult unpin_offline(ShellState& state, const std::string& name, const std::string& path) {
  auto engine = open_cloud_disk(state, name);
  if (!engine) return std::unexpected(engine.error());
  if (auto done = engine->unpin_path(path); !done) return fail(done.error().display());
  return Json(nullptr);
}

CmdResult set_offline(ShellState& state, const std::string& name, const std::string& path, bool pinned) {
  auto engine = open_cloud_disk(state, name);
  if (!engine) return std::unexpected(engine.error());
  // Missing cache figures mean the disk is not in Cached mode. The test comes before both
  // branches, so unpinning is refused as well.
  if (!engine->l2_stats()) return fail(kNotCachedText);
  if (!pinned) {
    auto count = engine->unpin_subtree(path);
    if (!count) return fail(count.error().display());
    // Unpinning answers how many files it released.
    return Json(*count);
  }
  const std::vector<std::string> files = engine->subtree_paths(path);
  // The count is that of the files under the path and goes out only when all of them were kept; a
  // path with no files answers 0.
  return pin_answer(engine->pin_files(files), Json(files.size()));
}

CmdResult pin_disk(ShellState& state, const std::string& name) {
  auto engine = open_cloud_disk(state, name);
  if (!engine) return std::unexpected(engine.error());
  // The empty path covers the whole disk.
  return pin_answer(engine->pin_files(engine->subtree_paths("")), Json(nullptr));
}

}  // namespace velmora::commands
