#pragma once

// The account record of a data space: the user key wrapped under a key derived
// from the password and, optionally, under a recovery key. The record lives
// under "account" with a copy under "account.bak"; the user key itself is
// never stored and never leaves these functions except to the caller.
//
// Secrets (passwords, the user key, recovery keys) are never logged: the
// diagnostic lines carry only byte counts and storage error texts.

#include <optional>
#include <string>
#include <string_view>

#include "core/records/account_records.hpp"
#include "core/records/core_error.hpp"
#include "core/space/diag.hpp"
#include "crypto/kdf.hpp"
#include "crypto/secret.hpp"
#include "storage/blob_store.hpp"
#include "types/bytes.hpp"
#include "types/ids.hpp"

namespace velmora {

inline constexpr std::string_view kAccountKey = "account";
inline constexpr std::string_view kAccountBackupKey = "account.bak";

// What the account operations take from their surroundings. The defaults are
// the product's: Argon2id at its default costs, diagnostic lines through the
// process environment. Tests seed cheaper costs and their own environment.
struct AccountOptions {
  // Costs of every record these operations write.
  KdfParams kdf = KdfParams::defaults();
  // Where account lines go; null = the process environment.
  const DiagEnvironment* diag = nullptr;
};

// --- Key material ---

// A new password part for the account record: a fresh salt, `kdf`, and the
// user key wrapped under the Argon2id key of the password; `recovery` is
// carried over. A refused cost gives CoreError::Crypto.
CoreResult<AccountRecord> wrap_account_password(const SecretBytes& user_key,
                                                std::string_view password,
                                                std::optional<SealedBlob> recovery,
                                                const KdfParams& kdf = KdfParams::defaults());

// 64 lower-case hexadecimal digits in 8 groups of 8 joined by "-" (71 chars).
std::string recovery_key_text(const SymKey& key);
// Keeps only the ASCII hexadecimal digits of the text (either case); exactly
// 64 give the 32 bytes they spell, anything else none. The caller wipes it.
std::optional<SymKey> parse_recovery_key(std::string_view text);

// Reads and clears, in one exchange, the flag raised when the primary account
// copy had to be restored from "account.bak".
bool take_core_notice_flag();

// --- Record store and unlock ---

// Writes "account", then "account.bak"; a failed backup write only leaves a
// "backup-failed" line. Errors: StateSerde (encoding), Storage (primary write).
CoreResult<void> save_account(BlobStore& store, const AccountRecord& record,
                              const AccountOptions& opts = {});
// The stored bytes of "account"; only when it is missing, those of
// "account.bak", which are then written back under "account". NoAccount when
// both are missing; any other storage error is returned.
CoreResult<Bytes> read_account_bytes(BlobStore& store, const AccountOptions& opts = {});
CoreResult<AccountRecord> load_account(BlobStore& store, const AccountOptions& opts = {});
CoreResult<bool> account_exists(BlobStore& store, const AccountOptions& opts = {});
CoreResult<bool> account_has_recovery(BlobStore& store, const AccountOptions& opts = {});
// A new user key, returned to the caller only. AccountExists when a record
// (or its backup) is present.
CoreResult<SecretBytes> create_account(BlobStore& store, std::string_view password,
                                       const AccountOptions& opts = {});
// The user key. Crypto when the stored costs are refused, BadPassword when
// the wrapped key does not open (wrong password or a damaged record).
CoreResult<SecretBytes> unlock_user_key(BlobStore& store, std::string_view password,
                                        const AccountOptions& opts = {});
// Copies the source's stored bytes under both keys of the target; without
// `overwrite`, a target that has an account is left alone.
CoreResult<void> copy_account_record(BlobStore& target, BlobStore& source, bool overwrite,
                                     const AccountOptions& opts = {});

// --- Password change and recovery key ---

// Rewraps the user key under the new password (fresh salt, opts.kdf); the
// recovery wrap is kept. Nothing is written when the current password fails.
CoreResult<void> change_account_password(BlobStore& store, std::string_view current_password,
                                         std::string_view new_password,
                                         const AccountOptions& opts = {});
// Draws a new recovery key, replaces the record's recovery wrap with one
// under it and returns its text form; the key itself is not kept anywhere.
CoreResult<std::string> generate_recovery_key(BlobStore& store, std::string_view password,
                                              const AccountOptions& opts = {});
// Wraps the user key that `password` opens under the given recovery key
// (its text form), replacing the record's recovery wrap: one recovery key
// then opens two records that hold different user keys.
CoreResult<void> add_recovery_wrap(BlobStore& store, std::string_view password, std::string_view recovery_text,
                                   const AccountOptions& opts = {});
// Sets a new password with the recovery key (its text form, loosely typed).
// BadPassword for a text that is no key, a record without a recovery wrap or
// a key that does not open it. The recovery key keeps working.
CoreResult<void> recover_account(BlobStore& store, std::string_view recovery_text,
                                 std::string_view new_password, const AccountOptions& opts = {});

}  // namespace velmora
