/*
 * Creates, stores, opens and rewraps the account record, which holds one user key wrapped under a
 * password key and optionally under a recovery key. Reads go through read_account_bytes, which
 * falls back to the backup copy, and load_account then strips the envelope and decodes the record.
 * Operations that change a password or a recovery wrap load the record, open the user key, replace
 * one wrap and finish in save_account, so a failed check leaves the stored record as it was. The
 * user key stays the same through all of them. A process-wide flag records that a restore from the
 * backup took place.
 */
#include "core/space/account.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "core/records/formato.hpp"
#include "crypto/hash.hpp"
#include "crypto/seal.hpp"
#include "types/codec.hpp"

namespace velmora {

namespace {

// Context label of the key that wraps the user key under a recovery key.
constexpr std::string_view kRecoveryWrapLabel = "jnphckw navznkae mjh o6";
// Two digits for each byte of a SymKey; parse_recovery_key indexes its digit array by 2 * i + 1
// and depends on this match.
constexpr std::size_t kRecoveryDigits = 64;

// Shared by all stores of the process: it tells that some restore happened, not which store it
// concerned.
std::atomic<bool> account_restored_notice{false};

void account_line(const AccountOptions& opts, std::string_view event, std::string_view detail) {
  if (opts.diag)
    diag_account_event(event, detail, *opts.diag);
  else
    diag_account_event(event, detail);
}

// Volatile stores so the compiler keeps the wipe of a buffer about to die.
void wipe_chars(char* p, std::size_t n) {
  volatile char* v = p;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// Returns 0 to 15, or -1 for any other character; 'f' and 'F' both give 15. parse_recovery_key
// uses the negative result to skip separators.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The user key behind the record's password wrap.
CoreResult<SecretBytes> unwrap_with_password(const AccountRecord& record,
                                             std::string_view password) {
  auto password_key = derive_password_key(as_bytes(password), record.salt, record.kdf);
  // Refused costs keep their own error here, so a record with unusable costs is told apart from a
  // wrong password.
  if (!password_key) return std::unexpected(CoreError(password_key.error()));
  auto user_key = unwrap_user_key(*password_key, record.wrapped_uk);
  // Whatever failed (tag, commitment, length), the password did not open it.
  if (!user_key) return std::unexpected(CoreError(CoreError::BadPassword));
  return std::move(*user_key);
}

}  // namespace

CoreResult<AccountRecord> wrap_account_password(const SecretBytes& user_key,
                                                std::string_view password,
                                                std::optional<SealedBlob> recovery,
                                                const KdfParams& kdf) {
  AccountRecord record;
  record.modo = ModoAvvolgimento::Password;
  // The salt and costs are stored in the record because unwrap_with_password must derive the same
  // key from them later.
  record.salt = random_bytes16();
  record.kdf = kdf;
  auto password_key = derive_password_key(as_bytes(password), record.salt, record.kdf);
  if (!password_key) return std::unexpected(CoreError(password_key.error()));
  record.wrapped_uk = wrap_user_key(*password_key, user_key);
  // An existing recovery wrap stays valid without the recovery key at hand, since it wraps the
  // same user key.
  record.recovery = std::move(recovery);
  return record;  // the password key is wiped as it goes out of scope
}

std::string recovery_key_text(const SymKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // 64 digits plus the 7 dashes between 8 groups.
  out.reserve(kRecoveryDigits + 7);
  for (std::size_t i = 0; i < SymKey::size; ++i) {
    // Four bytes make a group of eight digits, so a dash goes before bytes 4, 8 and so on up to
    // 28, and none stands at either end.
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(kDigits[key.bytes[i] >> 4]);
    out.push_back(kDigits[key.bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<SymKey> parse_recovery_key(std::string_view text) {
  // A fixed array keeps the copied digits in one place, which the single wipe at the end covers.
  std::array<char, kRecoveryDigits> digits{};
  std::size_t count = 0;
  for (char c : text) {
    if (hex_value(c) < 0) continue;
    // Checked before the store below, so a 65th digit never lands outside the array; the count of
    // 65 then fails the exact match.
    if (count == kRecoveryDigits) {
      count = kRecoveryDigits + 1;  // too many: no key
      break;
    }
    digits[count++] = c;
  }
  std::optional<SymKey> out;
  // Fewer or more than 64 digits leave `out` empty; nothing is padded or cut to fit.
  if (count == kRecoveryDigits) {
    SymKey key;
    // Two digits make one byte, high half first: '4' and 'a' give 4 << 4 | 10 = 0x4a.
    for (std::size_t i = 0; i < SymKey::size; ++i)
      key.bytes[i] =
          static_cast<std::uint8_t>(hex_value(digits[2 * i]) << 4 | hex_value(digits[2 * i + 1]));
    out = key;
    key.wipe();
  }
  // Reached on every path, including too many digits, because the loop breaks instead of
  // returning.
  wipe_chars(digits.data(), digits.size());
  return out;
}

bool take_core_notice_flag() { return account_restored_notice.exchange(false); }

CoreResult<void> save_account(BlobStore& store, const AccountRecord& record,
                              const AccountOptions& opts) {
  // Encoded once and before any write, so an encoding error changes nothing and both copies
  // receive the same bytes.
  auto bytes = formato::encode(formato::kVersion, record);
  if (!bytes) return std::unexpected(CoreError(bytes.error()));
  // The primary copy goes first: when this write fails, the function returns with the backup
  // untouched.
  if (auto put = store.put(kAccountKey, *bytes); !put)
    return std::unexpected(CoreError(std::move(put.error())));
  // From here on the save counts as done. After a failed backup write, the backup still holds
  // whatever it held before.
  if (auto backup = store.put(kAccountBackupKey, *bytes); backup)
    account_line(opts, "written", std::to_string(bytes->size()) + " byte (+backup)");
  else
    account_line(opts, "backup-failed", backup.error().display());
  return {};
}

CoreResult<Bytes> read_account_bytes(BlobStore& store, const AccountOptions& opts) {
  auto primary = store.get(kAccountKey);
  if (primary) return std::move(*primary);
  // Only a missing primary leads to the backup. Treating an unreachable store as missing could put
  // an older backup over a newer primary copy.
  if (primary.error().kind() != StorageErrorKind::NotFound)
    return std::unexpected(CoreError(std::move(primary.error())));

  auto backup = store.get(kAccountBackupKey);
  if (!backup) {
    if (backup.error().kind() == StorageErrorKind::NotFound)
      return std::unexpected(CoreError(CoreError::NoAccount));
    return std::unexpected(CoreError(std::move(backup.error())));
  }
  account_line(opts, "restore-from-backup", std::to_string(backup->size()) + " byte");
  // Raised before the write-back, so the notice appears even when that write fails. Relaxed order
  // is enough because no other data is published through the flag.
  account_restored_notice.store(true, std::memory_order_relaxed);
  // A failed write-back is only logged, since the bytes are already in hand; the next read finds
  // the primary missing and tries again.
  if (auto restore = store.put(kAccountKey, *backup); !restore)
    account_line(opts, "restore-put-failed", restore.error().display());
  return std::move(*backup);
}

CoreResult<AccountRecord> load_account(BlobStore& store, const AccountOptions& opts) {
  auto bytes = read_account_bytes(store, opts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // A primary copy that is present but malformed ends here with an error; the backup serves only a
  // missing one.
  auto payload = formato::parse(*bytes);
  if (!payload) return std::unexpected(CoreError(payload.error()));
  auto record = decode_record<AccountRecord>(*payload);
  if (!record) return std::unexpected(CoreError(record.error()));
  return std::move(*record);
}

CoreResult<bool> account_exists(BlobStore& store, const AccountOptions& opts) {
  // The bytes are not decoded, so a damaged record still counts as an account and create_account
  // will not write over it. This query can itself write to the store, through the restore in
  // read_account_bytes.
  auto bytes = read_account_bytes(store, opts);
  if (bytes) return true;
  if (bytes.error().kind() == CoreError::NoAccount) return false;
  return std::unexpected(std::move(bytes.error()));
}

CoreResult<bool> account_has_recovery(BlobStore& store, const AccountOptions& opts) {
  // Unlike account_exists, this has to decode the record, so a damaged one gives an error here.
  auto record = load_account(store, opts);
  if (record) return record->recovery.has_value();
  if (record.error().kind() == CoreError::NoAccount) return false;
  return std::unexpected(std::move(record.error()));
}

CoreResult<SecretBytes> create_account(BlobStore& store, std::string_view password,
                                       const AccountOptions& opts) {
  auto exists = account_exists(store, opts);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists) return std::unexpected(CoreError(CoreError::AccountExists));
  SecretBytes user_key = SecretBytes::generate();
  auto record = wrap_account_password(user_key, password, std::nullopt, opts.kdf);
  if (!record) return std::unexpected(std::move(record.error()));
  // The user key is handed out only once the primary copy is written; otherwise a caller could
  // encrypt under a key that no record can reopen.
  if (auto saved = save_account(store, *record, opts); !saved)
    return std::unexpected(std::move(saved.error()));
  return user_key;
}

CoreResult<SecretBytes> unlock_user_key(BlobStore& store, std::string_view password,
                                        const AccountOptions& opts) {
  auto record = load_account(store, opts);
  if (!record) return std::unexpected(std::move(record.error()));
  return unwrap_with_password(*record, password);
}

CoreResult<void> copy_account_record(BlobStore& target, BlobStore& source, bool overwrite,
                                     const AccountOptions& opts) {
  if (!overwrite) {
    // This check may restore the target's own primary copy from its backup, even though nothing is
    // copied from the source.
    auto exists = account_exists(target, opts);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (*exists) return {};
  }
  // The source is read before the target is touched, so a missing source leaves the target as it
  // was. The bytes travel undecoded, and the same password and recovery key open the copy.
  auto bytes = read_account_bytes(source, opts);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto put = target.put(kAccountKey, *bytes); !put)
    return std::unexpected(CoreError(std::move(put.error())));
  (void)target.put(kAccountBackupKey, *bytes);  // best effort: the primary copy is already written
  return {};
}

CoreResult<void> change_account_password(BlobStore& store, std::string_view current_password,
                                         std::string_view new_password,
                                         const AccountOptions& opts) {
  auto record = load_account(store, opts);
  if (!record) return std::unexpected(std::move(record.error()));
  auto user_key = unwrap_with_password(*record, current_password);
  if (!user_key) return std::unexpected(std::move(user_key.error()));
  // The new costs come from opts and not from the old record, so a password change also moves the
  // record to the current costs.
  auto updated = wrap_account_password(*user_key, new_password, record->recovery, opts.kdf);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return save_account(store, *updated, opts);
}

CoreResult<std::string> generate_recovery_key(BlobStore& store, std::string_view password,
                                              const AccountOptions& opts) {
  auto record = load_account(store, opts);
  if (!record) return std::unexpected(std::move(record.error()));
  auto user_key = unwrap_with_password(*record, password);
  if (!user_key) return std::unexpected(std::move(user_key.error()));

  SymKey recovery_key = random_key32();
  SymKey wrapping_key = derive_key(kRecoveryWrapLabel, recovery_key.view());
  // Only the recovery part is replaced: the password keeps working, while the previous recovery
  // key no longer opens the record.
  record->recovery = wrap_key(wrapping_key.view(), *user_key);
  wrapping_key.wipe();
  // The text is returned only after the wrap is stored, so a caller is never shown a recovery key
  // that opens nothing.
  if (auto saved = save_account(store, *record, opts); !saved) {
    recovery_key.wipe();
    return std::unexpected(std::move(saved.error()));
  }
  std::string text = recovery_key_text(recovery_key);
  recovery_key.wipe();
  return text;
}

CoreResult<void> add_recovery_wrap(BlobStore& store, std::string_view password, std::string_view recovery_text,
                                   const AccountOptions& opts) {
  auto record = load_account(store, opts);
  if (!record) return std::unexpected(std::move(record.error()));
  auto user_key = unwrap_with_password(*record, password);
  if (!user_key) return std::unexpected(std::move(user_key.error()));
  // A text that is no key gives the same BadPassword as a wrong password, so the error kind alone
  // does not tell the two apart.
  std::optional<SymKey> recovery_key = parse_recovery_key(recovery_text);
  if (!recovery_key) return std::unexpected(CoreError(CoreError::BadPassword));
  // The label and derivation must match those in recover_account, or the stored wrap could not be
  // opened there.
  SymKey wrapping_key = derive_key(kRecoveryWrapLabel, recovery_key->view());
  recovery_key->wipe();
  record->recovery = wrap_key(wrapping_key.view(), *user_key);
  wrapping_key.wipe();
  return save_account(store, *record, opts);
}

CoreResult<void> recover_account(BlobStore& store, std::string_view recovery_text,
                                 std::string_view new_password, const AccountOptions& opts) {
  auto record = load_account(store, opts);
  if (!record) return std::unexpected(std::move(record.error()));
  // Parsed after the record is loaded, so a store without an account answers NoAccount whatever
  // the text is.
  std::optional<SymKey> recovery_key = parse_recovery_key(recovery_text);
  if (!recovery_key) return std::unexpected(CoreError(CoreError::BadPassword));
  SymKey wrapping_key = derive_key(kRecoveryWrapLabel, recovery_key->view());
  recovery_key->wipe();
  // A record without a recovery wrap reports the same error as a key that does not fit.
  if (!record->recovery) {
    wrapping_key.wipe();
    return std::unexpected(CoreError(CoreError::BadPassword));
  }
  auto user_key = unwrap_key_secret(wrapping_key.view(), *record->recovery);
  wrapping_key.wipe();
  if (!user_key) return std::unexpected(CoreError(CoreError::BadPassword));
  // The existing recovery wrap is carried into the new record, so the same recovery key can reset
  // the password again.
  auto updated = wrap_account_password(*user_key, new_password, record->recovery, opts.kdf);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return save_account(store, *updated, opts);
}

}  // namespace velmora
