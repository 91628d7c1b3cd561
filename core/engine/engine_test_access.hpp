#pragma once

// Tests' and benchmarks' window into an engine's private state: they set up
// and check states that no operation makes directly (a chunk placed by
// hand, a flag raised, a field compared after a reopen). Production code
// never includes this file.
//
// Each accessor takes an Engine or a const Engine and gives a reference of
// the same constness (into a temporary engine, valid for the full
// expression): EngineTestAccess::fat(e).lookup(path).

#include <concepts>
#include <type_traits>

#include "core/engine/engine.hpp"

namespace velmora {

template <class E>
concept EngineRef = std::same_as<std::remove_cvref_t<E>, Engine>;

class EngineTestAccess {
 public:
#define VELMORA_ENGINE_FIELD(name) \
  template <EngineRef E>           \
  static auto& name(E&& e) {       \
    return e.name;                 \
  }
  // Fixed at open.
  VELMORA_ENGINE_FIELD(disk_id)
  VELMORA_ENGINE_FIELD(disk_key)
  VELMORA_ENGINE_FIELD(meta)
  VELMORA_ENGINE_FIELD(router)
  VELMORA_ENGINE_FIELD(chunker)
  VELMORA_ENGINE_FIELD(seal_batch_bytes)
  VELMORA_ENGINE_FIELD(cut_segment_bytes)
  VELMORA_ENGINE_FIELD(now_secs)
  VELMORA_ENGINE_FIELD(read_only)
  // The persisted state. What a test changes by hand here is not seen by the
  // engine's own bookkeeping: reaching these through a non-const engine makes
  // the next pending count a fresh one.
#define VELMORA_ENGINE_HELD(name)                                                         \
  template <EngineRef E>                                                                  \
  static auto& name(E&& e) {                                                              \
    if constexpr (!std::is_const_v<std::remove_reference_t<E>>) {                         \
      e.forget_pending_tally();                                                           \
      e.forget_state_encodings();                                                         \
    }                                                                                     \
    return e.name;                                                                        \
  }
  VELMORA_ENGINE_HELD(fat)
  VELMORA_ENGINE_HELD(placement)
  VELMORA_ENGINE_HELD(trash)
  VELMORA_ENGINE_HELD(snapshots)
  VELMORA_ENGINE_HELD(inode_versions)
  VELMORA_ENGINE_HELD(checkpoint_index)
#undef VELMORA_ENGINE_HELD
  VELMORA_ENGINE_FIELD(size_history)
  VELMORA_ENGINE_FIELD(last_change)
  VELMORA_ENGINE_FIELD(chunk_keys_masked)
  VELMORA_ENGINE_FIELD(next_snapshot_seq)
  VELMORA_ENGINE_FIELD(generation)
  // Save bookkeeping.
  VELMORA_ENGINE_FIELD(new_placements)
  VELMORA_ENGINE_FIELD(snapshot_index)
  VELMORA_ENGINE_FIELD(journal_len)
  VELMORA_ENGINE_FIELD(journal_link)
  VELMORA_ENGINE_FIELD(version_paths)
  VELMORA_ENGINE_FIELD(old_format)
  VELMORA_ENGINE_FIELD(full_save_needed)
  VELMORA_ENGINE_FIELD(offline)
  VELMORA_ENGINE_FIELD(stalled)
  VELMORA_ENGINE_FIELD(local_state_adopted)
  VELMORA_ENGINE_FIELD(mounted)
  // Caches.
  VELMORA_ENGINE_FIELD(chunk_cache)
  VELMORA_ENGINE_FIELD(l2)
  VELMORA_ENGINE_FIELD(pending_dir)
  VELMORA_ENGINE_FIELD(pending_tally)
#undef VELMORA_ENGINE_FIELD
};

}  // namespace velmora
