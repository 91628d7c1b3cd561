/*
 * Connects the state's two passkey callbacks to an authenticator, either a FIDO2 key or a software
 * one chosen through the environment. A callback runs the matching ceremony on a separate thread,
 * waits for it, and turns its outcome into JSON or an error text. With a FIDO2 key, PIN and touch
 * requests go through a prompter shared by the key, its wrapper and the command that delivers the
 * PIN.
 */
#include "shells/desktop/commands/account/cloud_passkeys.hpp"
#include "types/result.hpp"

#include <exception>
#include <future>

#include "platform/passkeys/fido2_authenticator.hpp"
#include "platform/passkeys/software_authenticator.hpp"

namespace velmora::commands {

namespace {

using Ceremony = std::expected<passkeys::Json, passkeys::PasskeyError> (*)(passkeys::Authenticator&,
                                                                          const passkeys::Json&, const std::string&);

Result<Json, std::string> run_ceremony(Ceremony ceremony, const std::shared_ptr<passkeys::Authenticator>& auth,
                                              Json challenge, const std::string& origin) {
  try {
    // The authenticator blocks while the user is asked: not on the caller's
    // thread, which holds the sign-in lock and must stay able to cancel.
    auto task = std::async(std::launch::async, [ceremony, auth, challenge = std::move(challenge), origin] {
      return ceremony(*auth, passkeys::Json(challenge), origin);
    });
    // Waits for the ceremony to end; an exception thrown on its thread is rethrown here and
    // becomes an error text below.
    auto r = task.get();
    if (!r) return std::unexpected(r.error().display());
    return Json(std::move(*r));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// A ceremony abandoned on the device also closes the page's PIN dialog, so
// the thread asking for the PIN does not wait on.
class PromptedKey final : public passkeys::Authenticator {
 public:
  PromptedKey(std::shared_ptr<passkeys::Authenticator> key, std::shared_ptr<PinPrompter> prompter)
      : key_(std::move(key)), prompter_(std::move(prompter)) {}
  std::expected<passkeys::MakeCredentialResult, passkeys::AuthenticatorError> make_credential(
      const passkeys::MakeCredentialRequest& r) override {
    return key_->make_credential(r);
  }
  std::expected<passkeys::GetAssertionResult, passkeys::AuthenticatorError> get_assertion(
      const passkeys::GetAssertionRequest& r) override {
    return key_->get_assertion(r);
  }
  void cancel() override {
    // The prompter comes first, so a thread waiting for the PIN is released before the key is
    // cancelled.
    prompter_->abandon();
    key_->cancel();
  }

 private:
  std::shared_ptr<passkeys::Authenticator> key_;
  std::shared_ptr<PinPrompter> prompter_;
};

}  // namespace

// Both callbacks share ownership of the authenticator and keep their own copy of the origin, so
// they stay valid after this returns. A second call replaces both.
void install_passkeys(ShellState& state, std::shared_ptr<passkeys::Authenticator> authenticator, std::string origin) {
  state.passkey_assertion = [authenticator, origin](const Json& challenge) {
    return run_ceremony(&passkeys::passkey_authenticate, authenticator, challenge, origin);
  };
  state.passkey_register = [authenticator, origin](const Json& challenge) {
    return run_ceremony(&passkeys::passkey_register, authenticator, challenge, origin);
  };
}


void install_program_passkeys(ShellState& state, const EnvLookup& env, std::shared_ptr<PinPrompter> prompter) {
  // Only the variable's presence counts, not its value; the prompter is then left unused.
  if (env("VELMORA_TEST_SOFTWARE_AUTHENTICATOR")) {
    install_passkeys(state, std::make_shared<passkeys::SoftwareAuthenticator>());
    return;
  }
  passkeys::Fido2Prompts prompts{
      .ask_pin = [prompter](bool retry) { return prompter->ask(retry); },
      .touch = [prompter](bool on) { prompter->touch(on); },
  };
  // The wrapper gets the same prompter as the prompts above, so a cancel reaches the very dialog
  // the key opened.
  install_passkeys(state, std::make_shared<PromptedKey>(std::make_shared<passkeys::Fido2Authenticator>(std::move(prompts)),
                                                        prompter));
}

// Takes no ShellState and so no session_mutex: the commands that start a ceremony hold that lock
// while it waits for the PIN, and an answer that needed it could not get through.
CmdResult passkey_pin(PinPrompter& prompter, std::optional<std::string> pin) {
  (void)prompter.answer(std::move(pin));
  return Json(nullptr);
}

}  // namespace velmora::commands
