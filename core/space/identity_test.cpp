/*
 * Tests the identity record on a real local store and on a scripted fake one. The first test
 * creates an identity, checks that a second call changes nothing, then takes the stored bytes
 * apart to verify layout, key derivation and sealing. The second injects storage failures and a
 * damaged record, and checks what is left in the store after each.
 */
#include "core/space/identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "core/records/account_records.hpp"
#include "core/records/formato.hpp"
#include "crypto/hash.hpp"
#include "crypto/seal.hpp"
#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/codec.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeBlobStore;
using testing::FakeOp;

class IdentityDir : public velmora::testing::TempDir {
 public:
  IdentityDir() : velmora::testing::TempDir("velmora-identity") {}
};

TEST(Identity, CreatedOnceOnALocalSpace) {
  IdentityDir dir;
  auto local = LocalStore::open("local", dir.path());
  ASSERT_TRUE(local.has_value());
  BlobStorePtr store = ObjectBlobStore::create(*local);
  const SecretBytes user_key = SecretBytes::generate();

  EXPECT_EQ(load_identity(*store), std::nullopt);
  auto first = ensure_identity(*store, user_key);
  ASSERT_TRUE(first.has_value());
  const Bytes stored = *store->get("identity");
  EXPECT_EQ(load_identity(*store), *first);

  auto second = ensure_identity(*store, user_key);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  // Comparing the stored bytes as well shows that the record was not sealed or written anew.
  EXPECT_EQ(*store->get("identity"), stored);

  // The bare record: the public key first, no envelope.
  ASSERT_GE(stored.size(), 32u);
  EXPECT_EQ(0, std::memcmp(stored.data(), first->data(), 32));
  auto record = decode_record<IdentityRecord>(stored);
  ASSERT_TRUE(record.has_value());

  // The sealed half is the secret of that public key, under the identity key
  // with the bare label as associated data, and opens no other way.
  SymKey key = identity_key(user_key);
  EXPECT_EQ(key, subkey(user_key.expose(), as_bytes("ozugyqc-gmmincqo-z9")));
  auto secret = open_sealed(key.view(), record->sealing_secret, as_bytes("ozugyqc-gmmincqo-z9"));
  ASSERT_TRUE(secret.has_value());
  ASSERT_EQ(secret->size(), 32u);
  EXPECT_EQ(record->sealing_secret.nonce, content_nonce(*secret));
  std::array<std::uint8_t, 32> derived_public{};
  // Recomputes the public key from the opened secret, which proves that the two stored halves
  // belong together.
  ASSERT_EQ(crypto_scalarmult_base(derived_public.data(), secret->data()), 0);
  EXPECT_EQ(derived_public, *first);

  // The versioned form of the associated data must fail: this record is bound to the bare label,
  // and switching forms would make stored identities impossible to open.
  EXPECT_FALSE(open_sealed(key.view(), record->sealing_secret,
                           formato::aad("ozugyqc-gmmincqo-z9", formato::kVersion)));
  SymKey other = identity_key(SecretBytes::generate());
  EXPECT_FALSE(open_sealed(other.view(), record->sealing_secret, as_bytes("ozugyqc-gmmincqo-z9")));
  key.wipe();
}

TEST(Identity, FailuresLeaveNoIdentityAndDamageIsNotRepaired) {
  auto store = FakeBlobStore::create();
  const SecretBytes user_key = SecretBytes::generate();

  store->script().fail(FakeOp::Get, "identity", StorageError::offline());
  EXPECT_EQ(load_identity(*store).error().kind(), CoreError::Storage);

  store->script().fail(FakeOp::Put, "identity", StorageError::backend("x"));
  auto failed = ensure_identity(*store, user_key);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Storage);
  // A failed write leaves nothing behind, so the next call can start over and create the identity.
  EXPECT_FALSE(store->current("identity").has_value());

  auto created = ensure_identity(*store, user_key);
  ASSERT_TRUE(created.has_value());

  // Forty bytes cover the 32-byte public key but leave eight that do not decode as a sealed
  // secret.
  store->insert("identity", Bytes(40, 7));
  EXPECT_EQ(load_identity(*store).error().kind(), CoreError::StateSerde);
  EXPECT_EQ(ensure_identity(*store, user_key).error().kind(), CoreError::StateSerde);
  // The damaged bytes must survive, since a new pair would silently change the public key of the
  // space.
  EXPECT_EQ(store->current("identity"), Bytes(40, 7));
}

}  // namespace
}  // namespace velmora
