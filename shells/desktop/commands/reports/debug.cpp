/*
 * Turns storage audits and trash counters into JSON arrays. The audit works on copies of the
 * spaces, gathers tagged entries from both, sorts them and converts them last, so an error on
 * either side yields no partial list. The trash counters are read straight from the table of open
 * disks, whose lock is kept for the whole walk.
 */
#include "shells/desktop/commands/reports/debug.hpp"

#include <algorithm>

#include "core/catalog/disk_open.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

// The tag goes into the name, as in "[cloud] Photos", so a local and a cloud disk of the same name
// stay distinct.
Json dto_json(const std::string& tag, const DiskDebugDto& d) {
  Json j = Json::object();
  j["id"] = hex_id16(d.id);
  j["name"] = "[" + tag + "] " + d.name;
  j["ec_data"] = d.ec_data;
  j["ec_parity"] = d.ec_parity;
  j["logical_chunks"] = d.logical_chunks;
  j["live_chunks"] = d.live_chunks;
  j["orphan_chunks_placement"] = d.orphan_chunks_placement;
  j["expected_fragments"] = d.expected_fragments;
  j["backend_objects"] = d.backend_objects;
  j["physical_bytes"] = d.physical_bytes;
  j["missing_objects"] = d.missing_objects;
  j["orphan_objects"] = d.orphan_objects;
  j["metadata_objects"] = d.metadata_objects;
  return j;
}

}  // namespace

CmdResult debug_disk_info(ShellState& state, const CloudCoreCopy& cloud_core) {
  std::optional<Core> local;
  std::optional<Core> cloud;
  {
    std::lock_guard lock(state.session_mutex);
    if (!state.session.local) return std::unexpected(std::string(kNotSignedIn));
    local = *state.session.local;
    // An empty function simply means no cloud audit. The call runs with session_mutex already
    // held.
    if (cloud_core) cloud = cloud_core();
  }
  std::vector<std::pair<std::string, DiskDebugDto>> entries;
  auto audit = [&](const Core& core, const std::string& tag) -> Result<void, std::string> {
    auto disks = debug_disks(core);
    if (!disks) return std::unexpected(disks.error().display());
    for (auto& d : *disks) entries.emplace_back(tag, std::move(d));
    return {};
  };
  if (auto done = audit(*local, "locale"); !done) return std::unexpected(done.error());
  if (cloud) {
    if (auto done = audit(*cloud, "cloud"); !done) return std::unexpected(done.error());
  }
  // The order is alphabetical on the tag, so renaming "cloud" or "locale" can swap the groups; the
  // stable sort keeps each space's own disk order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [tag, d] : entries) out.push_back(dto_json(tag, d));
  return out;
}

CmdResult debug_trash_filter(ShellState& state) {
  Json out = Json::array();
  // Held until the array is complete, so no holder of this mutex can change the table during the
  // walk.
  std::lock_guard lock(state.disks_mutex);
  for (const auto& [key, disk] : state.open_disks) {
    if (!disk) continue;
    std::optional<TrashFilterStats> stats = disk->trash_filter_stats();
    if (!stats) continue;
    Json j = Json::object();
    j["disk"] = "[" + key.first + "] " + key.second;
    j["nome_tecnico"] = stats->nome_tecnico;
    j["vuoto"] = stats->vuoto;
    j["vita_breve"] = stats->vita_breve;
    j["totale"] = stats->total();
    j["recenti"] = stats->recenti;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace velmora::commands
