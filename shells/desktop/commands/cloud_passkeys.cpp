/*
 * Two closures share one authenticator and one origin, and both go through the same helper. It
 * moves the blocking call to a new thread, waits for the answer, and turns an error or an
 * exception into plain text.
 */
#include "shells/desktop/commands/cloud_passkeys.hpp"
#include "types/result.hpp"

#include <exception>
#include <future>

namespace velmora::commands {

namespace {

using Ceremony = Result<passkeys::Json, passkeys::PasskeyError> (*)(passkeys::Authenticator&,
                                                                          const passkeys::Json&, const std::string&);

Result<Json, std::string> run_ceremony(Ceremony ceremony, const std::shared_ptr<passkeys::Authenticator>& auth,
                                              Json challenge, const std::string& origin) {
  try {
    // The authenticator blocks while the user is asked: not on the caller's
    // thread, which holds the sign-in lock and must stay able to cancel.
    auto task = std::async(std::launch::async, [ceremony, auth, challenge = std::move(challenge), origin] {
      // The task holds its own copy of the shared pointer, so the authenticator outlives the call
      // even if the hooks are replaced meanwhile.
      return ceremony(*auth, passkeys::Json(challenge), origin);
    });
    // An exception thrown inside the ceremony comes out here, which is why the wait sits within
    // the try block.
    auto r = task.get();
    if (!r) return std::unexpected(r.error().display());
    return Json(std::move(*r));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void install_passkeys(ShellState& state, std::shared_ptr<passkeys::Authenticator> authenticator, std::string origin) {
  state.passkey_assertion = [authenticator, origin](const Json& challenge) {
    return run_ceremony(&passkeys::passkey_authenticate, authenticator, challenge, origin);
  };
  state.passkey_register = [authenticator, origin](const Json& challenge) {
    return run_ceremony(&passkeys::passkey_register, authenticator, challenge, origin);
  };
}

}  // namespace velmora::commands
