/*
 * Lets the user inspect and change the second factor of the connected cloud account. Each command
 * takes session_mutex, gets the live service session from the cloud connection, and keeps the lock
 * until it returns, including while the service or the authenticator answers. Policy changes and
 * passkey removals go through a retry helper that proves a passkey when the service asks for it.
 * The device itself is reached through two callbacks in the state, and the service checks what
 * they return.
 */
#include "shells/desktop/commands/account/cloud_mfa.hpp"

#include "shells/desktop/commands/account/cloud_session.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Needs session_mutex held by the caller. Null both when no cloud account is connected and when
// the connection has no session, so one check covers the two cases.
std::shared_ptr<cloud::CpSession> require_mfa_session(ShellState& state) {
  const auto& c = state.session.cloud;
  return c ? c->session : nullptr;
}

// A fresh passkey assertion bound to the current session.
Result<void, std::string> mfa_step_up(ShellState& state, const cloud::CpSession& session) {
  // The start answer has two parts: the challenge goes to the authenticator, the ticket goes back
  // with the assertion so the service can match them.
  auto start = session.mfa_assert_start();
  if (!start) return fail(start.error().display());
  if (!state.passkey_assertion) return fail("nessun autenticatore disponibile su questo computer");
  auto assertion = state.passkey_assertion(start->sfida);
  if (!assertion) return fail(assertion.error());
  if (auto done = session.mfa_assert_finish(start->ticket, *assertion); !done) return fail(done.error().display());
  return {};
}

// A guarded change: sent, and when the service wants a second factor first,
// a step-up and exactly one more try, which must then be accepted.
template <class Change>
Result<void, std::string> guarded(ShellState& state, const cloud::CpSession& session, Change change) {
  // The change answers true when a step-up is wanted and false when it was applied. So true,
  // step-up, false succeeds, while true, step-up, true ends in kStillStepUpText. The callable may
  // run twice and must not consume what it captures.
  auto first = change();
  if (!first) return fail(first.error().display());
  if (!*first) return {};
  if (auto up = mfa_step_up(state, session); !up) return up;
  auto again = change();
  if (!again) return fail(again.error().display());
  if (*again) return fail(kStillStepUpText);
  return {};
}

}  // namespace

CmdResult mfa_stato(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  auto session = require_mfa_session(state);
  if (!session) return fail(kMfaConnectText);
  auto keys = session->list_passkeys();
  if (!keys) return fail(keys.error().display());
  auto devices = session->list_devices();
  if (!devices) return fail(devices.error().display());
  Json out = Json::object();
  out["disponibile"] = true;
  out["passkey"] = Json::array();
  // Rows are positional arrays, so the order of the fields is part of what the page reads.
  for (const auto& k : keys->passkey) out["passkey"].push_back(Json::array({k.id, k.nome, k.creata}));
  out["politica"] = cloud::politica_index(keys->politica);
  out["dispositivi"] = Json::array();
  for (const auto& d : devices->dispositivi)
    out["dispositivi"].push_back(Json::array({d.id, d.nome, d.creato, d.scade ? Json(*d.scade) : Json(nullptr)}));
  return out;
}

CmdResult mfa_politica(ShellState& state, std::uint64_t politica) {
  // An index past the table is refused: read as 0 it would trust every
  // computer for good.
  auto policy = cloud::politica_from_index(politica);
  if (!policy) return fail(kBadPolicyText);
  std::lock_guard lock(state.session_mutex);
  auto session = require_mfa_session(state);
  if (!session) return fail(kMfaConnectText);
  if (auto done = guarded(state, *session, [&] { return session->set_mfa_policy(*policy); }); !done)
    return fail(done.error());
  // Only after the service accepted the policy. The email can be read without another check
  // because the lock has been held since the session was found.
  if (*policy == cloud::PoliticaFiducia::Mai) forget_trusted_device(state.product_dir, state.session.cloud->email);
  return Json(nullptr);
}

CmdResult mfa_rimuovi_passkey(ShellState& state, const std::string& id) {
  std::lock_guard lock(state.session_mutex);
  auto session = require_mfa_session(state);
  if (!session) return fail(kMfaConnectText);
  if (auto done = guarded(state, *session, [&] { return session->remove_passkey(id); }); !done)
    return fail(done.error());
  // With the last passkey gone, this computer's stored trust goes too. The removal already stands,
  // so a failed listing is not reported and leaves that trust in place.
  if (auto left = session->list_passkeys(); left && left->passkey.empty())
    forget_trusted_device(state.product_dir, state.session.cloud->email);
  return Json(nullptr);
}

CmdResult mfa_revoca_dispositivo(ShellState& state, const std::string& id) {
  std::lock_guard lock(state.session_mutex);
  auto session = require_mfa_session(state);
  if (!session) return fail(kMfaConnectText);
  // Sent directly, with no step-up and retry around it.
  if (auto done = session->revoke_device(id); !done) return fail(done.error().display());
  return Json(nullptr);
}

CmdResult mfa_aggiungi_passkey(ShellState& state, const std::string& nome) {
  std::lock_guard lock(state.session_mutex);
  auto session = require_mfa_session(state);
  if (!session) return fail(kMfaConnectText);
  auto challenge = session->passkey_register_start();
  if (!challenge) return fail(challenge.error().display());
  if (!state.passkey_register) return fail("nessun autenticatore disponibile su questo computer");
  // The new credential exists on the authenticator before the service knows it; the name is sent
  // only with the finishing call.
  auto credential = state.passkey_register(challenge->sfida);
  if (!credential) return fail(credential.error());
  if (auto done = session->passkey_register_finish(nome, *credential); !done)
    return fail("Registrazione della passkey non riuscita: " + done.error().display());
  return Json(nullptr);
}

}  // namespace velmora::commands
