/*
 * Lists, restores, deletes and cleans up trash entries by opening a closed disk's engine, running
 * one step on it and committing the result. Each command first refuses a disk that is open or
 * being mounted, then with_closed_disk takes the sign-in lock, finds the data space and loads the
 * disk. A step tells through its `save` flag whether there is something to store. Ids travel
 * through JSON as decimal text, and what trash_id_text writes parse_trash_id reads back as the
 * same number.
 */
#include "shells/desktop/commands/history/file_trash.hpp"

#include <algorithm>
#include <map>

#include "core/catalog/lifecycle.hpp"
#include "core/engine/rumore.hpp"
#include "shells/desktop/commands/history/history_common.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The course every trash command shares: the disk must be closed, then it is
// opened under the sign-in lock, changed by `step` and, when `save`, stored.
// The open-disks lock is held only for the check; the collection and the
// save run under the sign-in lock alone.
CmdResult with_closed_disk(ShellState& state, const std::string& name, const std::string& space,
                           const std::function<CmdResult(Engine&, bool& save)>& step) {
  std::lock_guard lock(state.session_mutex);
  auto core = history_space(state, space);
  if (!core) return fail(core.error());
  auto engine = open_disk(**core, name);
  if (!engine) return fail(engine.error().display());
  // Saving is the default; a step that only reads must clear the flag itself.
  bool save = true;
  CmdResult result = step(*engine, save);
  // A failed step returns before the commit, so whatever it changed in the opened engine is not
  // stored.
  if (!result || !save) return result;
  if (auto saved = engine->commit(); !saved) return fail(saved.error().display());
  return result;
}

// The id is read before any lock is taken; a closed-disk check still answers
// first, so an open disk answers the same whatever the id.
Result<unsigned __int128, std::string> checked_id(ShellState& state, const std::string& name,
                                                         const std::string& space, const std::string& id) {
  const std::optional<unsigned __int128> parsed = parse_trash_id(id);
  if (auto closed = ensure_unmounted_for_trash(state, space, name); !closed)
    return std::unexpected(closed.error());
  // The malformed id is reported only here, after the open-disk check, although it was parsed
  // first.
  if (!parsed) return std::unexpected(std::string(kBadTrashId));
  return *parsed;
}

}  // namespace

std::optional<unsigned __int128> parse_trash_id(std::string_view text) {
  // The largest 128-bit value has 39 digits, so longer text is refused at once, even when it only
  // has leading zeros.
  if (text.empty() || text.size() > 39) return std::nullopt;
  unsigned __int128 v = 0;
  const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before multiplying. For 2^128, whose last digit is 6, (max - 6) / 10 ends
    // in 144 while v ends in 145, so it is refused; with a last digit of 5 both are equal and the
    // maximum passes.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string trash_id_text(unsigned __int128 id) {
  // The loop below writes nothing for zero, so it needs its own answer.
  if (id == 0) return "0";
  std::string out;
  while (id > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(id % 10)));
    id /= 10;
  }
  // The digits were produced from the lowest up: 42 gives "24" before the turn.
  std::reverse(out.begin(), out.end());
  return out;
}

CmdResult trash_list(ShellState& state, const std::string& name, const std::string& space) {
  if (auto closed = ensure_unmounted_for_trash(state, space, name); !closed) return fail(closed.error());
  return with_closed_disk(state, name, space, [](Engine& e, bool& save) -> CmdResult {
    // Listing changes nothing, so the commit is skipped.
    save = false;
    std::vector<TrashEntry> entries = e.trash_entries();
    // Newest first; the stable sort leaves entries with equal times in the engine's order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TrashEntry& a, const TrashEntry& b) { return a.deleted_at > b.deleted_at; });
    Json out = Json::array();
    for (const TrashEntry& t : entries) {
      Json j = Json::object();
      j["id"] = trash_id_text(t.id);
      j["original_path"] = t.original_path;
      j["kind"] = t.kind == NodeKind::Dir ? "dir" : "file";
      j["deleted_at"] = t.deleted_at;
      j["size"] = e.trash_entry_size(t.id);
      out.push_back(std::move(j));
    }
    return out;
  });
}

CmdResult trash_restore(ShellState& state, const std::string& name, const std::string& space,
                        const std::string& id, bool replace) {
  auto parsed = checked_id(state, name, space, id);
  if (!parsed) return fail(parsed.error());
  return with_closed_disk(state, name, space, [&](Engine& e, bool&) -> CmdResult {
    auto restored = e.trash_restore(*parsed, replace);
    if (!restored) return fail(restored.error().display());
    // The answer is the value the engine returns for the restored entry: the path it now has,
    // which can differ from the original when that one is taken.
    return Json(*restored);
  });
}

CmdResult trash_delete(ShellState& state, const std::string& name, const std::string& space,
                       const std::string& id) {
  auto parsed = checked_id(state, name, space, id);
  if (!parsed) return fail(parsed.error());
  return with_closed_disk(state, name, space, [&](Engine& e, bool&) -> CmdResult {
    auto stats = e.trash_delete(*parsed);
    if (!stats) return fail(stats.error().display());
    return gc_stats_json(*stats);
  });
}

CmdResult trash_empty(ShellState& state, const std::string& name, const std::string& space) {
  if (auto closed = ensure_unmounted_for_trash(state, space, name); !closed) return fail(closed.error());
  return with_closed_disk(state, name, space, [](Engine& e, bool&) -> CmdResult {
    auto stats = e.trash_empty();
    if (!stats) return fail(stats.error().display());
    return gc_stats_json(*stats);
  });
}

CmdResult trash_clean_technical(ShellState& state, const std::string& name, const std::string& space,
                                bool dry_run) {
  if (auto closed = ensure_unmounted_for_trash(state, space, name); !closed) return fail(closed.error());
  return with_closed_disk(state, name, space, [&](Engine& e, bool& save) -> CmdResult {
    // The technical entries carry only an id and a verdict, so the original paths are looked up by
    // id from the full trash list.
    std::map<unsigned __int128, std::string> paths;
    for (const TrashEntry& t : e.trash_entries()) paths.emplace(t.id, t.original_path);
    Json items = Json::array();
    std::uint64_t bytes = 0;
    std::vector<unsigned __int128> ids;
    for (const auto& [id, verdict] : e.technical_trash_entries()) {
      const std::optional<std::string_view> reason = noise_verdict_key(verdict);
      // A verdict without a key is no reason to clean up, so the entry is neither listed nor
      // deleted.
      if (!reason) continue;
      const std::uint64_t size = e.trash_entry_size(id);
      Json j = Json::object();
      j["id"] = trash_id_text(id);
      j["original_path"] = paths[id];
      j["reason"] = std::string(*reason);
      j["size"] = size;
      items.push_back(std::move(j));
      bytes += size;
      ids.push_back(id);
    }
    Json out = Json::object();
    out["items"] = std::move(items);
    out["bytes"] = bytes;
    // Stays null in a dry run, which tells a preview from a clean-up that freed nothing.
    out["freed"] = nullptr;
    if (dry_run) {
      // The preview returns before the engine is changed and also skips the commit.
      save = false;
      return out;
    }
    // Exactly the ids reported in `items` are handed over, so the answer matches what was asked to
    // be removed.
    auto stats = e.trash_clean_technical(ids);
    if (!stats) return fail(stats.error().display());
    out["freed"] = gc_stats_json(*stats);
    return out;
  });
}

}  // namespace velmora::commands
