/*
 * Tests the disk keys, object names, sealed records and stored-size sums against fixed values and
 * against a second way of building the same bytes. Keys are filled with one repeated byte and the
 * disk id counts up from zero, so the results are reproducible. Sealed records are compared with
 * the library's general seal and encode path, then opened again. Further cases damage the
 * envelope, key, label or contents and check which error comes back. One test watches freed memory
 * for plaintext that was left behind.
 */
#include "core/records/disk_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "core/records/formato.hpp"
#include "crypto/hash.hpp"
#include "crypto/seal.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/freed_memory.hpp"

namespace velmora {
namespace {

using testing::FakeBlobStore;
using testing::FakeOp;

// Each caller picks its own fill byte, so two keys or ids that should differ do.
Bytes keys_filled(std::size_t n, std::uint8_t b) { return Bytes(n, b); }
Bytes keys_hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(from_hex(text, out));
  return out;
}

// 00 01 02 ... 0f
DiskId counting_id() {
  // Sixteen different bytes show a reversed or shifted copy in the expected hex, which a filled id
  // would hide.
  Bytes b(16);
  for (int i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(i);
  return DiskId::from(b);
}
SecretBytes disk_key_of(std::uint8_t fill) {
  const SymKey k = SymKey::from(keys_filled(32, fill));
  return SecretBytes::from_key(k);
}

// A state with something in every field, so that a fault in any part of the
// encoding shows.
DiskState sample_state() {
  DiskState s;
  FileNode file;
  ChunkRef ref;
  // The same chunk id is used again as the placement key below, so the file's chunk and its
  // placement entry belong together.
  ref.id = ChunkId::from(keys_filled(32, 7));
  ref.plain_len = 10;
  ref.ct_len = 42;
  file.chunks.push_back(ref);
  file.size = 10;
  // The directory is created before the file that goes into it. Both results are checked, so a
  // broken sample shows up here and not as a puzzling difference later.
  EXPECT_TRUE(s.fat.create("/docs").has_value());
  EXPECT_TRUE(s.fat.put_file("/docs/a.txt", file).has_value());
  PlacementEntry entry;
  entry.ct_len = 42;
  entry.fragments.push_back(
      FragmentLoc{0, "local", "disks/x/obj/1", Hash::from(keys_filled(32, 9)), std::string("loc")});
  s.placement.emplace(ref.id, entry);
  s.trash.push_back(TrashEntry{3, "/old.txt", NodeKind::File, InodeId::from(keys_filled(16, 5)), 99});
  SnapshotRecord snap;
  snap.label = "prima";
  snap.created_at = 1000;
  snap.seq = 1;
  // The summary has to be given a value before it can be reached through the arrow on the next
  // statement.
  snap.summary = VersionSummary{};
  snap.summary->added.push("docs/a.txt");
  s.snapshots.push_back(snap);
  s.inode_versions[InodeId::from(keys_filled(16, 6))].push_back(
      FileVersion{NodeId::from(keys_filled(32, 8)), 50});
  s.last_change = VersionSummary{};
  // One more than the sequence number of the only snapshot above.
  s.next_snapshot_seq = 2;
  s.size_history.push_back(SizePoint{1000, 18, 1, "manual", "prima"});
  return s;
}

// What the library's own sealing gives: formato::encode(1, seal(...)).
Bytes reference_seal(ByteView plain, const SymKey& key, std::string_view label) {
  // Builds the record by a separate path, with the out-of-place seal and the general record
  // encoder, so a wrong offset or length in the in-place code makes the two differ. The version is
  // the literal 1, not kVersion, so changing that constant is noticed as well.
  const SealedBlob blob = seal(key.view(), content_nonce(plain), formato::aad(label, 1), plain);
  auto out = formato::encode(1, blob);
  EXPECT_TRUE(out.has_value());
  return *out;
}

// ---- keys --------------------------------------------------------------------

// Expected values from b3sum --keyed over the 67- and 37-byte inputs written
// out by hand (label, then secret, then id).
TEST(DiskKeys, DerivationsMatchKeyedBlake3OverTheFixedLayouts) {
  const SecretBytes user_key = disk_key_of(0x11);
  const Bytes dk = keys_filled(32, 0x22);
  const SecretBytes disk_key = derive_disk_key(user_key, dk, counting_id());
  // Fixed values matter here: a derivation that changed consistently would still pass every round
  // trip, but disks sealed earlier would no longer open.
  EXPECT_EQ(to_hex(disk_key.expose()),
            "336c4139596d279c016624c8df55afff84653487499b088ab279b75ebaacb968");
  // Derived from the disk key checked just above, so this value depends on both steps.
  SymKey state_key = derive_state_key(disk_key, counting_id());
  EXPECT_EQ(to_hex(state_key.view()),
            "1af034965418ce37cbe6237f0cf290dc5c1475514c25655b2fbcc156b8b17bd1");

  // Every input part counts.
  EXPECT_NE(derive_disk_key(user_key, keys_filled(32, 0x23), counting_id()), disk_key);
  // Each comparison changes one input and keeps the others: first dk, then the user key, then the
  // disk id.
  EXPECT_NE(derive_disk_key(disk_key_of(0x12), dk, counting_id()), disk_key);
  EXPECT_NE(derive_disk_key(user_key, dk, DiskId::from(keys_filled(16, 1))), disk_key);
  EXPECT_NE(derive_state_key(disk_key, DiskId::from(keys_filled(16, 1))), state_key);
}

TEST(DiskKeys, ObjectKeysAreExactTexts) {
  const DiskId id = counting_id();
  // Written out in full and not built with the id's own hex function, so a fault in that function
  // cannot hide.
  const std::string base = "disks/000102030405060708090a0b0c0d0e0f";
  EXPECT_EQ(dk_object_key(id), base + "/dk");
  EXPECT_EQ(state_object_key(id), base + "/state");
  EXPECT_EQ(journal_prefix(id), base + "/jrnl/");
  EXPECT_EQ(journal_record_key(id, 0), base + "/jrnl/00000000000000000000");
  EXPECT_EQ(journal_record_key(id, 7), base + "/jrnl/00000000000000000007");
  EXPECT_EQ(journal_record_key(id, 63), base + "/jrnl/00000000000000000063");
  // The largest n fills all 20 digits and leaves no padding.
  EXPECT_EQ(journal_record_key(id, std::numeric_limits<std::uint64_t>::max()),
            base + "/jrnl/18446744073709551615");
  // Lexical order is record order.
  EXPECT_LT(journal_record_key(id, 9), journal_record_key(id, 10));
}

// The two optionals are independent. With only stored set, the record is read back; with
// read_error set, the Get fails whether or not a record exists; with neither, the store has no
// record.
struct DkCase {
  const char* name;
  std::optional<Bytes> stored;
  std::optional<StorageError> read_error;
  // Expected: the derived key, the user key, or the storage error.
  enum { Derived, UserKey, Error } expect;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const DkCase& c, std::ostream* os) { *os << c.name; }

class LoadDiskKey : public ::testing::TestWithParam<DkCase> {};

TEST_P(LoadDiskKey, OnlyAMissingRecordFallsBackToTheUserKey) {
  const DkCase& c = GetParam();
  const SecretBytes user_key = disk_key_of(0x11);
  const DiskId id = counting_id();
  auto meta = FakeBlobStore::create();
  if (c.stored) meta->insert(dk_object_key(id), *c.stored);
  // The failure is scripted for this exact key, so it takes effect only if load_disk_key asks for
  // the right object.
  if (c.read_error) meta->script().fail(FakeOp::Get, dk_object_key(id), *c.read_error);

  auto key = load_disk_key(user_key, id, *meta);
  switch (c.expect) {
    case DkCase::Derived:
      ASSERT_TRUE(key.has_value());
      // Comparing with derive_disk_key is enough, because the test of fixed values already pins
      // what that function returns.
      EXPECT_EQ(*key, derive_disk_key(user_key, *c.stored, id));
      break;
    case DkCase::UserKey:
      ASSERT_TRUE(key.has_value());
      EXPECT_EQ(*key, user_key);
      break;
    case DkCase::Error:
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().kind(), CoreError::Storage);
      // The storage error has to arrive with its payload intact, so that the caller can still tell
      // offline from a revoked login.
      EXPECT_EQ(*key.error().storage_error(), *c.read_error);
      break;
  }
  // Exactly one read: the function neither retries nor skips the store, even when it falls back to
  // the user key.
  EXPECT_EQ(meta->script().count(FakeOp::Get, dk_object_key(id)), 1u);
}

// Lengths 31 and 33 sit on either side of the one accepted length. scripted_not_found has a good
// record in the store but reports NotFound, so the fallback has to follow from the error kind.
// auth_revoked has no record at all, yet must not be taken for an absent one.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadDiskKey,
    ::testing::Values(
        DkCase{"stored", keys_filled(32, 0x22), std::nullopt, DkCase::Derived},
        DkCase{"absent", std::nullopt, std::nullopt, DkCase::UserKey},
        DkCase{"scripted_not_found", keys_filled(32, 0x22), StorageError::not_found(), DkCase::UserKey},
        DkCase{"short", keys_filled(31, 0x22), std::nullopt, DkCase::UserKey},
        DkCase{"long", keys_filled(33, 0x22), std::nullopt, DkCase::UserKey},
        DkCase{"offline", keys_filled(32, 0x22), StorageError::offline(), DkCase::Error},
        DkCase{"backend", keys_filled(32, 0x22), StorageError::backend("disco pieno"), DkCase::Error},
        DkCase{"auth_revoked", std::nullopt, StorageError::auth_revoked(), DkCase::Error}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- sealing -----------------------------------------------------------------

TEST(SealedState, InPlaceSealingEqualsTheLibrarysSealingAtEveryLength) {
  const SymKey key = SymKey::from(keys_filled(32, 0x33));
  // Covers empty input, lengths just below, at and above 16 and 64 bytes, and one of 5 MiB + 3,
  // which takes the huge-page branch of make_buffer.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1000u, 100003u, (5u << 20) + 3u}) {
    Bytes plain(n);
    // Because 31 is odd, the byte values repeat only every 256 positions (7, 38, 69, ...), so
    // blocks that were moved or swapped do not look alike.
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (std::string_view label : {kDiskStateLabel, kDiskJournalLabel}) {
      EXPECT_EQ(seal_encoded(plain, key, label), reference_seal(plain, key, label))
          << n << " bytes, " << label;
    }
  }
}

TEST(SealedState, SealsDeterministicallyAndOpensBack) {
  const SecretBytes disk_key = disk_key_of(0x44);
  const DiskId id = counting_id();
  const DiskState state = sample_state();

  auto a = seal_disk_state(state, disk_key.expose(), id);
  auto b = seal_disk_state(state, disk_key.expose(), id);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  // Equal bytes from two separate calls show that nothing random goes into a record.
  EXPECT_EQ(*a, *b);
  // Layout: envelope, then the SealedBlob record whose nonce is the content
  // nonce of the encoded state.
  auto encoded = encode_disk_state(state);
  ASSERT_TRUE(encoded.has_value());
  SymKey state_key = derive_state_key(disk_key, id);
  EXPECT_EQ(*a, reference_seal(*encoded, state_key, kDiskStateLabel));
  // "VLMR" followed by version 1 as a little-endian u16.
  EXPECT_EQ(Bytes(a->begin(), a->begin() + 6), keys_hex("564c4d520100"));
  // Header, algorithm, nonce, commitment and length, then the encoded state and its tag: 78 bytes
  // more than the plaintext.
  EXPECT_EQ(a->size(), 6 + 4 + 12 + 32 + 8 + encoded->size() + 16);

  auto plain = open_state_blob(*a, state_key);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_TRUE(std::ranges::equal(plain->view(), *encoded));
  auto back = decode_disk_state(*plain);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, state);

  // Another state, other bytes (and another nonce).
  DiskState other = state;
  // Changing one number changes the encoding, and through it the nonce that is taken from the
  // plaintext's hash.
  other.next_snapshot_seq = 3;
  EXPECT_NE(*seal_disk_state(other, disk_key.expose(), id), *a);
}

// The previous data format: the SealedBlob's record alone, sealed with the
// bare label. It opens, and says so; journal records never had that form.
TEST(SealedState, PreviousFormatOpensAndIsTold) {
  const SecretBytes disk_key = disk_key_of(0x44);
  const DiskId id = counting_id();
  const Bytes encoded = *encode_disk_state(sample_state());
  const SymKey state_key = derive_state_key(disk_key, id);

  // The associated data is the bare label, without the magic and version that formato::aad would
  // add.
  const SealedBlob blob = seal(state_key.view(), content_nonce(encoded), as_bytes(kDiskStateLabel), encoded);
  const Bytes enveloped = *formato::encode(1, blob);
  // Dropping the six header bytes leaves the record encoding alone, as the previous format stored
  // it.
  const Bytes older(enveloped.begin() + 6, enveloped.end());
  EXPECT_EQ(seal_encoded_previous_format(encoded, state_key, kDiskStateLabel), older);

  bool previous = false;
  auto plain = open_state_blob(older, state_key, &previous);
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_TRUE(std::ranges::equal(plain->view(), encoded));
  EXPECT_TRUE(previous);
  // The flag is still true from the call before, so reading false afterwards shows that the opener
  // clears it and does not merely leave it alone.
  ASSERT_TRUE(open_state_blob(seal_encoded(encoded, state_key, kDiskStateLabel), state_key, &previous));
  EXPECT_FALSE(previous);

  // Under another key, or damaged, it is foreign bytes as before.
  Bytes damaged = older;
  // The last byte belongs to the authentication tag.
  damaged.back() ^= 1;
  // Authentication is what fails here, but the caller sees the envelope's error, since bytes
  // without the magic might be anything.
  EXPECT_EQ(open_state_blob(damaged, state_key, &previous).error(), CoreError(FormatoError::Unrecognised));
  EXPECT_EQ(open_state_blob(older, derive_state_key(disk_key_of(0x45), id)).error(),
            CoreError(FormatoError::Unrecognised));
  // Sealed correctly under the right key and label; it is refused only because the journal opener
  // has no fallback to the previous format.
  const Bytes older_delta =
      seal_encoded_previous_format(*encode_state_delta(StateDelta{}), state_key, kDiskJournalLabel);
  EXPECT_EQ(open_journal_record(older_delta, disk_key, id).error(), CoreError(FormatoError::Unrecognised));
}

// Any record with a codec seals the same way: an engine can seal a struct of
// references to its own fields instead of copying them into a DiskState.
struct StateRef {
  // A reference, so the state has to outlive the StateRef; here it is used only as a temporary
  // within one call.
  const DiskState& state;
};
template <class IO>
void codec(IO& io, StateRef& v) {
  // Overload resolution picks the codec of DiskState, so this wrapper adds no bytes of its own.
  // The cast is needed because codec takes its record by non-const reference in order to serve
  // decoding as well.
  codec(io, const_cast<DiskState&>(v.state));
}

TEST(SealedState, RecordOfReferencesSealsLikeTheState) {
  const SecretBytes disk_key = disk_key_of(0x44);
  const DiskId id = counting_id();
  const DiskState s = sample_state();
  SymKey state_key = derive_state_key(disk_key, id);
  auto sealed = seal_record(StateRef{s}, state_key, kDiskStateLabel);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, *seal_disk_state(s, disk_key.expose(), id));
}

TEST(JournalRecord, SealsDeterministicallyAndOpensBack) {
  const SecretBytes disk_key = disk_key_of(0x44);
  const DiskId id = counting_id();
  DiskState s = sample_state();
  StateDelta delta;
  delta.fat = s.fat.take_delta();
  // The delta lists its placements as a sequence of pairs, so the map is copied in the map's own
  // order.
  delta.placement_added.assign(s.placement.begin(), s.placement.end());
  delta.trash = s.trash;

  auto a = seal_state_delta(delta, disk_key.expose(), id);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, *seal_state_delta(delta, disk_key.expose(), id));
  SymKey state_key = derive_state_key(disk_key, id);
  // The same state key as for a state record, with only the label being different.
  EXPECT_EQ(*a, reference_seal(*encode_state_delta(delta), state_key, kDiskJournalLabel));

  auto back = open_journal_record(*a, disk_key, id);
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, delta);
}

// An opened state or journal record is plaintext (file names, chunk keys):
// its buffer is wiped before it is freed.
TEST(SealedState, OpenedPlaintextIsWipedBeforeItIsFreed) {
  const SecretBytes disk_key = disk_key_of(0x44);
  const DiskId id = counting_id();
  // Long and distinctive, so a match in freed memory cannot be chance.
  const std::string secret_label = "etichetta-riservata-Q7xK2mP9vL4n";
  DiskState s = sample_state();
  s.size_history.push_back(SizePoint{2000, 20, 2, "manual", secret_label});
  // Sealed before the watch begins, so buffers freed by the encoding and sealing are not counted
  // against the opener.
  const Bytes sealed = *seal_disk_state(s, disk_key.expose(), id);
  const SymKey state_key = derive_state_key(disk_key, id);

  velmora::testing::FreedMemoryWatch state_watch;
  {
    // The inner scope makes the plaintext buffer go away while the watch is still running.
    auto plain = open_state_blob(sealed, state_key);
    ASSERT_TRUE(plain);
    // Shows that the label really is in the opened plaintext; without this, not finding it in
    // freed memory would prove nothing.
    ASSERT_NE(std::search(plain->view().begin(), plain->view().end(), secret_label.begin(),
                          secret_label.end()),
              plain->view().end());
  }
  state_watch.stop();
  // The watch must have seen at least one freed block, or the check after it would pass without
  // having looked at anything.
  EXPECT_GT(state_watch.blocks(), 0u);
  EXPECT_FALSE(state_watch.saw(as_bytes(secret_label)));

  StateDelta delta;
  delta.trash.push_back(
      TrashEntry{4, "/" + secret_label, NodeKind::File, InodeId::from(keys_filled(16, 5)), 7});
  const Bytes record = *seal_state_delta(delta, disk_key.expose(), id);
  velmora::testing::FreedMemoryWatch journal_watch;
  // The decoded delta is kept alive past the end of the watch, so its own copy of the label is not
  // freed while being watched; what is checked is the opener's working memory.
  auto back = open_journal_record(record, disk_key, id);
  journal_watch.stop();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, delta);
  EXPECT_GT(journal_watch.blocks(), 0u);
  EXPECT_FALSE(journal_watch.saw(as_bytes(secret_label)));
}

// ---- refusals ----------------------------------------------------------------

TEST(SealedState, WrongKeyOrLabelOrDamageIsACryptoError) {
  const SecretBytes disk_key = disk_key_of(0x44);
  const DiskId id = counting_id();
  const DiskState state = sample_state();
  const Bytes sealed = *seal_disk_state(state, disk_key.expose(), id);
  const SymKey state_key = derive_state_key(disk_key, id);

  auto crypto_kind = [](const CoreResult<WipedBytes>& r) -> std::optional<CryptoError::Kind> {
    // Success and errors of another kind both give nullopt, so they fail the comparisons below,
    // and crypto_error() is dereferenced only for a crypto error.
    if (r || r.error().kind() != CoreError::Crypto) return std::nullopt;
    return r.error().crypto_error()->kind();
  };

  // Another disk's key, or the same key under another disk id.
  EXPECT_EQ(crypto_kind(open_state_blob(sealed, derive_state_key(disk_key_of(0x45), id))),
            CryptoError::CommitmentMismatch);
  // The disk id goes into the state key, so another id gives another key, which the commitment
  // catches before anything is decrypted.
  EXPECT_EQ(crypto_kind(open_state_blob(sealed, derive_state_key(disk_key, DiskId{}))),
            CryptoError::CommitmentMismatch);
  // The right key with the journal's label.
  EXPECT_EQ(crypto_kind(open_sealed_record(sealed, state_key, kDiskJournalLabel)),
            CryptoError::AeadFailed);
  // A flipped byte in the ciphertext, in the tag, in the nonce.
  const std::size_t body = sealed_record::kPrefixSize;
  // Offset 62 is the first ciphertext byte, the last byte is in the tag, and offset 10 is the
  // first nonce byte, after 6 header and 4 algorithm bytes. The exact kind is not fixed: the
  // commitment covers the nonce, so that damage can be found earlier than damage to the
  // ciphertext.
  for (std::size_t at : {body, sealed.size() - 1, std::size_t{10}}) {
    Bytes damaged = sealed;
    damaged[at] ^= 0x01;
    EXPECT_TRUE(crypto_kind(open_state_blob(damaged, state_key)).has_value()) << at;
  }

  // A journal record sealed with the state's label, and a state opened as a
  // journal record: authentication fails, not the envelope.
  const Bytes encoded_delta = *encode_state_delta(StateDelta{});
  // The key is right and the commitment therefore matches, leaving the label as the only
  // difference.
  const Bytes wrong_label = seal_encoded(encoded_delta, state_key, kDiskStateLabel);
  auto j = open_journal_record(wrong_label, disk_key, id);
  ASSERT_FALSE(j.has_value());
  EXPECT_EQ(j.error(), CoreError(CryptoError::AeadFailed));
  EXPECT_EQ(open_journal_record(sealed, disk_key, id).error(), CoreError(CryptoError::AeadFailed));
}

// For StateSerde the test compares only the kind of `expected`, so the text given in those rows
// has no effect.
struct EnvelopeCase {
  const char* name;
  Bytes bytes;
  CoreError expected;
};
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

class DamagedEnvelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(DamagedEnvelope, IsRefusedBeforeAnyKeyIsTried) {
  const EnvelopeCase& c = GetParam();
  // The same fill byte and disk id as in sealed_sample, so the key is the right one and each
  // refusal comes from the damaged bytes.
  const SecretBytes disk_key = disk_key_of(0x44);
  const SymKey state_key = derive_state_key(disk_key, counting_id());
  auto state = open_state_blob(c.bytes, state_key);
  ASSERT_FALSE(state.has_value());
  // Both openers get the same bytes and must agree, although only the state opener tries the
  // previous format.
  auto journal = open_journal_record(c.bytes, disk_key, counting_id());
  ASSERT_FALSE(journal.has_value());
  if (c.expected.kind() == CoreError::StateSerde) {
    // The decoder's text is its own; the kind is what callers act on.
    EXPECT_EQ(state.error().kind(), CoreError::StateSerde) << state.error().display();
    EXPECT_EQ(journal.error().kind(), CoreError::StateSerde) << journal.error().display();
  } else {
    EXPECT_EQ(state.error(), c.expected) << state.error().display();
    EXPECT_EQ(journal.error(), c.expected) << journal.error().display();
  }
}

// The content is plain text and not an encoded state, which is enough because these cases fail
// before any decoding of the plaintext. Its 9 bytes give a record of 87.
Bytes sealed_sample() {
  return seal_encoded(as_bytes("contenuto"), derive_state_key(disk_key_of(0x44), counting_id()),
                      kDiskStateLabel);
}
// Looks like a record in the previous format but was sealed with the envelope's associated data.
// The fallback for old states therefore fails to authenticate it, and the result is Unrecognised.
Bytes bare_blob() {
  Bytes b = sealed_sample();
  return Bytes(b.begin() + 6, b.end());
}
Bytes cut(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}
// Overwrites the version after the magic, low byte first. 258 is stored as 02 01, so a reader that
// took only the low byte would report 2, and one that swapped the bytes would report 513.
Bytes with_version(std::uint16_t v) {
  Bytes b = sealed_sample();
  b[4] = static_cast<std::uint8_t>(v);
  b[5] = static_cast<std::uint8_t>(v >> 8);
  return b;
}
// Offset 6 is the lowest byte of the four-byte algorithm field, directly after the envelope
// header.
Bytes with_algorithm(std::uint8_t alg) {
  Bytes b = sealed_sample();
  b[6] = alg;
  return b;
}

// Cutting at 40 bytes ends inside the commitment, which occupies offsets 22 to 53. Removing only
// the last byte leaves all the fields readable, but the length field still says 25 while 24 bytes
// remain.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedEnvelope,
    ::testing::Values(
        EnvelopeCase{"empty", {}, CoreError(FormatoError::Unrecognised)},
        EnvelopeCase{"three_bytes", keys_hex("564c4d"), CoreError(FormatoError::Unrecognised)},
        EnvelopeCase{"magic_only", keys_hex("564c4d52"), CoreError(FormatoError::Truncated)},
        EnvelopeCase{"magic_and_one", keys_hex("564c4d5201"), CoreError(FormatoError::Truncated)},
        EnvelopeCase{"other_magic", keys_hex("564c4d5301000000"), CoreError(FormatoError::Unrecognised)},
        EnvelopeCase{"bare_sealed_blob", bare_blob(), CoreError(FormatoError::Unrecognised)},
        EnvelopeCase{"version_0", with_version(0),
                     CoreError(FormatoError(FormatoError::Unsupported, 0))},
        EnvelopeCase{"version_2", with_version(2), CoreError(FormatoError(FormatoError::Newer, 2))},
        EnvelopeCase{"version_258", with_version(258),
                     CoreError(FormatoError(FormatoError::Newer, 258))},
        EnvelopeCase{"header_only", keys_hex("564c4d520100"), CoreError::state_serde("")},
        EnvelopeCase{"blob_cut_short", cut(sealed_sample(), 40), CoreError::state_serde("")},
        EnvelopeCase{"ciphertext_cut_short", cut(sealed_sample(), sealed_sample().size() - 1),
                     CoreError::state_serde("")},
        EnvelopeCase{"unknown_algorithm", with_algorithm(1), CoreError::state_serde("")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JournalRecord, PlaintextThatIsNoDeltaIsAStateSerdeError) {
  const SecretBytes disk_key = disk_key_of(0x44);
  const DiskId id = counting_id();
  const SymKey state_key = derive_state_key(disk_key, id);
  // Authentic, but a count far larger than the bytes that follow.
  const Bytes sealed = seal_encoded(keys_filled(8, 0xff), state_key, kDiskJournalLabel);
  // Key and label are right, so decryption succeeds and the error can only come from decoding the
  // delta. The eight 0xff bytes read as a count of 2^64 - 1, which has to be refused and not used
  // to allocate.
  auto r = open_journal_record(sealed, disk_key, id);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CoreError::StateSerde);
}

// ---- sizes -------------------------------------------------------------------

PlacementEntry placed(std::uint8_t data, std::uint8_t parity, std::uint64_t ct_len) {
  PlacementEntry e;
  e.ec = EcParams{data, parity};
  e.ct_len = ct_len;
  return e;
}

TEST(PlacementStoredBytes, CountsWholeFragmentsOfEveryEntry) {
  struct Case {
    std::vector<PlacementEntry> entries;
    std::uint64_t expected;
  };
  // The last row adds up three entries: 6 fragments of 3 bytes, one of 7, and 4 of a single byte,
  // since 1 / 3 rounds up to 1.
  const std::vector<Case> cases = {
      {{}, 0},
      {{placed(4, 2, 10)}, 18},  // 6 fragments of 3 bytes
      {{placed(0, 0, 5)}, 5},    // data 0 counts as 1
      {{placed(0, 2, 5)}, 15},
      {{placed(4, 2, 8)}, 12},  // exact multiple: no rounding
      {{placed(4, 2, 0)}, 0},
      {{placed(1, 0, 7)}, 7},
      {{placed(4, 2, 10), placed(1, 0, 7), placed(3, 1, 1)}, 18 + 7 + 4},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    PlacementMap map;
    // Each entry gets its own chunk id, from k + 1, because emplace would silently drop a second
    // entry under the same key and the sum would come out too small.
    for (std::size_t k = 0; k < cases[i].entries.size(); ++k)
      map.emplace(ChunkId::from(keys_filled(32, static_cast<std::uint8_t>(k + 1))), cases[i].entries[k]);
    EXPECT_EQ(placement_stored_bytes(map), cases[i].expected) << "case " << i;
  }
}

}  // namespace
}  // namespace velmora
