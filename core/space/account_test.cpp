/*
 * Exercises the account operations against two kinds of store. AccountOnLocalStore runs whole
 * sequences (create, unlock, password change, recovery, damaged records) on a store in a temporary
 * folder, while AccountOnFakeStore scripts failing reads and writes to pin the order of primary
 * and backup access. Both fixtures send diagnostic lines to an AccountLog with a fixed clock,
 * which lets tests compare the lines exactly. The restore flag is process-wide, so both fixtures
 * also hold a guard for it. The last tests check the recovery text and the password wrap without a
 * store.
 */
#include "core/space/account.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/records/formato.hpp"
#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "tests/support/fake_blob_store.hpp"
#include "tests/support/scoped_notice.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/codec.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::FakeBlobStore;
using testing::FakeOp;

// Gives this suite's temporary folders a recognisable prefix.
class AccountDir : public velmora::testing::TempDir {
 public:
  AccountDir() : velmora::testing::TempDir("velmora-account") {}
};

// Cheap Argon2id costs so each derivation takes microseconds.
constexpr KdfParams kCheap{8, 1, 1};

// Account lines go to `lines` (debug logging on, no log file known).
class AccountLog {
 public:
  // Supplies the three functions of a DiagEnvironment: a variable lookup that knows only the debug
  // switch, a constant clock, and a sink that appends to lines_. The sink captures `this`, so an
  // AccountLog must not be copied or moved while its environment is in use.
  AccountLog()
      : env_{[](const char* name) -> std::optional<std::string> {
               if (std::string_view(name) == "VELMORA_DBG_LOG") return "1";
               return std::nullopt;
             },
             [] { return std::uint64_t{1797214591}; },
             [this](std::string_view line) { lines_.emplace_back(line); }} {}

  // The options point at env_ and are valid only as long as this AccountLog lives.
  AccountOptions options(KdfParams kdf = kCheap) const { return {kdf, &env_}; }
  const std::vector<std::string>& lines() const { return lines_; }
  void clear() { lines_.clear(); }

 private:
  DiagEnvironment env_;
  std::vector<std::string> lines_;
};

// The stamp is the constant clock value of AccountLog written out in UTC; the two have to be
// changed together.
std::string line_of(std::string_view event_and_detail) {
  return "[2026-12-14 02:16:31 UTC] account: " + std::string(event_and_detail) + "\n";
}

// A missing key and a failed read both give empty bytes, so comparing two of these proves
// something only when one is known to be non-empty.
Bytes stored(BlobStore& store, std::string_view key) {
  auto bytes = store.get(key);
  return bytes ? *bytes : Bytes{};
}

// A real local data space: a LocalStore in a temporary folder behind the blob
// adapter, as the product opens it.
class AccountOnLocalStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = LocalStore::open("local", dir_.path() / "space");
    ASSERT_TRUE(local.has_value());
    local_ = *local;
    store_ = ObjectBlobStore::create(local_);
  }

  // Members are destroyed in reverse order, so the store and its adapter go before the folder they
  // work in.
  testing::ScopedNotice<&take_core_notice_flag> restored_notice_;
  AccountDir dir_;
  std::shared_ptr<LocalStore> local_;
  BlobStorePtr store_;
  AccountLog log_;
};

TEST_F(AccountOnLocalStore, CreateUnlockRefuseAndChangePassword) {
  const AccountOptions opts = log_.options();
  // Comparing the result with a bool also requires success: a storage error does not equal false.
  EXPECT_EQ(account_exists(*store_, opts), false);
  auto user_key = create_account(*store_, "prima", opts);
  ASSERT_TRUE(user_key.has_value());
  EXPECT_EQ(account_exists(*store_, opts), true);

  // 6 envelope bytes and 137 record bytes, the same under both keys.
  EXPECT_EQ(stored(*store_, "account").size(), 143u);
  EXPECT_EQ(stored(*store_, "account"), stored(*store_, "account.bak"));
  // One line in total: looking for an account that does not exist logs nothing, and the single
  // save logs its size.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{line_of("written 143 byte (+backup)")});

  auto unlocked = unlock_user_key(*store_, "prima", opts);
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_TRUE(*unlocked == *user_key);
  // Differs from the right password only in the case of its first letter.
  EXPECT_EQ(unlock_user_key(*store_, "Prima", opts).error().kind(), CoreError::BadPassword);
  EXPECT_EQ(unlock_user_key(*store_, "", opts).error().kind(), CoreError::BadPassword);
  EXPECT_EQ(create_account(*store_, "altra", opts).error().kind(), CoreError::AccountExists);
  EXPECT_EQ(account_has_recovery(*store_, opts), false);

  // A wrong current password writes nothing.
  const Bytes before = stored(*store_, "account");
  EXPECT_EQ(change_account_password(*store_, "sbagliata", "nuova", opts).error().kind(),
            CoreError::BadPassword);
  EXPECT_EQ(stored(*store_, "account"), before);

  // The new record takes the costs of the call, not those of the old record.
  const KdfParams other{16, 2, 1};
  ASSERT_TRUE(change_account_password(*store_, "prima", "seconda", log_.options(other)));
  EXPECT_EQ(unlock_user_key(*store_, "prima", opts).error().kind(), CoreError::BadPassword);
  auto after_change = unlock_user_key(*store_, "seconda", opts);
  ASSERT_TRUE(after_change.has_value());
  // The new password opens the same user key, so data encrypted under it stays readable after the
  // change.
  EXPECT_TRUE(*after_change == *user_key);
  EXPECT_EQ(load_account(*store_, opts)->kdf, other);
}

TEST_F(AccountOnLocalStore, RecoveryKeyResetsThePasswordAndKeepsWorking) {
  const AccountOptions opts = log_.options();
  auto user_key = create_account(*store_, "pw", opts);
  ASSERT_TRUE(user_key.has_value());
  // 64 times 'a' is a well-formed recovery key, so the refusal comes from the absent wrap and not
  // from the parser.
  EXPECT_EQ(recover_account(*store_, std::string(64, 'a'), "x", opts).error().kind(),
            CoreError::BadPassword);  // no recovery wrap yet

  const Bytes before = stored(*store_, "account");
  EXPECT_EQ(generate_recovery_key(*store_, "wrong", opts).error().kind(), CoreError::BadPassword);
  EXPECT_EQ(stored(*store_, "account"), before);

  auto text = generate_recovery_key(*store_, "pw", opts);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 71u);
  // The 143 bytes from before plus the 104 of a second blob; the recovery tag byte was already
  // counted.
  EXPECT_EQ(stored(*store_, "account").size(), 247u);
  EXPECT_EQ(account_has_recovery(*store_, opts), true);
  // The password still opens the same record.
  EXPECT_TRUE(*unlock_user_key(*store_, "pw", opts) == *user_key);

  // The variants below change only case and separators, so each must parse to the same key.
  std::string upper = *text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string blanks = *text;
  std::replace(blanks.begin(), blanks.end(), '-', ' ');
  std::string lines = *text;
  std::replace(lines.begin(), lines.end(), '-', '\n');
  std::string undashed = *text;
  std::erase(undashed, '-');

  int round = 0;
  for (const std::string& typed : {*text, upper, blanks, lines, undashed}) {
    SCOPED_TRACE(typed);
    // A new password each round, so the unlock proves that this very round took effect. Five
    // spellings end with "nuova-4", which the second recovery key below relies on.
    const std::string password = "nuova-" + std::to_string(round++);
    ASSERT_TRUE(recover_account(*store_, typed, password, opts));
    auto unlocked = unlock_user_key(*store_, password, opts);
    ASSERT_TRUE(unlocked.has_value());
    EXPECT_TRUE(*unlocked == *user_key);
    EXPECT_EQ(account_has_recovery(*store_, opts), true);
  }
  // The resets replaced the password wrap, so the original password is out.
  EXPECT_EQ(unlock_user_key(*store_, "pw", opts).error().kind(), CoreError::BadPassword);

  // Typing slips that leave 63 or 65 digits are no key; nothing is written.
  std::string letter_o = *text;
  const std::size_t zero = text->find('0');
  // An 'o' is no hexadecimal digit and is skipped, which leaves 63. A key without a zero has its
  // first digit replaced instead, with the same count.
  letter_o[zero == std::string::npos ? 0 : zero] = 'o';
  const Bytes kept = stored(*store_, "account");
  for (const std::string& typed : {text->substr(0, 70), *text + "a", letter_o}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(recover_account(*store_, typed, "x", opts).error().kind(), CoreError::BadPassword);
  }
  EXPECT_EQ(stored(*store_, "account"), kept);

  // A second recovery key replaces the first.
  auto second = generate_recovery_key(*store_, "nuova-4", opts);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *text);
  // Still a well-formed key, but the wrap it opened has been overwritten.
  EXPECT_EQ(recover_account(*store_, *text, "x", opts).error().kind(), CoreError::BadPassword);
  ASSERT_TRUE(recover_account(*store_, *second, "ultima", opts));
  EXPECT_TRUE(*unlock_user_key(*store_, "ultima", opts) == *user_key);
}

TEST_F(AccountOnLocalStore, NoSecretReachesTheLog) {
  const AccountOptions opts = log_.options();
  auto user_key = create_account(*store_, "segreto-pw", opts);
  ASSERT_TRUE(user_key.has_value());
  auto text = generate_recovery_key(*store_, "segreto-pw", opts);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(recover_account(*store_, *text, "segreto-nuovo", opts));
  ASSERT_TRUE(change_account_password(*store_, "segreto-nuovo", "segreto-3", opts));

  std::string digits = *text;
  // The stored lines are searched for the first eight digits. These form the first group of the
  // dashed text too, so either spelling of the key would be found.
  std::erase(digits, '-');
  const std::string user_hex = to_hex(user_key->expose());
  // Without lines the loop below would pass without checking anything.
  ASSERT_FALSE(log_.lines().empty());
  for (const std::string& line : log_.lines()) {
    SCOPED_TRACE(line);
    // All three passwords used above contain this word, so one search covers them.
    EXPECT_EQ(line.find("segreto"), std::string::npos);
    EXPECT_EQ(line.find(digits.substr(0, 8)), std::string::npos);
    EXPECT_EQ(line.find(user_hex.substr(0, 8)), std::string::npos);
    // With 0 as the start position, rfind is a prefix test. Each of the four operations saves
    // once, so no other event may appear.
    EXPECT_EQ(line.rfind("[2026-12-14 02:16:31 UTC] account: written ", 0), 0u);
  }
}

// A record from a store we do not control may carry any costs: the refusal
// is CoreError::Crypto, before any allocation the costs ask for.
TEST_F(AccountOnLocalStore, HostileStoredCostsAreRefusedAsCrypto) {
  const AccountOptions opts = log_.options();
  ASSERT_TRUE(create_account(*store_, "pw", opts));
  // The forged records keep the salt and wraps of this one, so the costs are the only thing that
  // can be refused.
  auto genuine = load_account(*store_, opts);
  ASSERT_TRUE(genuine.has_value());

  // Each row breaks one bound: too much memory, too many iterations or lanes, or a value below the
  // minimum. The row with 1000 lanes also raises the memory to 8 KiB per lane, the least Argon2
  // accepts, so that the lane count is what gets refused.
  const KdfParams hostile[] = {
      {0xFFFFFFFFu, 1, 1},  // 4 TiB of memory
      {4u * 1024 * 1024, 1, 1},
      {8, 1000, 1},
      {8 * 1000, 1, 1000},
      {8, 0xFFFFFFFFu, 1},
      {4, 1, 1},  // below the minimum
      {8, 0, 1},
      {8, 1, 0},
  };
  for (const KdfParams& kdf : hostile) {
    SCOPED_TRACE(std::to_string(kdf.mem_kib) + "/" + std::to_string(kdf.iterations) + "/" +
                 std::to_string(kdf.parallelism));
    AccountRecord forged = *genuine;
    forged.kdf = kdf;
    // Encoded in the regular way, so the record passes the envelope check and the decoder and
    // reaches key derivation.
    auto bytes = formato::encode(formato::kVersion, forged);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(store_->put("account", *bytes));
    for (auto result : {unlock_user_key(*store_, "pw", opts).error(),
                        change_account_password(*store_, "pw", "x", opts).error(),
                        generate_recovery_key(*store_, "pw", opts).error()}) {
      EXPECT_EQ(result.kind(), CoreError::Crypto);
      ASSERT_NE(result.crypto_error(), nullptr);
      EXPECT_EQ(*result.crypto_error(), CryptoError::KdfFailed);
    }
    // None of the three operations wrote: password change and recovery key both stop at the
    // unwrap.
    EXPECT_EQ(stored(*store_, "account"), *bytes);
  }
}

TEST_F(AccountOnLocalStore, DamagedRecordsAreReported) {
  const AccountOptions opts = log_.options();
  ASSERT_TRUE(create_account(*store_, "pw", opts));
  const Bytes good = stored(*store_, "account");

  // A foreign primary copy is not replaced by the intact backup.
  Bytes foreign = good;
  foreign[0] = 'X';
  ASSERT_TRUE(store_->put("account", foreign));
  // Damage in the envelope is found by formato::parse, before any field is decoded.
  EXPECT_EQ(load_account(*store_, opts).error().kind(), CoreError::Format);
  EXPECT_EQ(unlock_user_key(*store_, "pw", opts).error().kind(), CoreError::Format);

  // A record cut short does not decode.
  ASSERT_TRUE(store_->put("account", ByteView(good).first(40)));
  // 40 bytes are the 6 of the envelope and 34 of the record. Mode, salt and costs take 32 of
  // those, so the cut falls 2 bytes into the wrapped key's blob.
  EXPECT_EQ(load_account(*store_, opts).error().kind(), CoreError::StateSerde);

  // A flipped bit in the wrapped key reads as a bad password.
  Bytes flipped = good;
  // With 143 bytes this is offset 138, or 132 within the record, inside the ciphertext at 88 to
  // 135. The lengths stay valid, so the record decodes and only the unwrap fails.
  flipped[good.size() - 5] ^= 1;
  ASSERT_TRUE(store_->put("account", flipped));
  EXPECT_EQ(unlock_user_key(*store_, "pw", opts).error().kind(), CoreError::BadPassword);
}

// Scripted failures need the fake store.
class AccountOnFakeStore : public ::testing::Test {
 protected:
  testing::ScopedNotice<&take_core_notice_flag> restored_notice_;

  Bytes make_record() {
    // A separate store and log keep this setup out of the calls and lines a test inspects. Each
    // call creates a new account, so two records made here differ.
    FakeBlobStore scratch;
    AccountLog quiet;
    EXPECT_TRUE(create_account(scratch, "pw", quiet.options()));
    return *scratch.current("account");
  }

  std::shared_ptr<FakeBlobStore> store_ = FakeBlobStore::create();
  AccountLog log_;
};

TEST_F(AccountOnFakeStore, RestoresThePrimaryCopyFromTheBackup) {
  const AccountOptions opts = log_.options();
  const Bytes record = make_record();
  store_->insert("account.bak", record);

  // A plain existence check is enough to trigger the restore.
  EXPECT_EQ(account_exists(*store_, opts), true);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{line_of("restore-from-backup 143 byte")});
  EXPECT_EQ(store_->current("account"), record);
  EXPECT_TRUE(take_core_notice_flag());
  // The first call cleared the flag.
  EXPECT_FALSE(take_core_notice_flag());

  // The restored record blocks a new account, so a lost primary copy does not lead to a second
  // user key.
  EXPECT_EQ(create_account(*store_, "other", opts).error().kind(), CoreError::AccountExists);
  EXPECT_TRUE(unlock_user_key(*store_, "pw", opts).has_value());
  EXPECT_FALSE(take_core_notice_flag());  // the primary copy is back: no second restore
}

TEST_F(AccountOnFakeStore, FailedRestoreWriteStillReadsTheBackup) {
  const AccountOptions opts = log_.options();
  const Bytes record = make_record();
  store_->insert("account.bak", record);
  // Only writes to "account" fail; reading the backup still works.
  store_->script().fail_always(FakeOp::Put, "account", StorageError::backend("disco pieno"));

  auto bytes = read_account_bytes(*store_, opts);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, record);
  // The order matters: the restore is announced before its write is tried.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{line_of("restore-from-backup 143 byte"),
                                      line_of("restore-put-failed backend: disco pieno")}));
  EXPECT_FALSE(store_->current("account").has_value());
  // The flag is raised although the primary copy could not be written back.
  EXPECT_TRUE(take_core_notice_flag());
  // The primary copy is still missing, so this read goes through the backup once more.
  EXPECT_TRUE(unlock_user_key(*store_, "pw", opts).has_value());
}

TEST_F(AccountOnFakeStore, MissingAndUnreachableRecords) {
  const AccountOptions opts = log_.options();
  EXPECT_EQ(load_account(*store_, opts).error().kind(), CoreError::NoAccount);
  EXPECT_EQ(unlock_user_key(*store_, "pw", opts).error().kind(), CoreError::NoAccount);
  EXPECT_EQ(change_account_password(*store_, "a", "b", opts).error().kind(), CoreError::NoAccount);
  // "x" is no recovery key either; NoAccount shows that the record is looked up before the text is
  // parsed.
  EXPECT_EQ(recover_account(*store_, "x", "b", opts).error().kind(), CoreError::NoAccount);
  // The two queries turn NoAccount into a plain false, where the operations above report it as an
  // error.
  EXPECT_EQ(account_exists(*store_, opts), false);
  EXPECT_EQ(account_has_recovery(*store_, opts), false);

  // An unreachable primary copy is an error; the backup is not consulted.
  store_->insert("account.bak", make_record());
  store_->script().fail_always(FakeOp::Get, "account", StorageError::offline());
  // Drops the calls made so far, so the check below sees only those of the three operations.
  store_->script().clear_log();
  // create_account fails in its existence check: an unreachable account must not be taken for an
  // absent one and replaced.
  for (auto error : {load_account(*store_, opts).error(), account_exists(*store_, opts).error(),
                     create_account(*store_, "pw", opts).error()}) {
    EXPECT_EQ(error.kind(), CoreError::Storage);
    EXPECT_EQ(error.display(), "storage: offline: server non raggiungibile");
  }
  // Neither read nor written: the fallback needs a primary copy reported as missing.
  for (const auto& call : store_->script().calls()) EXPECT_NE(call.key, "account.bak");
  EXPECT_FALSE(take_core_notice_flag());
}

TEST_F(AccountOnFakeStore, FailedWritesOfASave) {
  const AccountOptions opts = log_.options();
  // Not a valid record, only bytes that are easy to recognise; nothing decodes them while the
  // primary copy exists.
  const Bytes old_backup = {1, 2, 3};
  store_->insert("account.bak", old_backup);
  store_->insert("account", make_record());
  auto record = load_account(*store_, opts);
  ASSERT_TRUE(record.has_value());
  // The costs serve as a marker to tell saved versions apart. The key is not rewrapped, so this
  // record is only loaded and never unlocked.
  record->kdf = {16, 1, 1};

  // A failed backup write does not fail the save.
  store_->script().fail(FakeOp::Put, "account.bak", StorageError::backend("quota"));
  log_.clear();
  ASSERT_TRUE(save_account(*store_, *record, opts));
  EXPECT_EQ(log_.lines(), std::vector<std::string>{line_of("backup-failed backend: quota")});
  EXPECT_EQ(store_->current("account.bak"), old_backup);
  // The primary copy took the new record even though the backup stayed behind.
  EXPECT_EQ(load_account(*store_, opts)->kdf, record->kdf);

  // A failed primary write fails it, with nothing written and no line.
  store_->script().fail(FakeOp::Put, "account", StorageError::offline());
  log_.clear();
  record->kdf = {24, 1, 1};
  auto failed = save_account(*store_, *record, opts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), CoreError::Storage);
  EXPECT_TRUE(log_.lines().empty());
  // The save returned at the failed primary write, before it reached the backup.
  EXPECT_EQ(store_->current("account.bak"), old_backup);
  // These are the costs of the first save; {24, 1, 1} never arrived.
  EXPECT_EQ(load_account(*store_, opts)->kdf, (KdfParams{16, 1, 1}));
}

TEST_F(AccountOnFakeStore, CopyAccountRecord) {
  const AccountOptions opts = log_.options();
  auto source = FakeBlobStore::create();
  source->insert("account", make_record());
  const Bytes source_bytes = *source->current("account");

  // Without overwrite, a target with only a backup counts as having an account.
  const Bytes target_record = make_record();
  // Differs from the source's record, so the comparison below shows which of the two the target
  // holds.
  store_->insert("account.bak", target_record);
  // Leaving the target alone is a success, not an error; its primary copy now comes from its own
  // backup.
  ASSERT_TRUE(copy_account_record(*store_, *source, false, opts));
  EXPECT_EQ(store_->current("account"), target_record);
  EXPECT_TRUE(take_core_notice_flag());

  // With overwrite, both keys take the source's bytes as stored.
  ASSERT_TRUE(copy_account_record(*store_, *source, true, opts));
  EXPECT_EQ(store_->current("account"), source_bytes);
  EXPECT_EQ(store_->current("account.bak"), source_bytes);

  // Into an empty target, even when its backup write fails.
  auto empty = FakeBlobStore::create();
  empty->script().fail(FakeOp::Put, "account.bak", StorageError::backend("x"));
  log_.clear();
  ASSERT_TRUE(copy_account_record(*empty, *source, false, opts));
  EXPECT_EQ(empty->current("account"), source_bytes);
  // Unlike save_account, the copy drops a failed backup write without a line.
  EXPECT_TRUE(log_.lines().empty());

  auto nothing = FakeBlobStore::create();
  // The overwrite flag skips only the check of the target; a source without an account still
  // fails.
  EXPECT_EQ(copy_account_record(*empty, *nothing, true, opts).error().kind(), CoreError::NoAccount);
}

TEST(RecoveryKeyText, FormatAndParse) {
  SymKey key;
  // The cast keeps the low eight bits: bytes 0 to 3 are 0, 37, 74 and 111, or 00 25 4a 6f, and
  // byte 7 wraps from 259 to 3.
  for (std::size_t i = 0; i < SymKey::size; ++i) key.bytes[i] = static_cast<std::uint8_t>(i * 37);
  const std::string text = recovery_key_text(key);
  ASSERT_EQ(text.size(), 71u);
  // Counted from 1, every ninth character is a dash, from 9 to 63. The next would be 72, past the
  // end, so the text does not end in one.
  for (std::size_t pos = 1; pos <= 71; ++pos) EXPECT_EQ(text[pos - 1] == '-', pos % 9 == 0) << pos;
  EXPECT_EQ(text.substr(0, 9), "00254a6f-");
  EXPECT_EQ(parse_recovery_key(text), key);

  std::string digits = text;
  std::erase(digits, '-');
  EXPECT_EQ(digits, to_hex(key.view()));
  // Any non-hexadecimal character is dropped, whatever it is.
  EXPECT_EQ(parse_recovery_key(" " + digits.substr(0, 30) + "zz\t\n" + digits.substr(30) + "!"),
            key);
  EXPECT_EQ(parse_recovery_key(digits.substr(1)), std::nullopt);
  // The first 64 digits alone would be a valid key; a surplus digit voids the text instead of
  // being cut off.
  EXPECT_EQ(parse_recovery_key(digits + "0"), std::nullopt);
  EXPECT_EQ(parse_recovery_key(""), std::nullopt);
}

TEST(WrapAccountPassword, FreshSaltAndWrapEachTime) {
  const SecretBytes user_key = SecretBytes::generate();
  auto a = wrap_account_password(user_key, "pw", std::nullopt, kCheap);
  auto b = wrap_account_password(user_key, "pw", std::nullopt, kCheap);
  ASSERT_TRUE(a && b);
  // With equal inputs only the random parts can differ, and a fresh salt already changes the key
  // derived from the password.
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->wrapped_uk, b->wrapped_uk);
  EXPECT_EQ(a->kdf, kCheap);
  EXPECT_FALSE(a->recovery.has_value());
  // 65 iterations are over the limit, and the refusal arrives as an error before anything is
  // wrapped.
  EXPECT_EQ(wrap_account_password(user_key, "pw", std::nullopt, {8, 65, 1}).error().kind(),
            CoreError::Crypto);
  // The product's default costs are the default argument.
  static_assert(KdfParams::defaults() == KdfParams{262144, 3, 1});
}

}  // namespace
}  // namespace velmora
