/*
 * Fills the capped change lists, compares whole disk states, and converts states and journal
 * deltas to record bytes and back. Both directions run through the header's codec templates, so
 * the field order there is the stored order.
 */
#include "core/records/disk_state.hpp"

namespace velmora {

void ChangeGroup::push(std::string name) {
  // With three names listed, a fourth push leaves the list alone and raises `more` to 1.
  if (names.size() >= kListed) {
    ++more;
  } else {
    names.push_back(std::move(name));
  }
}

void RenameGroup::push(std::string from, std::string to, bool content_changed) {
  if (pairs.size() >= kListed) {
    ++more;
  } else {
    pairs.emplace_back(std::move(from), std::move(to), content_changed);
  }
}

bool operator==(const DiskState& a, const DiskState& b) {
  // Written out by hand, so a field added to DiskState is ignored here until it gets its own term.
  return a.fat.root() == b.fat.root() && a.fat.next_inode() == b.fat.next_inode() &&
         a.fat.inodes() == b.fat.inodes() && a.fat.nodes() == b.fat.nodes() &&
         a.placement == b.placement && a.trash == b.trash && a.snapshots == b.snapshots &&
         a.inode_versions == b.inode_versions && a.last_change == b.last_change &&
         a.chunk_keys_masked == b.chunk_keys_masked && a.next_snapshot_seq == b.next_snapshot_seq &&
         a.size_history == b.size_history && a.generation == b.generation;
}

CodecResult<Bytes> encode_disk_state(const DiskState& state) { return encode_record(state); }
CodecResult<DiskState> decode_disk_state(ByteView bytes, std::uint64_t* repaired) {
  std::uint64_t n = 0;
  auto state = decode_record_repairing<DiskState>(bytes, n);
  // Set even when decoding fails, so check the result before using the count.
  if (repaired) *repaired = n;
  return state;
}
CodecResult<Bytes> encode_state_delta(const StateDelta& delta) { return encode_record(delta); }
CodecResult<StateDelta> decode_state_delta(ByteView bytes, std::uint64_t* repaired) {
  std::uint64_t n = 0;
  auto delta = decode_record_repairing<StateDelta>(bytes, n);
  if (repaired) *repaired = n;
  return delta;
}

}  // namespace velmora
