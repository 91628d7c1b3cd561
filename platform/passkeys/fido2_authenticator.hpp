#pragma once

// Security keys through libfido2 (CTAP2 over USB HID). Linux draws no dialog
// of its own: the PIN and "touch your key" are asked through the callbacks,
// which the page's own dialog answers; while they wait for the user the
// caller's clock may stop.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/passkeys/passkeys.hpp"

typedef struct fido_dev fido_dev_t;

namespace velmora::passkeys {

struct Fido2Prompts {
  // The key's PIN, or nothing when the user closed the dialog; `retry` is set
  // when the key refused the PIN typed before.
  std::function<std::optional<std::string>(bool retry)> ask_pin;
  // true: "touch your key" is shown; false: it goes away.
  std::function<void(bool)> touch;
};

// A libfido2 result code as a ceremony failure: the user's refusal or a
// time-out is a cancellation, a missing or blocked PIN is missing user
// verification, anything else another failure named by libfido2.
AuthenticatorError fido2_error(int code);

// Asks for the PIN again after each wrong one, up to this many times; the key
// itself blocks further tries after three wrong PINs in a row.
inline constexpr int kPinAttempts = 8;

// One ceremony's calls with the prompts: first without a PIN; a key that wants
// its PIN is asked with it, and asked again (told it was wrong) while the key
// refuses it. A PIN the user declines reads as a cancel on the key. Returns the
// last libfido2 result code.
int run_with_pin(const std::function<int(const char* pin)>& call, const Fido2Prompts& prompts);

class Fido2Authenticator final : public Authenticator {
 public:
  explicit Fido2Authenticator(Fido2Prompts prompts);
  [[nodiscard]] std::expected<MakeCredentialResult, AuthenticatorError> make_credential(const MakeCredentialRequest&) override;
  [[nodiscard]] std::expected<GetAssertionResult, AuthenticatorError> get_assertion(const GetAssertionRequest&) override;
  void cancel() override;

 private:
  [[nodiscard]] std::expected<fido_dev_t*, AuthenticatorError> open_first_key();
  void set_busy(fido_dev_t* dev);
  int ceremony(fido_dev_t* dev, const std::function<int(const char* pin)>& call);

  Fido2Prompts prompts_;
  std::mutex mutex_;
  fido_dev_t* busy_ = nullptr;
};

}  // namespace velmora::passkeys
