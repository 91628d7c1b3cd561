/*
 * Runs passkey ceremonies on the first security key libfido2 lists. Both ceremonies take one path:
 * open the key, fill a libfido2 object from the request while r carries the first error code, run
 * the blocking call through ceremony() and run_with_pin(), then copy the results into Bytes before
 * the libfido2 objects are freed. ceremony() publishes the open device in busy_ under mutex_,
 * which is how cancel() on another thread can interrupt the call. Result codes leave as
 * AuthenticatorError through fido2_error().
 */
#include "platform/passkeys/fido2_authenticator.hpp"

#include <expected>
#include <fido.h>

#include <memory>

namespace velmora::passkeys {

namespace {

// Owns an opened device: closing comes first because the free releases the handle the close still
// needs.
struct DevCloser {
  void operator()(fido_dev_t* d) const {
    fido_dev_close(d);
    fido_dev_free(&d);
  }
};
struct CredFree {
  void operator()(fido_cred_t* c) const { fido_cred_free(&c); }
};
struct AssertFree {
  void operator()(fido_assert_t* a) const { fido_assert_free(&a); }
};

// Appends a CBOR head: the major type in the top three bits, then n in the low five when it is
// below 24, else the marker 24, 25 or 26 and n in 1, 2 or 4 big-endian bytes. Major 2 with n = 164
// gives 0x58 0xA4. n must fit in 32 bits.
void cbor_head(Bytes& out, int major, std::uint64_t n) {
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(static_cast<std::uint8_t>(m | n));
    return;
  }
  int bytes = n < 0x100 ? 1 : n < 0x10000 ? 2 : 4;
  out.push_back(static_cast<std::uint8_t>(m | (bytes == 1 ? 24 : bytes == 2 ? 25 : 26)));
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
}

// A null pointer, as the libfido2 getters give for an absent value, becomes empty Bytes. The copy
// outlives the libfido2 object it came from.
Bytes copy(const unsigned char* p, std::size_t n) { return p ? Bytes(p, p + n) : Bytes(); }

// libfido2 hands the assertion's authenticator data as one CBOR byte string.
Bytes cbor_byte_string(const Bytes& item) {
  // Major type 2 is a byte string; another type or a truncated item yields empty Bytes instead of
  // an error.
  if (item.empty() || (item[0] >> 5) != 2) return {};
  const int info = item[0] & 31;
  std::size_t n = 0, head = 1;
  if (info < 24) {
    n = static_cast<std::size_t>(info);
  } else if (info <= 27) {
    // Markers 24 to 27 mean a length of 1, 2, 4 or 8 bytes. For 0x58 0x25 the marker is 24, so len
    // is 1, n becomes 37 and the payload starts at offset 2.
    const std::size_t len = std::size_t{1} << (info - 24);
    if (item.size() < 1 + len) return {};
    for (std::size_t i = 0; i < len; ++i) n = (n << 8) | item[1 + i];
    head += len;
  } else {
    return {};
  }
  // Written as a subtraction because head + n could wrap for a huge eight-byte length; item is
  // known to hold at least head bytes here.
  if (item.size() - head < n) return {};
  return Bytes(item.begin() + static_cast<std::ptrdiff_t>(head), item.begin() + static_cast<std::ptrdiff_t>(head + n));
}

// Keys that need a PIN answer FIDO_ERR_PIN_REQUIRED without one.
bool needs_pin(int code) { return code == FIDO_ERR_PIN_REQUIRED || code == FIDO_ERR_UNSUPPORTED_OPTION; }

}  // namespace

AuthenticatorError fido2_error(int code) {
  switch (code) {
    case FIDO_ERR_KEEPALIVE_CANCEL:
    case FIDO_ERR_OPERATION_DENIED:
    case FIDO_ERR_ACTION_TIMEOUT:
    case FIDO_ERR_USER_ACTION_TIMEOUT:
      return {AuthenticatorError::Kind::Cancelled, fido_strerr(code)};
    case FIDO_ERR_PIN_REQUIRED:
    case FIDO_ERR_PIN_NOT_SET:
    case FIDO_ERR_PIN_BLOCKED:
    case FIDO_ERR_PIN_AUTH_BLOCKED:
    case FIDO_ERR_UV_BLOCKED:
    case FIDO_ERR_UV_INVALID:
      return {AuthenticatorError::Kind::UserVerificationMissing, fido_strerr(code)};
    // FIDO_ERR_PIN_INVALID lands here too, so running out of PIN attempts is reported as Other.
    default:
      return {AuthenticatorError::Kind::Other, fido_strerr(code)};
  }
}

int run_with_pin(const std::function<int(const char* pin)>& call, const Fido2Prompts& prompts) {
  if (prompts.touch) prompts.touch(true);
  int r = call(nullptr);
  // Without an ask_pin callback the key's first answer is returned as it is.
  if (needs_pin(r) && prompts.ask_pin) {
    bool retry = false;
    for (int attempt = 0; attempt < kPinAttempts; ++attempt) {
      // The touch prompt goes away before the PIN is asked and comes back before the call, which
      // is when the key waits for a finger.
      if (prompts.touch) prompts.touch(false);
      auto pin = prompts.ask_pin(retry);
      if (!pin) {
        // fido2_error() turns this code into Cancelled, so closing the dialog reads like a refusal
        // on the key.
        r = FIDO_ERR_KEEPALIVE_CANCEL;
        break;
      }
      if (prompts.touch) prompts.touch(true);
      r = call(pin->c_str());
      // Only a wrong PIN is worth another round; success, a blocked PIN or a transport error ends
      // the loop with its own code.
      if (r != FIDO_ERR_PIN_INVALID) break;
      retry = true;
    }
  }
  if (prompts.touch) prompts.touch(false);
  return r;
}

// libfido2 wants fido_init() before its other functions; flag 0 leaves debug output off.
Fido2Authenticator::Fido2Authenticator(Fido2Prompts prompts) : prompts_(std::move(prompts)) { fido_init(0); }

void Fido2Authenticator::set_busy(fido_dev_t* dev) {
  std::lock_guard lock(mutex_);
  busy_ = dev;
}

// Holding mutex_ during the cancel keeps ceremony() from clearing busy_ meanwhile, and the device
// is closed only after that, so the pointer stays valid here. With no ceremony running nothing
// happens.
void Fido2Authenticator::cancel() {
  std::lock_guard lock(mutex_);
  if (busy_) fido_dev_cancel(busy_);
}

// Hands the caller an open device to close and free; the ceremonies wrap it in DevCloser at once.
std::expected<fido_dev_t*, AuthenticatorError> Fido2Authenticator::open_first_key() {
  fido_dev_info_t* list = fido_dev_info_new(16);
  std::size_t found = 0;
  if (!list || fido_dev_info_manifest(list, 16, &found) != FIDO_OK || found == 0) {
    fido_dev_info_free(&list, 16);
    return std::unexpected(AuthenticatorError{AuthenticatorError::Kind::Other, "nessuna chiave di sicurezza collegata"});
  }
  // The path points into the list, so it is copied before the list is freed.
  const std::string path = fido_dev_info_path(fido_dev_info_ptr(list, 0));
  fido_dev_info_free(&list, 16);
  fido_dev_t* dev = fido_dev_new();
  if (!dev) return std::unexpected(fido2_error(FIDO_ERR_INTERNAL));
  if (int r = fido_dev_open(dev, path.c_str()); r != FIDO_OK) {
    // A device that failed to open is freed without a close.
    fido_dev_free(&dev);
    return std::unexpected(fido2_error(r));
  }
  return dev;
}

// Runs a ceremony with the key marked busy, so a cancel reaches it.
int Fido2Authenticator::ceremony(fido_dev_t* dev, const std::function<int(const char* pin)>& call) {
  // busy_ stays set across the PIN prompts and is cleared before the caller's unique_ptr closes
  // the device.
  set_busy(dev);
  const int r = run_with_pin(call, prompts_);
  set_busy(nullptr);
  return r;
}

std::expected<MakeCredentialResult, AuthenticatorError> Fido2Authenticator::make_credential(
    const MakeCredentialRequest& req) {
  auto opened = open_first_key();
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<fido_dev_t, DevCloser> dev(*opened);
  std::unique_ptr<fido_cred_t, CredFree> cred(fido_cred_new());
  fido_dev_set_timeout(dev.get(), static_cast<int>(req.timeout.count()));
  // The credential gets one algorithm: the first in the service's order among the three handled
  // here, or ES256 if none matches. An order of -257, -7 therefore picks RS256.
  int alg = COSE_ES256;
  for (int a : req.algorithms)
    if (a == COSE_ES256 || a == COSE_EDDSA || a == COSE_RS256) {
      alg = a;
      break;
    }
  // Each setter runs only while r is FIDO_OK, so the first failure is the one reported and the key
  // is not contacted.
  int r = fido_cred_set_type(cred.get(), alg);
  if (r == FIDO_OK) r = fido_cred_set_clientdata_hash(cred.get(), req.client_data_hash.data(), req.client_data_hash.size());
  if (r == FIDO_OK) r = fido_cred_set_rp(cred.get(), req.rp_id.c_str(), req.rp_name.c_str());
  if (r == FIDO_OK)
    r = fido_cred_set_user(cred.get(), req.user_id.data(), req.user_id.size(), req.user_name.c_str(),
                           req.user_display_name.c_str(), nullptr);
  for (const Bytes& id : req.exclude)
    if (r == FIDO_OK) r = fido_cred_exclude(cred.get(), id.data(), id.size());
  if (r == FIDO_OK && req.user_verification) r = fido_cred_set_uv(cred.get(), FIDO_OPT_TRUE);
  if (r != FIDO_OK) return std::unexpected(fido2_error(r));

  // The same cred object serves each PIN attempt, so the request is built once.
  r = ceremony(dev.get(), [&](const char* pin) { return fido_dev_make_cred(dev.get(), cred.get(), pin); });
  if (r != FIDO_OK) return std::unexpected(fido2_error(r));

  // Attestation "none": the key's certificate says which model the user
  // owns, which the service does not need.
  const Bytes auth = copy(fido_cred_authdata_raw_ptr(cred.get()), fido_cred_authdata_raw_len(cred.get()));
  Bytes att;
  // A map of three pairs. The loop writes "fmt", its value "none" and the key "attStmt" in a row;
  // the empty map after it is the value of "attStmt".
  cbor_head(att, 5, 3);
  for (const std::string& s : {std::string("fmt"), std::string("none"), std::string("attStmt")}) {
    cbor_head(att, 3, s.size());
    att.insert(att.end(), s.begin(), s.end());
  }
  cbor_head(att, 5, 0);
  cbor_head(att, 3, 8);
  for (char c : std::string("authData")) att.push_back(static_cast<std::uint8_t>(c));
  // The raw authenticator data is used because its byte string head is written here; the non-raw
  // getter returns it already wrapped in CBOR.
  cbor_head(att, 2, auth.size());
  att.insert(att.end(), auth.begin(), auth.end());
  return MakeCredentialResult{copy(fido_cred_id_ptr(cred.get()), fido_cred_id_len(cred.get())), att, {"usb"}};
}

std::expected<GetAssertionResult, AuthenticatorError> Fido2Authenticator::get_assertion(const GetAssertionRequest& req) {
  auto opened = open_first_key();
  if (!opened) return std::unexpected(opened.error());
  std::unique_ptr<fido_dev_t, DevCloser> dev(*opened);
  std::unique_ptr<fido_assert_t, AssertFree> as(fido_assert_new());
  fido_dev_set_timeout(dev.get(), static_cast<int>(req.timeout.count()));
  int r = fido_assert_set_clientdata_hash(as.get(), req.client_data_hash.data(), req.client_data_hash.size());
  if (r == FIDO_OK) r = fido_assert_set_rp(as.get(), req.rp_id.c_str());
  // An empty allow list sets no filter, which leaves the choice to the credentials stored on the
  // key.
  for (const Bytes& id : req.allow)
    if (r == FIDO_OK) r = fido_assert_allow_cred(as.get(), id.data(), id.size());
  if (r == FIDO_OK && req.user_verification) r = fido_assert_set_uv(as.get(), FIDO_OPT_TRUE);
  if (r != FIDO_OK) return std::unexpected(fido2_error(r));

  r = ceremony(dev.get(), [&](const char* pin) { return fido_dev_get_assert(dev.get(), as.get(), pin); });
  if (r != FIDO_OK) return std::unexpected(fido2_error(r));
  // Checked before index 0 is read. Only the first assertion is returned even if the key gives
  // several.
  if (fido_assert_count(as.get()) == 0) return std::unexpected(fido2_error(FIDO_ERR_NO_CREDENTIALS));
  return GetAssertionResult{copy(fido_assert_id_ptr(as.get(), 0), fido_assert_id_len(as.get(), 0)),
                            cbor_byte_string(copy(fido_assert_authdata_ptr(as.get(), 0), fido_assert_authdata_len(as.get(), 0))),
                            copy(fido_assert_sig_ptr(as.get(), 0), fido_assert_sig_len(as.get(), 0)),
                            copy(fido_assert_user_id_ptr(as.get(), 0), fido_assert_user_id_len(as.get(), 0))};
}

}  // namespace velmora::passkeys
