// The ceremonies over the software authenticator, checked by a verifier
// written here from the WebAuthn rules (its own CBOR reading, OpenSSL for the
// signature), and the libfido2 adapter's error mapping.

#include <fido.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <future>
#include <thread>

#include "platform/passkeys/fido2_authenticator.hpp"
#include "platform/passkeys/software_authenticator.hpp"

namespace velmora::passkeys {
namespace {

// The host lies one label below the default relying party "velmora.example", so the default
// challenges exercise the parent-domain branch of rp_id_allowed().
const std::string kOrigin = "https://app.velmora.example";

// A registration challenge that is valid by default; tests vary rp_id to reach the relying party
// checks.
Json creation(const std::string& rp_id = "velmora.example") {
  return Json{{"publicKey",
               {{"rp", {{"id", rp_id}, {"name", "Velmora"}}},
                {"user", {{"id", base64url({1, 2, 3})}, {"name", "ada@example.com"}, {"displayName", "Ada"}}},
                {"challenge", base64url({9, 8, 7, 6})},
                {"pubKeyCredParams", Json::array({{{"type", "public-key"}, {"alg", -7}}})},
                {"timeout", 60000},
                {"attestation", "none"}}}};
}
// No allowCredentials is given, so the authenticator has to find its credential by relying party.
// "preferred" leaves user_verification false.
Json request(const Bytes& challenge, const std::string& rp_id = "velmora.example") {
  return Json{{"publicKey", {{"challenge", base64url(challenge)}, {"rpId", rp_id}, {"userVerification", "preferred"}}},
              {"mediation", "optional"}};
}

// ---- the verifier: a CBOR reader of its own ----
struct Cbor {
  // A reference, so the buffer must be a named object that outlives the reader, as att and cose
  // are below.
  const Bytes& b;
  std::size_t at = 0;
  // Returns the major type and value and leaves at on the first byte after the head. 0x58 0xA4
  // reads as major 2, value 164. Reading past the end throws through b.at().
  std::pair<int, std::uint64_t> head() {
    const int major = b.at(at) >> 5, info = b.at(at) & 31;
    ++at;
    std::uint64_t n = static_cast<std::uint64_t>(info);
    if (info >= 24) {
      n = 0;
      for (int i = 0; i < (1 << (info - 24)); ++i) n = (n << 8) | b.at(at++);
    }
    return {major, n};
  }
  // Byte and text strings share one layout, so this also reads map keys; at ends just behind the
  // payload.
  Bytes bytes() {
    auto [m, n] = head();
    EXPECT_TRUE(m == 2 || m == 3);
    Bytes out(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    return out;
  }
  // Major type 1 stores a negative number as -1 - n: the byte 0x26 holds n = 6 and reads as -7.
  std::int64_t integer() {
    auto [m, n] = head();
    return m == 0 ? static_cast<std::int64_t>(n) : -1 - static_cast<std::int64_t>(n);
  }
};

// Hashes on its own, so the expected values do not come from the code being tested.
Bytes sha(const Bytes& b) {
  Bytes h(32);
  SHA256(b.data(), b.size(), h.data());
  return h;
}
Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// What a relying party keeps after registration: the credential id and the two coordinates of the
// public key, which signature_valid() joins into a point.
struct Registered {
  Bytes id;
  Bytes x, y;
};

// Reads a registration answer as a relying party does.
Registered verify_registration(const Json& answer, const std::string& rp_id, const Bytes& challenge) {
  Registered out;
  auto client = from_base64url(answer["response"]["clientDataJSON"].get<std::string>());
  // The client data is parsed from the bytes in the answer, so a damaged encoding shows up here as
  // well.
  auto cd = Json::parse(*client);
  EXPECT_EQ(cd["type"], "webauthn.create");
  EXPECT_EQ(cd["challenge"], base64url(challenge));
  EXPECT_EQ(cd["origin"], kOrigin);
  auto att = *from_base64url(answer["response"]["attestationObject"].get<std::string>());
  Cbor c{att};
  auto [m, n] = c.head();
  EXPECT_EQ(m, 5);
  Bytes auth;
  // Map keys are accepted in whatever order they come; a key other than "fmt" and "attStmt" is
  // taken to be the authenticator data.
  for (std::uint64_t i = 0; i < n; ++i) {
    const Bytes key = c.bytes();
    const std::string k(key.begin(), key.end());
    if (k == "fmt") {
      const Bytes v = c.bytes();
      EXPECT_EQ(std::string(v.begin(), v.end()), "none");
    } else if (k == "attStmt") {
      // An empty map is only a head, so nothing more has to be consumed.
      EXPECT_EQ(c.head(), (std::pair<int, std::uint64_t>{5, 0}));
    } else {
      auth = c.bytes();
    }
  }
  // The authenticator data starts with 32 bytes of relying party hash, then 1 of flags, 4 of
  // counter and 16 of AAGUID. That puts the two-byte id length at offset 53 and the id at 55.
  EXPECT_EQ(Bytes(auth.begin(), auth.begin() + 32), sha(text_bytes(rp_id)));
  EXPECT_EQ(auth[32] & 0x41, 0x41);  // user present, credential data
  const std::size_t id_len = (auth[53] << 8) | auth[54];
  out.id = Bytes(auth.begin() + 55, auth.begin() + 55 + static_cast<std::ptrdiff_t>(id_len));
  EXPECT_EQ(base64url(out.id), answer["id"]);
  // Whatever follows the id is read as the COSE public key, with no extension data expected behind
  // it.
  Bytes cose(auth.begin() + 55 + static_cast<std::ptrdiff_t>(id_len), auth.end());
  Cbor k{cose};
  auto [km, kn] = k.head();
  EXPECT_EQ(km, 5);
  // Labels -2 and -3 are the x and y coordinates and 3 is the algorithm, where -7 stands for
  // ES256. The values of other labels are read as integers and discarded, because skipping the
  // read would leave the reader out of step.
  for (std::uint64_t i = 0; i < kn; ++i) {
    const auto label = k.integer();
    if (label == -2)
      out.x = k.bytes();
    else if (label == -3)
      out.y = k.bytes();
    else if (label == 3)
      EXPECT_EQ(k.integer(), -7);
    else
      (void)k.integer();
  }
  return out;
}

// Rebuilds the public key from its coordinates and checks the answer's signature with OpenSSL,
// using only what registration returned.
bool signature_valid(const Registered& key, const Json& answer) {
  // 0x04 marks an uncompressed point: x follows, then y.
  Bytes point{0x04};
  point.insert(point.end(), key.x.begin(), key.x.end());
  point.insert(point.end(), key.y.begin(), key.y.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder only refers to point, which must therefore stay alive until
  // OSSL_PARAM_BLD_to_param() has copied it.
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(pctx);
  EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  // The signature covers the authenticator data followed by the SHA-256 of the client data JSON.
  // Only the second part is hashed here; EVP_DigestVerify hashes the joined bytes itself.
  Bytes signed_bytes = *from_base64url(answer["response"]["authenticatorData"].get<std::string>());
  const Bytes client = *from_base64url(answer["response"]["clientDataJSON"].get<std::string>());
  const Bytes h = sha(client);
  signed_bytes.insert(signed_bytes.end(), h.begin(), h.end());
  const Bytes sig = *from_base64url(answer["response"]["signature"].get<std::string>());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // A null pkey short-circuits to false, so the result is true only when both OpenSSL steps return
  // 1.
  const bool ok = pkey && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
                  EVP_DigestVerify(md, sig.data(), sig.size(), signed_bytes.data(), signed_bytes.size()) == 1;
  // The cleanup is reached on both outcomes because the checks above do not return early.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// Json keeps insertion order, so comparing this list also pins the order of the members and not
// just their presence.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Passkeys, RegistrationAndAssertionVerifyIndependently) {
  // One authenticator serves both ceremonies, since the assertion needs the credential made by the
  // registration.
  SoftwareAuthenticator auth;
  auto reg = passkey_register(auth, creation(), kOrigin);
  ASSERT_TRUE(reg) << reg.error().display();
  EXPECT_EQ(keys_of(*reg), (std::vector<std::string>{"id", "rawId", "response", "type", "extensions"}));
  // The key is taken from the registration answer alone, so the later signature check ties the two
  // ceremonies together.
  const Registered key = verify_registration(*reg, "velmora.example", {9, 8, 7, 6});

  const Bytes challenge{5, 5, 5};
  auto as = passkey_authenticate(auth, request(challenge), kOrigin);
  ASSERT_TRUE(as) << as.error().display();
  EXPECT_EQ(keys_of(*as), (std::vector<std::string>{"id", "rawId", "response", "extensions", "type"}));
  // The assertion has to name the credential that was just registered.
  EXPECT_EQ((*as)["id"], (*reg)["id"]);
  auto cd = Json::parse(*from_base64url((*as)["response"]["clientDataJSON"].get<std::string>()));
  EXPECT_EQ(cd["type"], "webauthn.get");
  EXPECT_EQ(cd["challenge"], base64url(challenge));
  EXPECT_TRUE(signature_valid(key, *as));
  // Another challenge's client data does not carry this signature.
  Json forged = *as;
  // Authenticator data and signature stay as they were; only the client data changes, so its hash,
  // and with it the signed message, no longer matches.
  forged["response"]["clientDataJSON"] = base64url(text_bytes(R"({"type":"webauthn.get","challenge":"AAAA"})"));
  EXPECT_FALSE(signature_valid(key, forged));
}

TEST(Passkeys, ChallengesOriginsAndOutcomes) {
  SoftwareAuthenticator auth;
  // A challenge and origin that must be refused, with the start of the expected text. The rest of
  // the message is not fixed by the test.
  struct Case {
    const char* name;
    Json challenge;
    std::string origin;
    std::string text_start;
  };
  Json no_public_key = creation();
  // Only the "publicKey" wrapper is removed, leaving an object, so the missing member is what gets
  // refused and not the JSON type.
  no_public_key.erase("publicKey");
  // "example" does end at a dot in the host but is a single label, and "lmora.example" is a plain
  // suffix that does not start at a label. They reach different checks in rp_id_allowed().
  const Case cases[] = {
      {"no publicKey", no_public_key, kOrigin, "sfida WebAuthn non valida: "},
      {"origin not absolute", creation(), "app.velmora.example", "sfida WebAuthn non valida: "},
      {"relying party of another site", creation("other.example"), kOrigin, "sfida WebAuthn non valida: "},
      {"a bare top-level label", creation("example"), kOrigin, "sfida WebAuthn non valida: "},
      {"a look-alike suffix", creation("lmora.example"), kOrigin, "sfida WebAuthn non valida: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = passkey_register(auth, c.challenge, c.origin);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.text_start)) << r.error().display();
  }
  EXPECT_EQ(auth.ceremonies(), 0);  // none reached the authenticator
  // A relying party equal to the host is accepted, which shows the refusals above come from the
  // names and not from the setup.
  EXPECT_TRUE(passkey_register(auth, creation("app.velmora.example"), kOrigin));

  struct Outcome {
    SoftwareAuthenticator::Outcome outcome;
    std::string text;
  };
  // Missing user verification is expected to read exactly like a cancel; only the device failure
  // shows its own name.
  for (const Outcome& o : {Outcome{SoftwareAuthenticator::Outcome::Cancel, "operazione annullata sull'autenticatore"},
                           Outcome{SoftwareAuthenticator::Outcome::NoUserVerification,
                                   "operazione annullata sull'autenticatore"},
                           Outcome{SoftwareAuthenticator::Outcome::Fail, "errore dell'autenticatore: dispositivo guasto"}}) {
    // One script() call is expected to govern both the registration and the assertion that follow.
    auth.script(o.outcome);
    EXPECT_EQ(passkey_register(auth, creation(), kOrigin).error().display(), o.text);
    EXPECT_EQ(passkey_authenticate(auth, request({1}), kOrigin).error().display(), o.text);
  }

  // A held ceremony that is abandoned is cancelled on the device.
  auth.script(SoftwareAuthenticator::Outcome::Hold);
  // The held call blocks, so it needs a thread of its own; std::launch::async rules out deferred
  // execution, which would never start while the loop below waits.
  auto waiting = std::async(std::launch::async, [&] { return passkey_authenticate(auth, request({1}), kOrigin); });
  while (!auth.holding()) std::this_thread::yield();
  // Sent only once holding() reports true, because a cancel before the ceremony waits could be
  // lost and get() would then block.
  auth.cancel();
  EXPECT_EQ(waiting.get().error().display(), "operazione annullata sull'autenticatore");
}

TEST(Passkeys, SecurityKeyErrorsMapToTheTexts) {
  struct Case {
    int code;
    std::string text;
  };
  // The first five codes cover both Cancelled and UserVerificationMissing, which share one text.
  // The last two fall to the default case and must carry the library's own wording, taken from
  // fido_strerr() so that the test does not fix it.
  const Case cases[] = {
      {FIDO_ERR_KEEPALIVE_CANCEL, "operazione annullata sull'autenticatore"},
      {FIDO_ERR_OPERATION_DENIED, "operazione annullata sull'autenticatore"},
      {FIDO_ERR_ACTION_TIMEOUT, "operazione annullata sull'autenticatore"},
      {FIDO_ERR_PIN_REQUIRED, "operazione annullata sull'autenticatore"},
      {FIDO_ERR_UV_BLOCKED, "operazione annullata sull'autenticatore"},
      {FIDO_ERR_NO_CREDENTIALS, std::string("errore dell'autenticatore: ") + fido_strerr(FIDO_ERR_NO_CREDENTIALS)},
      {FIDO_ERR_TX, std::string("errore dell'autenticatore: ") + fido_strerr(FIDO_ERR_TX)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const AuthenticatorError e = fido2_error(c.code);
    // from_authenticator() is local to passkeys.cpp, so its mapping is repeated here. A change to
    // that function has to be made here too.
    const PasskeyError p = e.kind == AuthenticatorError::Kind::Other
                               ? PasskeyError{PasskeyError::Kind::Authenticator, e.name}
                               : PasskeyError{PasskeyError::Kind::Cancelled, {}};
    EXPECT_EQ(p.display(), c.text);
  }
  // Without a key on this machine the adapter fails cleanly.
  Fido2Authenticator keys({});
  // Challenge and origin are valid, so the failure has to come from open_first_key(), whose
  // missing-key error is of kind Other. This relies on no security key being attached.
  auto r = passkey_authenticate(keys, request({1}), kOrigin);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("errore dell'autenticatore: ")) << r.error().display();
}

// The PIN prompts around a key's answers: each case scripts the codes the key
// answers and the PINs the user types, and shows what was asked (r = told the
// PIN before was wrong) and the end result.
TEST(Passkeys, AWrongPinIsAskedAgainAndToldSo) {
  // One dialogue with a scripted key. The fields asked and pins_sent record the order of prompts
  // and calls, so an extra or a missing one fails the case even when the end result is right.
  struct Case {
    const char* name;
    std::vector<int> key;                         // answers, in order
    std::vector<std::optional<std::string>> typed;  // the dialog's answers
    std::string asked;                            // "a" first ask, "r" retry
    std::vector<std::string> pins_sent;
    int result;
  };
  const int kInvalid = FIDO_ERR_PIN_INVALID;
  // pins_sent starts with an empty string in each row because the first call passes no PIN. In
  // "key blocks" the third PIN is answered with a block instead of a refusal, which ends the loop
  // well before kPinAttempts.
  const Case cases[] = {
      {"no PIN needed", {FIDO_OK}, {}, "", {""}, FIDO_OK},
      {"right PIN", {FIDO_ERR_PIN_REQUIRED, FIDO_OK}, {"1234"}, "a", {"", "1234"}, FIDO_OK},
      {"wrong then right", {FIDO_ERR_PIN_REQUIRED, kInvalid, FIDO_OK}, {"1", "1234"}, "ar", {"", "1", "1234"}, FIDO_OK},
      {"closed on retry", {FIDO_ERR_PIN_REQUIRED, kInvalid}, {"1", std::nullopt}, "ar", {"", "1"},
       FIDO_ERR_KEEPALIVE_CANCEL},
      {"key blocks", {FIDO_ERR_PIN_REQUIRED, kInvalid, kInvalid, FIDO_ERR_PIN_AUTH_BLOCKED},
       {"1", "2", "3"}, "arr", {"", "1", "2", "3"}, FIDO_ERR_PIN_AUTH_BLOCKED},
      {"closed at once", {FIDO_ERR_PIN_REQUIRED}, {std::nullopt}, "a", {""}, FIDO_ERR_KEEPALIVE_CANCEL},
      {"other failure", {FIDO_ERR_PIN_REQUIRED, FIDO_ERR_TX}, {"1"}, "a", {"", "1"}, FIDO_ERR_TX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t key_at = 0;
    std::size_t typed_at = 0;
    std::string asked;
    std::vector<std::string> sent;
    // Follows the last touch callback, so the lambdas can check which prompt is visible at the
    // moment they run.
    bool touch_shown = false;
    Fido2Prompts prompts{
        .ask_pin = [&](bool retry) -> std::optional<std::string> {
          EXPECT_FALSE(touch_shown) << "the touch prompt is hidden while the PIN is asked";
          asked += retry ? 'r' : 'a';
          // When the typed answers run out the dialog counts as closed, so one prompt too many
          // ends the loop and shows up in asked.
          return typed_at < c.typed.size() ? c.typed[typed_at++] : std::nullopt;
        },
        .touch = [&](bool on) { touch_shown = on; },
    };
    const int r = run_with_pin(
        [&](const char* pin) {
          // The key is only called while the user is being told to touch it, with or without a
          // PIN.
          EXPECT_TRUE(touch_shown);
          // A null PIN is recorded as an empty string, so it can be compared with the list.
          sent.emplace_back(pin ? pin : "");
          // A call beyond the scripted answers gets FIDO_ERR_INTERNAL, a code no row expects, and
          // ends the loop.
          return key_at < c.key.size() ? c.key[key_at++] : FIDO_ERR_INTERNAL;
        },
        prompts);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(sent, c.pins_sent);
    // The prompt must be gone at the end on each path, including a closed dialog and a failure.
    EXPECT_FALSE(touch_shown);
  }
  // A key that never stops refusing is not asked for ever.
  std::size_t asks = 0;
  // This key wants a PIN and refuses whatever it gets, so only the attempt limit can end the loop.
  // The empty touch callback also shows that the touch prompt is optional.
  const int r = run_with_pin([](const char* pin) { return pin ? FIDO_ERR_PIN_INVALID : FIDO_ERR_PIN_REQUIRED; },
                             Fido2Prompts{.ask_pin = [&](bool) { ++asks; return std::optional<std::string>("0"); },
                                          .touch = {}});
  // Running out of attempts returns the key's last refusal, not a cancel.
  EXPECT_EQ(r, FIDO_ERR_PIN_INVALID);
  EXPECT_EQ(asks, static_cast<std::size_t>(kPinAttempts));
}

TEST(Passkeys, Base64urlRoundTrips) {
  // Lengths 0 to 7 cover the empty input and each remainder of division by three, with and without
  // full groups before it.
  for (std::size_t n = 0; n < 8; ++n) {
    Bytes b(n);
    // The values fall from 250 to 28 in steps of 37, so they stay within a byte and include some
    // with the top bit set.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(250 - 37 * i);
    EXPECT_EQ(*from_base64url(base64url(b)), b) << n;
  }
  // The 16 bits padded to 18 split into 62, 63 and 60, so both characters that differ from plain
  // base64 appear, and the short group ends without '='.
  EXPECT_EQ(base64url({0xfb, 0xff}), "-_8");
  // Four characters pass the length check, so the refusal has to come from '+', which belongs to
  // plain base64.
  EXPECT_FALSE(from_base64url("a+b/"));
}

}  // namespace
}  // namespace velmora::passkeys
