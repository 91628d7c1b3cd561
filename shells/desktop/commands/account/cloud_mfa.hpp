#pragma once

// Two-step verification of the cloud account: passkeys, trusted computers
// and the trust policy, with the step-up the service asks for before the
// policy changes or a passkey goes.

#include <cstdint>
#include <string>

#include "shells/desktop/state/app_state.hpp"

namespace velmora::commands {

inline constexpr std::string_view kMfaConnectText =
    "Connettiti al tuo account Velmora per gestire la verifica in due passaggi.";
inline constexpr std::string_view kBadPolicyText = "Politica di fiducia non valida: scegli un valore da 0 a 4.";
inline constexpr std::string_view kStillStepUpText =
    "Il control-plane chiede ancora la verifica in due passaggi: modifica non applicata.";

CmdResult mfa_stato(ShellState& state);
CmdResult mfa_politica(ShellState& state, std::uint64_t politica);
CmdResult mfa_aggiungi_passkey(ShellState& state, const std::string& nome);
CmdResult mfa_rimuovi_passkey(ShellState& state, const std::string& id);
CmdResult mfa_revoca_dispositivo(ShellState& state, const std::string& id);

}  // namespace velmora::commands
