#pragma once

// The local account: creation, sign-in, lock, password and recovery key.

#include <string>

#include "shells/desktop/commands/state.hpp"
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

CmdResult change_password(ShellState& state, const std::string& current, const std::string& new_password);
CmdResult generate_recovery(ShellState& state, const std::string& current);
CmdResult has_recovery(ShellState& state);
CmdResult recover(ShellState& state, const std::string& recovery_key, const std::string& new_password);

}  // namespace velmora::commands
