#pragma once

// The local account: creation, sign-in, lock, password and recovery key.

#include <optional>
#include <string>

#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

inline constexpr std::string_view kInstallationFormatText =
    "I dati di questa installazione non sono leggibili da questa versione di Velmora: probabilmente "
    "sono stati usati con una versione più recente. Aggiorna l'app e riprova.";
inline constexpr std::string_view kCopyRunningLockText =
    "Il disco è in uso: una copia è ancora in corso. Attendi che finisca (o annullala) prima di "
    "bloccare la sessione.";
inline constexpr std::string_view kShortPasswordText =
    "La nuova password deve avere almeno 8 caratteri.";

inline constexpr std::string_view kConnectToChangePasswordText =
    "Connettiti al tuo account Velmora per cambiare la password: la modifica deve aggiornare anche il cloud, "
    "altrimenti l'accesso al cloud resterebbe sulla vecchia password.";

CmdResult has_account(ShellState& state);
CmdResult create_account_cmd(ShellState& state, const std::string& password);
// Unlocks, purges disks 30 days in the disk trash, restarts interrupted
// reclamations; true when the record came back from its backup copy.
CmdResult login(ShellState& state, const std::string& password);
CmdResult logout(ShellState& state);
// Forgets key and space, then closes every open disk (off both locks).
Result<void, std::string> close_session(ShellState& state);

// A password change of a cloud account writes a journal first, under this
// key of the local metadata store: the local and the cloud record as they
// were and as they are to become (each one the same key under the current or
// the new password) and the two passwords sealed under the local user key.
// It goes when the change ends on one password, done or undone. When neither
// could finish it stays, and the next sign-in, with either password, brings
// the service, the cloud record and the local record to the password given.
inline constexpr std::string_view kPasswordChangeKey = "account.change";

// With a journal: a local record that does not open with the password is
// replaced by the journal's one that does.
void repair_local_record(BlobStore& local, const std::string& password, const AccountOptions& opts);
// The journal's other password when `password` is one of its two.
std::optional<std::string> journal_other_password(BlobStore& local, const SecretBytes& user_key,
                                                  const std::string& password);
// With a journal: a cloud record that does not open with the password is
// replaced by the journal's one that does; true when it was.
bool repair_cloud_record(BlobStore& local, BlobStore& cloud, const std::string& password, const AccountOptions& opts);
bool password_journal_pending(BlobStore& local);
void close_password_journal(BlobStore& local);

CmdResult change_password(ShellState& state, const std::string& current, const std::string& new_password);
CmdResult generate_recovery(ShellState& state, const std::string& current);
CmdResult has_recovery(ShellState& state);
CmdResult recover(ShellState& state, const std::string& recovery_key, const std::string& new_password);

}  // namespace velmora::commands
