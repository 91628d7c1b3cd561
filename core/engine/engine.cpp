#include "core/engine/engine.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/records/disk_keys.hpp"
#include "core/space/core.hpp"
#include "crypto/hash.hpp"

namespace velmora {

namespace {

std::atomic<bool> g_offline_notice{false};

constexpr std::string_view kPublishNeedsConnection = "publish richiede una connessione";
constexpr std::string_view kLocalStateNotWritten = "stato locale del disco non scritto";

constexpr std::string_view kReadOnlyView = "vista in sola lettura";

// A save whose changes could be kept neither in the store nor in a local file.
CoreError not_kept_offline() { return CoreError(StorageError::offline()); }

}  // namespace

CoreError refuse_read_only() {
  return CoreError(StorageError::unsupported(std::string(kReadOnlyView)));
}

namespace {

CommitOutcome outcome_of(const StorageError& e) {
  if (e.kind() == StorageErrorKind::Offline) return CommitOutcome::offline();
  return CommitOutcome::failed(e.display());
}

// The index of the newest snapshot's tree, or none when there is no snapshot
// or its tree cannot be read from the table.
std::optional<FileIndex> newest_snapshot_index(const FatState& fat,
                                               const std::vector<SnapshotRecord>& snapshots) {
  const SnapshotRecord* newest = nullptr;
  for (const auto& s : snapshots) {
    if (!newest || s.created_at >= newest->created_at) newest = &s;
  }
  if (!newest) return std::nullopt;
  const auto root = newest->snapshot.inodes.find(newest->snapshot.root);
  if (root == newest->snapshot.inodes.end()) return std::nullopt;
  auto node = fat.node(root->second);
  if (!node || !std::holds_alternative<DirNode>(**node)) return std::nullopt;
  return fat.file_index_at(newest->snapshot);
}

}  // namespace

// ---- process-wide notice -------------------------------------------------------

bool take_offline_notice() { return g_offline_notice.exchange(false); }
void raise_offline_notice() { g_offline_notice.store(true); }

// ---- building ----------------------------------------------------------------------

Engine::Engine(SecretBytes key, DiskId id, BlobStorePtr meta_store,
               std::vector<ObjectStorePtr> stores, std::uint8_t data, std::uint8_t parity)
    : disk_id(id),
      disk_key(key.clone()),
      meta(std::move(meta_store)),
      router(std::move(stores), data, parity),
      chunker(ChunkerConfig::defaults()),
      now_secs(&unix_now_secs),
      chunk_cache(std::make_shared<ChunkCache>(kEngineChunkCacheBytes)) {
  // A new disk's table is empty: nothing pending.
  pending_tally.known = true;
}

Engine Engine::with_store(SecretBytes key, DiskId id, BlobStorePtr meta_store,
                          ObjectStorePtr store) {
  const EcParams ec = EcParams::defaults();
  return Engine(std::move(key), id, std::move(meta_store), {std::move(store)}, ec.data, ec.parity);
}

Engine Engine::from_state(SecretBytes key, DiskId id, BlobStorePtr meta_store,
                          std::vector<ObjectStorePtr> stores, std::uint8_t data,
                          std::uint8_t parity, DiskState state) {
  Engine e(std::move(key), id, std::move(meta_store), std::move(stores), data, parity);
  e.fat = FatState::from_persisted(std::move(state.fat));
  e.placement = std::move(state.placement);
  e.trash = std::move(state.trash);
  e.snapshots = std::move(state.snapshots);
  e.inode_versions = std::move(state.inode_versions);
  e.last_change = std::move(state.last_change);
  e.chunk_keys_masked = state.chunk_keys_masked;
  e.next_snapshot_seq = state.next_snapshot_seq;
  e.size_history = std::move(state.size_history);
  e.generation = state.generation;
  e.journal_link = state.generation;
  e.forget_pending_tally();

  // Numbers must be unique and non-zero; a list that breaks that is numbered
  // again in its order.
  std::unordered_set<std::uint64_t> seen;
  bool repair = false;
  for (const auto& s : e.snapshots) {
    if (s.seq == 0 || !seen.insert(s.seq).second) {
      repair = true;
      break;
    }
  }
  if (repair) {
    std::uint64_t n = 1;
    for (auto& s : e.snapshots) s.seq = n++;
  }
  std::uint64_t largest = 0;
  for (const auto& s : e.snapshots) largest = std::max(largest, s.seq);
  const std::uint64_t above =
      largest == std::numeric_limits<std::uint64_t>::max() ? largest : largest + 1;
  e.next_snapshot_seq = std::max(e.next_snapshot_seq, above);

  e.checkpoint_index = e.fat.file_index();
  if (auto index = newest_snapshot_index(e.fat, e.snapshots)) {
    e.snapshot_index = std::move(*index);
  } else {
    e.snapshot_index = e.checkpoint_index;
  }
  return e;
}

void Engine::set_ec(std::uint8_t data, std::uint8_t parity) {
  router.set_ec(EcParams{data, parity});
}

void Engine::set_disk_key(const SecretBytes& user_key, ByteView dk) {
  disk_key = derive_disk_key(user_key, dk, disk_id);
}

void Engine::set_mounted(bool on) {
  mounted = on;
  fat.set_case_insensitive(on);
}

void Engine::mark_offline() {
  offline = true;
  raise_offline_notice();
}

// ---- sealed state ------------------------------------------------------------------

namespace {

// The record encoding of one value, as a piece of a larger record.
template <class T>
std::shared_ptr<const Bytes> encode_piece(const T& value) {
  Encoder<SizeSink> sizer{SizeSink{}};
  codec(sizer, const_cast<T&>(value));
  auto out = std::make_shared<Bytes>(static_cast<std::size_t>(sizer.sink().size));
  Encoder<WriteSink> writer{WriteSink{out->data()}};
  codec(writer, const_cast<T&>(value));
  return out;
}

// The fields of a snapshot record after its frozen table.
struct RecordTail {
  const SnapshotRecord& r;
};
template <class IO>
void codec(IO& io, RecordTail& v) {
  io(const_cast<std::string&>(v.r.label), const_cast<std::uint64_t&>(v.r.created_at),
     const_cast<bool&>(v.r.is_auto), const_cast<std::uint64_t&>(v.r.seq),
     const_cast<std::optional<VersionSummary>&>(v.r.summary));
}

// The trash and the fields after the snapshots, in the state's order.
struct StateTail {
  const InodeVersions& inode_versions;
  const std::optional<VersionSummary>& last_change;
  bool chunk_keys_masked;
  std::uint64_t next_snapshot_seq;
  const std::vector<SizePoint>& size_history;
  std::uint64_t generation;
};
template <class IO>
void codec(IO& io, StateTail& v) {
  io(const_cast<InodeVersions&>(v.inode_versions),
     const_cast<std::optional<VersionSummary>&>(v.last_change), v.chunk_keys_masked,
     v.next_snapshot_seq, const_cast<std::vector<SizePoint>&>(v.size_history), v.generation);
}

}  // namespace

Engine::FatKey Engine::fat_key() const {
  // nodes() interns pending directories first: the key names what is encoded.
  const std::size_t nodes = fat.nodes().size();
  return FatKey{fat.change_epoch(), nodes, fat.next_inode(), fat.root()};
}

void Engine::forget_state_encodings() const { encodings = StateEncodings{}; }

const Snapshot& Engine::current_tree() const {
  const std::uint64_t epoch = fat.change_epoch();
  if (encodings.tree_epoch != epoch) {
    encodings.tree = fat.tree_hash();
    encodings.tree_epoch = epoch;
  }
  return encodings.tree;
}

// The state's encoding (the field order of DiskState) as pieces: the table,
// the placement map and every frozen table come from the caches while they
// are unchanged, so an unchanged disk is encoded in a few small pieces.
CoreResult<std::shared_ptr<UnsealedState>> Engine::unsealed_state() const {
  auto out = std::make_shared<UnsealedState>();
  auto& pieces = out->pieces;
  pieces.reserve(6 + 2 * snapshots.size());

  const FatKey key = fat_key();
  if (!encodings.fat || encodings.fat_key != key) {
    encodings.fat = encode_piece(fat);
    encodings.fat_key = key;
  }
  pieces.push_back(encodings.fat);
  if (!encodings.placement || encodings.placement_epoch != placement_epoch) {
    encodings.placement = encode_piece(placement);
    encodings.placement_epoch = placement_epoch;
  }
  pieces.push_back(encodings.placement);
  pieces.push_back(encode_piece(trash));

  auto count = std::make_shared<Bytes>(sizeof(std::uint64_t));
  const std::uint64_t n = snapshots.size();
  std::memcpy(count->data(), &n, sizeof n);
  pieces.push_back(std::move(count));
  std::unordered_map<SnapshotId, std::shared_ptr<const Bytes>> kept;
  for (const auto& record : snapshots) {
    auto& frozen = kept[record.snapshot.id];
    if (!frozen) {
      const auto cached = encodings.snapshots.find(record.snapshot.id);
      frozen = cached != encodings.snapshots.end() ? cached->second : encode_piece(record.snapshot);
    }
    pieces.push_back(frozen);
    pieces.push_back(encode_piece(RecordTail{record}));
  }
  encodings.snapshots = std::move(kept);

  pieces.push_back(encode_piece(StateTail{inode_versions, last_change, chunk_keys_masked,
                                          next_snapshot_seq, size_history, generation}));
  out->key = derive_state_key(disk_key, disk_id);
  out->previous_format = old_format;
  return out;
}

Bytes seal_unsealed_state(const UnsealedState& state) {
  std::size_t n = 0;
  for (const auto& piece : state.pieces) n += piece->size();
  Bytes buf =
      sealed_record::make_buffer(sealed_record::kPrefixSize + n + sealed_record::kTagSize);
  std::uint8_t* at = buf.data() + sealed_record::kPrefixSize;
  for (const auto& piece : state.pieces) {
    if (piece->empty()) continue;
    std::memcpy(at, piece->data(), piece->size());
    at += piece->size();
  }
  if (state.previous_format) {
    sealed_record::seal_in_place_previous_format(buf, n, state.key, kDiskStateLabel);
  } else {
    sealed_record::seal_in_place(buf, n, state.key, kDiskStateLabel);
  }
  return buf;
}

void seal_commit_plan(CommitPlan& plan) {
  if (!plan.unsealed) return;
  plan.bytes = seal_unsealed_state(*plan.unsealed);
  plan.unsealed.reset();
}

CoreResult<Bytes> Engine::seal_state() const {
  auto unsealed = unsealed_state();
  if (!unsealed) return std::unexpected(unsealed.error());
  return seal_unsealed_state(**unsealed);
}

CoreResult<void> Engine::flush_staged_chunks() const {
  if (!l2) return {};
  if (auto flushed = l2->flush_staged(); !flushed)
    return std::unexpected(CoreError(flushed.error()));
  return {};
}

CoreResult<Bytes> Engine::seal_next_generation() {
  ++generation;
  return seal_state();
}

void Engine::apply_delta(const StateDelta& delta) {
  forget_pending_tally();
  fat.apply_delta(delta.fat);
  for (const auto& [id, entry] : delta.placement_added) placement.insert_or_assign(id, entry);
  placement_changed();
  trash = delta.trash;
}

std::uint64_t next_journal_link(ByteView record_bytes) {
  const Hash h = hash(record_bytes);
  std::uint64_t link = 0;
  std::memcpy(&link, h.data(), sizeof link);
  return link;
}

CoreResult<void> Engine::replay_journal() {
  std::uint64_t n = 0;
  std::uint64_t link = journal_link;
  for (;; ++n) {
    auto bytes = meta->get(journal_record_key(disk_id, n));
    if (!bytes) {
      if (bytes.error().kind() == StorageErrorKind::NotFound) break;
      return std::unexpected(CoreError(bytes.error()));
    }
    std::uint64_t repaired = 0;
    auto delta = open_journal_record(*bytes, disk_key, disk_id, &repaired);
    // A damaged record, or one left from another journal (written for an
    // older state, or after a record that has been replaced since), ends the
    // replay; the next record written takes its number.
    if (!delta || delta->link != link) break;
    note_repaired_names(repaired);
    apply_delta(*delta);
    link = next_journal_link(*bytes);
  }
  journal_len = n;
  journal_link = link;
  // A full journal (from an earlier session) is compacted by the next save.
  if (n >= kMaxJournalRecords) full_save_needed = true;
  return {};
}

// ---- saving ----------------------------------------------------------------------------

bool Engine::has_unsaved() const {
  return full_save_needed || fat.is_dirty() || !new_placements.empty();
}

CoreResult<std::optional<CommitPlan>> Engine::prepare_commit(SaveMode mode) {
  if (read_only) return std::unexpected(refuse_read_only());
  switch (mode) {
    case SaveMode::Compact:
      return prepare_full_save(false);
    case SaveMode::Incremental:
      break;
    default:
      return prepare_full_save(true);
  }
  if (full_save_needed || offline) return prepare_full_save(false);
  if (!fat.is_dirty() && new_placements.empty()) return std::optional<CommitPlan>{};
  if (auto flushed = flush_staged_chunks(); !flushed) return std::unexpected(flushed.error());

  StateDelta delta;
  delta.fat = fat.take_delta();
  delta.placement_added.reserve(new_placements.size());
  for (const auto& id : new_placements) {
    if (auto it = placement.find(id); it != placement.end())
      delta.placement_added.emplace_back(id, it->second);
  }
  delta.trash = trash;
  delta.link = journal_link;
  new_placements.clear();

  auto sealed = seal_state_delta(delta, disk_key.expose(), disk_id);
  if (!sealed) {
    // The drained changes are still in the table: the next save writes them whole.
    full_save_needed = true;
    return std::unexpected(sealed.error());
  }
  CommitPlan plan;
  plan.key = journal_record_key(disk_id, journal_len);
  plan.bytes = std::move(*sealed);
  plan.kind = JournalPlan{journal_len};
  plan.store = meta;
  plan.chunk_stores = router.stores();
  plan.generation = delta.link;
  plan.staged_claims = take_unsaved_claims();
  return std::optional<CommitPlan>(std::move(plan));
}

CoreResult<std::optional<CommitPlan>> Engine::prepare_full_save(bool want_checkpoint) {
  return prepare_full_save(want_checkpoint, std::nullopt);
}

CoreResult<std::optional<CommitPlan>> Engine::prepare_full_save(
    bool want_checkpoint, const std::optional<SnapshotId>& tree, bool defer_seal) {
  if (read_only) return std::unexpected(refuse_read_only());
  // The tree the checkpoint baseline describes: no change to summarise, and
  // the index is not needed (a checkpoint is only written for a change).
  FileIndex index;
  VersionSummary summary;
  if (!tree || checkpoint_index_tree != tree) {
    // The same table against the same baseline: the summary is known, and
    // the index is only needed for a checkpoint to write.
    const std::pair<std::uint64_t, std::uint64_t> key{fat.change_epoch(), checkpoint_serial};
    if (encodings.summary_key == key) {
      summary = encodings.summary;
      if (want_checkpoint && !summary.empty()) index = fat.file_index();
    } else {
      index = fat.file_index();
      summary = summarize_changes(checkpoint_index, index);
      encodings.summary = summary;
      encodings.summary_key = key;
    }
    if (tree && summary.empty()) checkpoint_index_tree = tree;
  }
  const bool unchanged = summary.empty();
  const bool checkpoint = want_checkpoint && !unchanged;
  if (journal_len == 0 && !full_save_needed && !fat.is_dirty() && new_placements.empty() &&
      !checkpoint)
    return std::optional<CommitPlan>{};
  if (auto flushed = flush_staged_chunks(); !flushed) return std::unexpected(flushed.error());
  last_change = std::move(summary);

  if (offline) {
    if (!pending_dir) {
      // Nowhere to keep them: the changes stay in the table for the next save.
      if (has_unsaved()) return std::unexpected(not_kept_offline());
      return std::optional<CommitPlan>{};
    }
    // A copy written makes the next store write a full save.
    if (auto kept = save_pending_state(unchanged); !kept) return std::unexpected(kept.error());
    fat.clear_dirty();
    return std::optional<CommitPlan>{};
  }

  CommitPlan plan;
  if (defer_seal) {
    ++generation;
    auto unsealed = unsealed_state();
    if (!unsealed) return std::unexpected(unsealed.error());
    plan.unsealed = std::move(*unsealed);
  } else {
    auto sealed = seal_next_generation();
    if (!sealed) return std::unexpected(sealed.error());
    plan.bytes = std::move(*sealed);
  }
  fat.clear_dirty();
  new_placements.clear();
  // Cleared here rather than when the write succeeds, so that a request made
  // while the write runs survives; a failed write sets it again.
  full_save_needed = false;

  plan.key = state_object_key(disk_id);
  plan.kind = FullSavePlan{.journal_prefix = journal_prefix(disk_id),
                           .checkpoint_index = std::move(index),
                           .checkpoint = checkpoint,
                           .add_size_point = true,
                           .drop_local_state = false,
                           .unchanged = unchanged};
  plan.store = meta;
  plan.chunk_stores = router.stores();
  plan.generation = generation;
  plan.staged_claims = take_unsaved_claims();
  return std::optional<CommitPlan>(std::move(plan));
}

CoreResult<void> Engine::finish_commit(CommitPlan plan, const CommitOutcome& outcome) {
  // The staged copies of what the store now names go; a save kept only in
  // the pending folder does not count (a reopened disk may yet come from the
  // store's state, and only the copies would bring the data back).
  if (outcome.kind == CommitOutcome::Done) {
    if (l2 && !plan.staged_claims.empty()) l2->release_staged(plan.staged_claims);
  } else {
    unsaved_claims.insert(unsaved_claims.end(), plan.staged_claims.begin(), plan.staged_claims.end());
  }
  if (const JournalPlan* j = plan.journal()) {
    switch (outcome.kind) {
      case CommitOutcome::Done:
        journal_len = j->record + 1;
        if (j->record + 1 >= kMaxJournalRecords) full_save_needed = true;
        journal_link = next_journal_link(plan.bytes);
        return {};
      case CommitOutcome::Offline:
        // The record's changes left the table's dirty sets: only a full save
        // can bring them to the store now.
        full_save_needed = true;
        return keep_state_locally();
      case CommitOutcome::Failed:
        full_save_needed = true;
        if (pending_dir) return keep_state_locally();
        return std::unexpected(CoreError::state_serde(outcome.text));
    }
  }

  FullSavePlan& full = std::get<FullSavePlan>(plan.kind);
  switch (outcome.kind) {
    case CommitOutcome::Done:
      journal_len = 0;
      journal_link = plan.generation;
      if (full.checkpoint) {
        if (full.add_size_point) push_size_point(now_secs ? now_secs() : 0, 0, "auto", "");
        checkpoint_index = std::move(full.checkpoint_index);
        ++checkpoint_serial;
        checkpoint_index_tree.reset();
      }
      if (full.drop_local_state) {
        if (pending_dir) pending_dir->remove_state();
        local_state_adopted = false;
      } else {
        settle_pending_file(plan);
      }
      return {};
    case CommitOutcome::Offline:
      full_save_needed = true;
      mark_offline();
      if (!pending_dir) return std::unexpected(not_kept_offline());
      return save_pending_state(full.unchanged);
    case CommitOutcome::Failed:
      full_save_needed = true;
      if (!pending_dir) return std::unexpected(CoreError::state_serde(outcome.text));
      mark_offline();
      return save_pending_state(full.unchanged);
  }
  return {};
}

void Engine::settle_pending_file(const CommitPlan& plan) {
  if (!pending_dir || !pending_dir->state_exists()) return;
  if (local_state_adopted || !pending_chunks().empty()) {
    // Still marks unpublished work; now with the state the store holds, whose
    // generation no later open sees as newer than the stored one. A failed
    // rewrite leaves the older kept state, which this publish outranks, so an
    // open still takes the stored state.
    (void)pending_dir->write_state(plan.bytes);
  } else {
    pending_dir->remove_state();
  }
}

CoreResult<void> Engine::keep_state_locally() {
  if (read_only) return std::unexpected(refuse_read_only());
  mark_offline();
  if (!pending_dir) return std::unexpected(not_kept_offline());
  const VersionSummary summary = summarize_changes(checkpoint_index, fat.file_index());
  auto kept = save_pending_state(summary.empty());
  if (kept) fat.clear_dirty();
  return kept;
}

CommitOutcome execute_commit_plan(const CommitPlan& plan) {
  // The record may name fragments written just before: they must be on the
  // medium before anything that references them is.
  for (const auto& store : plan.chunk_stores) {
    if (!store) continue;
    if (auto flushed = store->flush_durable(); !flushed) return outcome_of(flushed.error());
  }
  if (!plan.store || plan.unsealed)
    return CommitOutcome::failed(StorageError::invalid_input().display());
  const FullSavePlan* full = plan.full_save();
  auto written = (full && full->checkpoint) ? plan.store->put_checkpoint(plan.key, plan.bytes)
                                            : plan.store->put(plan.key, plan.bytes);
  if (!written) return outcome_of(written.error());
  if (full) (void)plan.store->remove_prefix(full->journal_prefix);
  return CommitOutcome::done();
}

CoreResult<void> Engine::commit_with_mode(SaveMode mode) {
  auto plan = prepare_commit(mode);
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return {};
  const CommitOutcome outcome = execute_commit_plan(**plan);
  return finish_commit(std::move(**plan), outcome);
}

CoreResult<void> Engine::commit() { return commit_with_mode(SaveMode::Compact); }

// ---- publish ------------------------------------------------------------------------------

CoreResult<CommitPlan> Engine::prepare_publish(std::uint64_t created_at, std::string label,
                                               std::string kind) {
  if (read_only) return std::unexpected(refuse_read_only());
  if (offline) return std::unexpected(CoreError::state_serde(std::string(kPublishNeedsConnection)));
  const std::string disk_hex = hex_id16(disk_id);
  // A state adopted from the pending folder names placements the store
  // lacks, whose staged copies the run that uploaded them kept: they go once
  // this publish has brought the state there.
  if (l2 && local_state_adopted) {
    for (const ChunkId& id : staged_not_pending()) unsaved_claims.push_back(l2->claim_staged(id));
  }
  // A chunk whose cached bytes are gone cannot be uploaded: the others still
  // are, and the publish then fails naming how many are missing.
  std::uint64_t missing = 0;
  for (const ChunkId& id : pending_chunks()) {
    auto sealed = l2 ? l2->get(id) : std::nullopt;
    if (!sealed) {
      ++missing;
      continue;
    }
    auto entry = router.put(disk_hex, id, *sealed);
    if (!entry) return std::unexpected(CoreError(entry.error()));
    const std::size_t placed_before = placement.size();
    placement.insert_or_assign(id, std::move(*entry));
    placement_changed();
    new_placements.push_back(id);
    note_placed(id, placed_before);
    unsaved_claims.push_back(l2->claim_staged(id));
  }
  if (missing > 0) return std::unexpected(CoreError::missing_staged_chunks(missing));

  FileIndex index = fat.file_index();
  VersionSummary summary = summarize_changes(snapshot_index, index);
  // The state goes out as a checkpoint: it records what changed since the
  // last one, as every checkpoint does, for the stored versions' summaries.
  last_change = summarize_changes(checkpoint_index, index);
  SnapshotRecord record;
  record.snapshot = fat.tree_hash();
  record.label = label;
  record.created_at = created_at;
  record.is_auto = false;
  record.seq = take_snapshot_seq();
  record.summary = std::move(summary);
  const std::uint64_t seq = record.seq;
  snapshots.push_back(std::move(record));
  snapshot_index = index;
  snapshot_index_tree = snapshots.back().snapshot.id;
  std::string title = kind == "manual" ? label : std::string();
  push_size_point(now_secs ? now_secs() : 0, seq, std::move(kind), std::move(title));

  auto sealed = seal_next_generation();
  if (!sealed) return std::unexpected(sealed.error());
  fat.clear_dirty();
  new_placements.clear();
  full_save_needed = false;

  CommitPlan plan;
  plan.key = state_object_key(disk_id);
  plan.bytes = std::move(*sealed);
  // Nothing changed the tree since the index was taken.
  plan.kind = FullSavePlan{.journal_prefix = journal_prefix(disk_id),
                           .checkpoint_index = std::move(index),
                           .checkpoint = true,
                           .add_size_point = false,
                           .drop_local_state = true,
                           .unchanged = false};
  plan.store = meta;
  plan.chunk_stores = router.stores();
  plan.generation = generation;
  plan.staged_claims = take_unsaved_claims();
  return plan;
}

CoreResult<void> Engine::publish(std::uint64_t created_at, std::string label, std::string kind) {
  auto plan = prepare_publish(created_at, std::move(label), std::move(kind));
  if (!plan) return std::unexpected(plan.error());
  const CommitOutcome outcome = execute_commit_plan(*plan);
  return finish_commit(std::move(*plan), outcome);
}

// ---- pending local state --------------------------------------------------------------------

bool Engine::has_pending_state_file() const { return pending_dir && pending_dir->state_exists(); }

CoreResult<void> Engine::save_pending_state(bool only_when_needed) {
  if (read_only) return std::unexpected(refuse_read_only());
  if (!pending_dir) return {};
  if (only_when_needed && !local_state_adopted && !has_unsaved() && pending_chunks().empty()) {
    pending_dir->remove_state();
    return {};
  }
  // Fragments the state names go to the medium first. A store that cannot
  // flush now (unreachable) does not stop the local copy: it is the only
  // record of these changes.
  for (const auto& store : router.stores()) {
    if (store) (void)store->flush_durable();
  }
  // Staged chunks are the only copy of what the file names: without them on
  // the device the copy would name bytes a crash can take.
  if (auto flushed = flush_staged_chunks(); !flushed) return std::unexpected(flushed.error());
  auto sealed = seal_next_generation();
  if (!sealed) return std::unexpected(sealed.error());
  if (!pending_dir->write_state(*sealed))
    return std::unexpected(CoreError(StorageError::backend(std::string(kLocalStateNotWritten))));
  // The file now outranks the stored state and its journal at the next open:
  // only a full save (of a newer generation) may follow it into the store,
  // never a journal record that the file would hide.
  full_save_needed = true;
  return {};
}

CoreResult<void> Engine::load_pending_state() {
  if (!pending_dir) return {};
  // Only a missing file means no offline work: a file that cannot be read
  // fails the open, so no save replaces it before it has been read.
  auto bytes = pending_dir->read_state();
  if (!bytes) return std::unexpected(CoreError(bytes.error()));
  if (!*bytes) return {};
  SymKey state_key = derive_state_key(disk_key, disk_id);
  bool previous_format = false;
  auto plain = open_state_blob(**bytes, state_key, &previous_format);
  state_key.wipe();
  if (!plain) return std::unexpected(plain.error());
  std::uint64_t repaired = 0;
  auto state = decode_disk_state(*plain, &repaired);
  if (!state) return std::unexpected(CoreError(state.error()));

  // The file stays until a publish reaches the store.
  local_state_adopted = true;
  // A copy no newer than the stored state (the store got a full save after
  // it was written) never replaces what the store and its journal hold.
  if (state->generation <= generation) return {};

  // The copy was sealed as its engine sealed: it tells the format now.
  old_format = previous_format;
  forget_pending_tally();
  fat = FatState::from_persisted(std::move(state->fat));
  placement = std::move(state->placement);
  trash = std::move(state->trash);
  snapshots = std::move(state->snapshots);
  next_snapshot_seq = state->next_snapshot_seq;
  size_history = std::move(state->size_history);
  inode_versions = std::move(state->inode_versions);
  chunk_keys_masked = state->chunk_keys_masked;
  last_change = std::move(state->last_change);
  generation = state->generation;
  // The checkpoint baseline stays the stored table's: what the file adds to
  // it is a change that the next checkpoint or publish records and summarises.
  ++checkpoint_serial;
  checkpoint_index_tree.reset();
  forget_state_encodings();
  // The store holds an older state: the next save writes this one whole.
  full_save_needed = true;
  note_repaired_names(repaired);
  return {};
}

// ---- chunks not uploaded yet -------------------------------------------------------------------

// The live files' pending chunks, each once, in the table's order, into
// `out` (and `seen`) until `out` holds `limit`: true when it does.
bool Engine::live_pending_chunks(std::size_t limit, std::vector<ChunkId>& out,
                                 std::unordered_set<ChunkId>& seen) const {
  for (const auto& [inode, entry] : fat.file_index()) {
    auto file = fat.file_node(entry.second);
    if (!file) continue;
    for (const ChunkRef& c : (*file)->chunks) {
      if (placement.contains(c.id) || !seen.insert(c.id).second) continue;
      out.push_back(c.id);
      if (out.size() >= limit) return true;
    }
  }
  return false;
}

std::vector<ChunkId> Engine::pending_chunks() const {
  std::vector<ChunkId> out;
  std::unordered_set<ChunkId> seen;
  (void)live_pending_chunks(SIZE_MAX, out, seen);
  // Content that only the trash, a snapshot or a file version keeps still
  // waits for its upload: it must be neither skipped nor dropped as stale.
  for (const ChunkId& id : retained_pending_chunks(seen)) out.push_back(id);
  return out;
}

std::uint64_t Engine::pending_count() const {
  PendingTally& t = pending_tally;
  if (t.known && t.candidates.empty()) return 0;
  if (t.known && t.counted && t.fat_epoch == fat.change_epoch() &&
      t.holders_epoch == holders_epoch && t.placed == placement.size())
    return t.count;
  // Counted afresh; what turned out not to be pending leaves the candidates.
  const std::vector<ChunkId> all = pending_chunks();
  t.candidates = std::unordered_set<ChunkId>(all.begin(), all.end());
  t.known = true;
  t.counted = true;
  t.fat_epoch = fat.change_epoch();
  t.holders_epoch = holders_epoch;
  t.placed = placement.size();
  t.count = all.size();
  return t.count;
}

void Engine::note_staged(const ChunkId& id) {
  if (pending_tally.known) pending_tally.candidates.insert(id);
  // Staged afresh: the drain takes it again.
  missing_from_cache.erase(id);
}

std::size_t Engine::set_aside_missing(const std::vector<ChunkId>& ids) {
  std::size_t added = 0;
  for (const ChunkId& id : ids) added += missing_from_cache.insert(id).second ? 1 : 0;
  return added;
}

void Engine::note_placed(const ChunkId& id, std::size_t placed_before) {
  PendingTally& t = pending_tally;
  const bool was_candidate = t.candidates.erase(id) > 0;
  // A count still standing before this placement stands after it: with the
  // table and the holders unchanged the candidates are exactly the pending
  // chunks, so placing one of them leaves one fewer, and placing anything
  // else over an entry changes nothing. A drain then never walks the disk
  // to report what is left.
  if (!t.counted || t.placed != placed_before || t.fat_epoch != fat.change_epoch() ||
      t.holders_epoch != holders_epoch)
    return;
  if (was_candidate && placement.size() == placed_before + 1 && t.count > 0) {
    --t.count;
    t.placed = placement.size();
  } else if (!was_candidate && placement.size() == placed_before) {
    // Replaced an entry of a chunk that was not pending: the count stands.
  } else {
    t.counted = false;
  }
}

std::vector<ChunkId> Engine::staged_batch(std::uint64_t n) const {
  if (!l2 || n == 0) return {};
  // The first n pending chunks come from the live files when they hold that
  // many, before anything only the trash, a snapshot or a version keeps: the
  // walk stops there, and a drain's pass does not walk the whole disk.
  // What was set aside counts as seen: the walk passes over it.
  std::vector<ChunkId> out;
  std::unordered_set<ChunkId> seen(missing_from_cache.begin(), missing_from_cache.end());
  if (live_pending_chunks(static_cast<std::size_t>(std::min<std::uint64_t>(n, SIZE_MAX)), out, seen))
    return out;
  std::vector<ChunkId> all = pending_chunks();
  std::erase_if(all, [&](const ChunkId& id) { return missing_from_cache.contains(id); });
  if (all.size() > n) all.resize(static_cast<std::size_t>(n));
  return all;
}

void Engine::mark_uploaded(const std::vector<std::pair<ChunkId, PlacementEntry>>& uploaded) {
  for (const auto& [id, entry] : uploaded) {
    const std::size_t placed_before = placement.size();
    placement.insert_or_assign(id, entry);
    placement_changed();
    new_placements.push_back(id);
    note_placed(id, placed_before);
    // Taken now, under the drive's lock: a staging of the same chunk after
    // this point is a new copy that the release must leave alone.
    if (l2) unsaved_claims.push_back(l2->claim_staged(id));
  }
}

std::vector<ChunkL2::StagedClaim> Engine::take_unsaved_claims() { return std::exchange(unsaved_claims, {}); }


UploadTarget Engine::upload_target() const { return UploadTarget{router, hex_id16(disk_id)}; }

std::vector<ChunkId> Engine::staged_not_pending() const {
  std::vector<ChunkId> out;
  if (!l2) return out;
  const std::vector<std::string> staged = l2->staged_keys();
  // Nothing staged (the usual case once uploads caught up): no walk of the tree.
  if (staged.empty()) return out;
  std::unordered_set<std::string> pending;
  for (const ChunkId& id : pending_chunks()) pending.insert(chunk_key_text(id));
  for (const std::string& key : staged) {
    if (pending.contains(key)) continue;
    Bytes raw;
    if (key.size() != 64 || !from_hex(key, raw) || raw.size() != 32) continue;
    out.push_back(ChunkId::from(raw));
  }
  return out;
}

void Engine::clean_stale_staging() {
  // A view's tree is not the disk's: what it lacks may still wait for upload.
  if (!l2 || read_only) return;
  for (const ChunkId& id : staged_not_pending()) {
    l2->unstage(id);
    if (!l2->is_pinned(id)) l2->remove(id);
  }
}

PendingStatus Engine::pending_status() const {
  PendingStatus out;
  for (const auto& [inode, entry] : fat.file_index()) {
    auto file = fat.file_node(entry.second);
    if (!file) continue;
    bool file_pending = false;
    for (const ChunkRef& c : (*file)->chunks) {
      if (placement.contains(c.id)) continue;
      file_pending = true;
    }
    if (file_pending) ++out.files;
  }
  out.chunks = pending_count();
  out.state_file = has_pending_state_file();
  return out;
}

// ---- sizes and the snapshot counter
// --------------------------------------------------------------

void Engine::push_size_point(std::uint64_t at, std::uint64_t seq, std::string kind,
                             std::string title) {
  velmora::push_size_point(size_history, at, stored_bytes(), seq, std::move(kind),
                           std::move(title));
}

std::uint64_t Engine::take_snapshot_seq() { return velmora::take_snapshot_seq(next_snapshot_seq); }

std::string Engine::size_history_kinds() const { return velmora::size_history_kinds(size_history); }

std::uint64_t Engine::stored_bytes() const {
  // A sum over every placement: kept while the map is unchanged, since a
  // snapshot asks for it under the drive's lock.
  if (encodings.stored_epoch != placement_epoch) {
    encodings.stored_bytes = placement_stored_bytes(placement);
    encodings.stored_epoch = placement_epoch;
  }
  return encodings.stored_bytes;
}

DiskSizeInfo Engine::size_info() const {
  return disk_size_info(disk_id, fat, placement, router.ec(), size_history);
}

}  // namespace velmora
