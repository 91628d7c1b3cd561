#pragma once

// An authenticator in memory for the tests: P-256 credentials (OpenSSL),
// attestation "none", and outcomes the test scripts: the user cancels, user
// verification is missing, another failure, or the answer waits until the
// test lets it go (or the ceremony is cancelled).

#include <expected>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/passkeys/passkeys.hpp"

namespace velmora::passkeys {

class SoftwareAuthenticator final : public Authenticator {
 public:
  enum class Outcome { Answer, Cancel, NoUserVerification, Fail, Hold };

  SoftwareAuthenticator();
  ~SoftwareAuthenticator() override;

  // The outcome of the next ceremonies (Answer unless told).
  void script(Outcome outcome);
  // A held ceremony answers now.
  void release();
  // Ceremonies started so far, and whether one is held right now.
  int ceremonies() const;
  bool holding() const;
  bool cancelled() const;

  [[nodiscard]] std::expected<MakeCredentialResult, AuthenticatorError> make_credential(const MakeCredentialRequest&) override;
  [[nodiscard]] std::expected<GetAssertionResult, AuthenticatorError> get_assertion(const GetAssertionRequest&) override;
  void cancel() override;

 private:
  struct Credential;
  std::optional<AuthenticatorError> outcome_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Outcome outcome_ = Outcome::Answer;
  int ceremonies_ = 0;
  bool holding_ = false;
  bool released_ = false;
  bool cancelled_ = false;
  std::map<Bytes, std::shared_ptr<Credential>> credentials_;
};

}  // namespace velmora::passkeys
