// The control-plane client against the fake vendor service, whose OPAQUE
// server half is @serenity-kit/opaque: sign-in, registration, password
// change, the second step, the session calls, transport failures and the
// refused-status texts.

#include "cloud/cp_client.hpp"

#include <gtest/gtest.h>

#include "tests/vendor/vendor_server.hpp"

namespace velmora::cloud {
namespace {

using testing::FakeFault;
using testing::FakeRequest;
using testing::VendorResponse;
using testing::VendorServer;
using namespace std::chrono_literals;

// Drives the real client over HTTP against a fake service and checks both what the client returns
// and what it sent. Most tests register an account, sign in and use the session; answer_once()
// then replaces a single answer on one path, so the steps around it still run against the working
// service. The request log shows paths, headers and bodies, and log_for() picks out one path. Free
// functions make anonymous calls, while methods of CpSession send the session's token. The
// transport test uses bare servers instead of the fixture.
class CpClient : public ::testing::Test {
 protected:
  std::string base() const { return fake.base_url(); }

  // Registers the account before signing in, so an address can be used once per test: a second
  // call with it would fail as a duplicate. The session is moved out to the caller.
  CpSession signed_in(const std::string& email = "ada@example.com",
                      const std::string& pw = "segreta") {
    EXPECT_TRUE(cp_register(base(), email, pw).has_value());
    auto out = cp_login(base(), email, pw, std::nullopt);
    EXPECT_TRUE(out.has_value() && out->session.has_value());
    return std::move(*out->session);
  }

  // Returns copies in order of arrival, so back() is the latest request. The path is compared
  // whole, and the query is kept apart from it.
  std::vector<FakeRequest> log_for(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : fake.requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  // A new fixture is built for each test, so accounts, canned answers and the log do not carry
  // over.
  VendorServer fake;
};

// Follows one account through a password change, and checks at which request each sign-in stops.
TEST_F(CpClient, RegistersSignsInAndChangesThePassword) {
  ASSERT_TRUE(cp_register(base(), "ada@example.com", "vecchia").has_value());
  auto first = cp_login(base(), "ada@example.com", "vecchia", std::nullopt);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(first->session.has_value());
  EXPECT_FALSE(first->mfa.has_value());

  // A wrong password fails at the client after the first request only.
  fake.clear_log();
  auto wrong = cp_login(base(), "ada@example.com", "sbagliata", std::nullopt);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "backend: login fallito (password errata?)");
  // The client itself finds the password wrong from the first answer, so /v1/login/finish is never
  // sent.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].path, "/v1/login/start");

  ASSERT_TRUE(first->session->change_password("ada@example.com", "nuova").has_value());
  // The change runs under the session opened with the old password, so the request has to carry
  // that session's token.
  EXPECT_EQ(log_for("/v1/password/finish").at(0).header("Authorization"),
            "Bearer " + first->session->token());
  EXPECT_TRUE(cp_login(base(), "ada@example.com", "nuova", std::nullopt)->session.has_value());
  // Fails before the finish request, so the last logged finish, read below, is that of the sign-in
  // with the new password.
  EXPECT_FALSE(cp_login(base(), "ada@example.com", "vecchia", std::nullopt).has_value());

  // No trusted-device secret travels as null, never as "".
  const std::string finish_body = log_for("/v1/login/finish").back().body;
  EXPECT_NE(finish_body.find(R"("segreto_dispositivo":null)"), std::string::npos) << finish_body;
  // Signing in is anonymous even though a session exists in this test.
  EXPECT_FALSE(log_for("/v1/login/start").back().header("Authorization").has_value());
}

// The same status 409 gives different errors depending on the request it answers.
TEST_F(CpClient, ConflictsAtRegistration) {
  ASSERT_TRUE(cp_register(base(), "bob@example.com", "pw").has_value());
  auto again = cp_register(base(), "bob@example.com", "pw");
  ASSERT_FALSE(again.has_value());
  // A real duplicate gets its own kind, so callers can tell a taken address from a failure of the
  // service.
  EXPECT_EQ(again.error().kind(), StorageErrorKind::AlreadyExists);

  fake.service().answer_once("/v1/register/start", VendorResponse{409, "", ""});
  auto at_start = cp_register(base(), "carl@example.com", "pw");
  ASSERT_FALSE(at_start.has_value());
  // At the first step a 409 is an ordinary refusal, and the registration stops there without an
  // account.
  EXPECT_EQ(at_start.error().kind(), StorageErrorKind::Backend);
  EXPECT_FALSE(fake.service().has_account("carl@example.com"));

  // A password change has no special case for 409.
  CpSession s = signed_in("dora@example.com");
  // Only the final request is replaced, so the exchange before it runs normally.
  fake.service().answer_once("/v1/password/finish", VendorResponse{409, "", ""});
  auto change = s.change_password("dora@example.com", "x");
  ASSERT_FALSE(change.has_value());
  EXPECT_EQ(change.error().kind(), StorageErrorKind::Backend);
}

// Replaces the last answer of an otherwise real sign-in, to see how each form of body is read.
TEST_F(CpClient, SignInAnswersTokenTicketOrNeither) {
  ASSERT_TRUE(cp_register(base(), "eva@example.com", "pw").has_value());
  // ticket and error are empty when not expected; a case with an error skips the other checks.
  struct Case {
    const char* body;
    bool session;
    std::optional<std::string> ticket;
    std::optional<std::string> error;
  };
  // The first case carries both values and has to give a session, so the token wins. Null and
  // absent fields are treated alike, as incomplete, while a token of the wrong type is a decoding
  // error.
  const Case cases[] = {
      {R"({"token":"T1","mfa_ticket":"K1"})", true, std::nullopt, std::nullopt},
      {R"({"mfa_ticket":"K2"})", false, "K2", std::nullopt},
      {R"({"token":null,"mfa_ticket":null})", false, std::nullopt,
       "backend: risposta di login incompleta dal control-plane"},
      {R"({})", false, std::nullopt, "backend: risposta di login incompleta dal control-plane"},
      {R"({"token":5})", false, std::nullopt, "backend: error decoding response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // One canned answer is used up by one sign-in, so it has to be set again in each round.
    fake.service().answer_once("/v1/login/finish", VendorResponse{200, c.body, "application/json"});
    auto out = cp_login(base(), "eva@example.com", "pw", std::nullopt);
    if (c.error) {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().display(), *c.error);
      continue;
    }
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->session.has_value(), c.session);
    if (c.session) {
      EXPECT_EQ(out->session->token(), "T1");
    }
    if (c.ticket) {
      ASSERT_TRUE(out->mfa.has_value());
      EXPECT_EQ(out->mfa->ticket, *c.ticket);
      // The pending step keeps the service's address, because the second-step calls receive
      // nothing else to find it by.
      EXPECT_EQ(out->mfa->base_url, base());
    }
  }
}

// Goes through the second factor once in full, then reuses its results, then tries the failing
// answers.
TEST_F(CpClient, SecondStepWithPasskeyAndTrustedDevice) {
  ASSERT_TRUE(cp_register(base(), "fede@example.com", "pw").has_value());
  fake.service().require_second_factor("fede@example.com", true);
  auto out = cp_login(base(), "fede@example.com", "pw", std::nullopt);
  ASSERT_TRUE(out.has_value() && out->mfa.has_value());
  // A copy, because the start call below changes the ticket inside the object it is given.
  MfaPending pending = *out->mfa;
  const std::string first_ticket = pending.ticket;

  auto sfida = cp_mfa_assert_start(pending);
  ASSERT_TRUE(sfida.has_value());
  EXPECT_TRUE(sfida->contains("challenge"));
  // Each start issues a new ticket and writes it into pending; the finish has to send this one and
  // not the first.
  EXPECT_NE(pending.ticket, first_ticket);
  const std::string newest = pending.ticket;

  // Passing a device name asks for the device to be remembered, and the answer then carries its
  // secret.
  auto done = cp_mfa_assert_finish(
      pending, JsonValue::parse(testing::VendorService::kGoodAssertion), "pc-ada");
  ASSERT_TRUE(done.has_value()) << done.error().display();
  ASSERT_TRUE(done->segreto_dispositivo.has_value());
  EXPECT_NE(log_for("/v1/mfa/assert/finish").back().body.find("\"ticket\":\"" + newest + "\""),
            std::string::npos);
  // There is no session yet at this point: the ticket in the body identifies the sign-in.
  EXPECT_FALSE(log_for("/v1/mfa/assert/finish").back().header("Authorization").has_value());

  // The trusted-device secret spares the second factor next time.
  auto trusted = cp_login(base(), "fede@example.com", "pw", done->segreto_dispositivo);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_TRUE(trusted->session.has_value());
  auto devices = done->session.list_devices();
  ASSERT_TRUE(devices.has_value());
  ASSERT_EQ(devices->dispositivi.size(), 1u);
  EXPECT_EQ(devices->dispositivi[0].nome, "pc-ada");

  // A second step answered without a token fails, whatever else it carries.
  for (const char* body : {R"({"segreto_dispositivo":"s"})", "{}"}) {
    // Signs in without the secret on purpose, so the account asks for the second factor again in
    // each round.
    auto again = cp_login(base(), "fede@example.com", "pw", std::nullopt);
    ASSERT_TRUE(again.has_value() && again->mfa.has_value());
    fake.service().answer_once("/v1/mfa/assert/finish",
                               VendorResponse{200, body, "application/json"});
    // A null assertion is enough, as the canned answer does not depend on it.
    auto none = cp_mfa_assert_finish(*again->mfa, nullptr, "pc");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().display(), "backend: il control-plane non ha rilasciato la sessione");
  }

  // A failed start leaves the pending ticket as it was.
  MfaPending stale = *cp_login(base(), "fede@example.com", "pw", std::nullopt)->mfa;
  const std::string before = stale.ticket;
  fake.service().answer_once("/v1/mfa/assert/start", VendorResponse{500, "", ""});
  EXPECT_FALSE(cp_mfa_assert_start(stale).has_value());
  // The ticket is replaced only when a start succeeds, so the caller does not lose the one it
  // holds.
  EXPECT_EQ(stale.ticket, before);
}

// With step-up required, the session calls answer true for "confirm first" and false for "done".
// The test meets both answers around one assertion.
TEST_F(CpClient, StepUpPasskeysAndPolicy) {
  CpSession s = signed_in();
  auto start = s.passkey_register_start();
  ASSERT_TRUE(start.has_value());
  const FakeRequest reg_start = log_for("/v1/mfa/passkey/register/start").back();
  // A request without content sends neither a body nor a content type.
  EXPECT_TRUE(reg_start.body.empty());
  EXPECT_FALSE(reg_start.header("Content-Type").has_value());
  ASSERT_TRUE(s.passkey_register_finish("chiave 1", JsonValue::parse(R"({"id":"x"})")).has_value());
  auto keys = s.list_passkeys();
  ASSERT_TRUE(keys.has_value());
  ASSERT_EQ(keys->passkey.size(), 1u);
  EXPECT_EQ(keys->passkey[0].nome, "chiave 1");

  fake.service().require_step_up(true);
  EXPECT_EQ(s.set_mfa_policy(PoliticaFiducia::Mai), true);
  // The key has to survive this call: it is removed for real only after the confirmation below.
  EXPECT_EQ(s.remove_passkey(keys->passkey[0].id), true);
  auto challenge = s.mfa_assert_start();
  ASSERT_TRUE(challenge.has_value());
  // The ticket is null because the session's token already tells who is asking, unlike in the
  // sign-in.
  EXPECT_EQ(log_for("/v1/mfa/assert/start").back().body, R"({"ticket":null})");
  ASSERT_TRUE(s.mfa_assert_finish(challenge->ticket,
                                  JsonValue::parse(testing::VendorService::kGoodAssertion)));
  // The same call as before the assertion now takes effect, and the next line reads the stored
  // choice back.
  EXPECT_EQ(s.set_mfa_policy(PoliticaFiducia::Mai), false);
  EXPECT_EQ(politica_index(s.list_passkeys()->politica), 4);
  EXPECT_EQ(s.remove_passkey(keys->passkey[0].id), false);
  EXPECT_TRUE(s.list_passkeys()->passkey.empty());

  // An id with a space and "&" travels form-encoded.
  fake.service().answer_once("/v1/mfa/passkey", VendorResponse{204, "", ""});
  EXPECT_EQ(s.remove_passkey("a b&c"), false);
  // The space becomes "+" and "&" becomes "%26"; a bare "&" would end the id and begin another
  // parameter.
  EXPECT_EQ(log_for("/v1/mfa/passkey").back().query, "id=a+b%26c");

  // 200 with a body that is not JSON is success for a status-only call.
  fake.service().answer_once("/v1/mfa/assert/finish",
                             VendorResponse{200, "not json", "text/plain"});
  // Calls that need only the status do not parse the body, so its form cannot make them fail.
  EXPECT_TRUE(s.mfa_assert_finish("t", nullptr).has_value());
}

// Covers the e-mail check from request to confirmation, then the reports in both their anonymous
// and signed-in forms.
TEST_F(CpClient, EmailFeedbackAndReports) {
  CpSession s = signed_in();
  ASSERT_TRUE(s.request_email_verification("ada@example.com").has_value());
  auto code = fake.service().email_code("ada@example.com");
  ASSERT_TRUE(code.has_value());
  // Requesting a code does not verify the address: the status changes only after a correct
  // confirmation.
  EXPECT_EQ(s.email_verification_status(), false);
  auto wrong = s.confirm_email("000");
  ASSERT_FALSE(wrong.has_value());
  // A refused status becomes a text with the code, its reason and the full address, built here
  // from the server's own base.
  EXPECT_EQ(wrong.error().display(),
            "backend: HTTP status client error (400 Bad Request) for url (" + base() +
                "/v1/verify/confirm)");
  ASSERT_TRUE(s.confirm_email(*code).has_value());
  EXPECT_EQ(s.email_verification_status(), true);
  fake.service().answer_once("/v1/verify/status",
                             VendorResponse{200, R"({"x":true})", "application/json"});
  // A body that is valid JSON but lacks the expected field is an error and is not read as "not
  // verified".
  EXPECT_EQ(s.email_verification_status().error().display(),
            "backend: error decoding response body");

  FeedbackReport fb{1, "0.46.0", 4, 1'700'000'000, "inst", "run"};
  ErrorReport er{1, "0.46.0", "linux", "x86_64", "debug", 1, "inst", "run", "abcdef1", {"riga"}};
  ASSERT_TRUE(cp_send_feedback(base(), fb).has_value());
  ASSERT_TRUE(s.send_feedback(fb).has_value());
  ASSERT_TRUE(cp_send_error_report(base(), er).has_value());
  // A 201 counts as success as well. The canned answer comes instead of the service's own
  // handling, so the service records only the anonymous report, hence the size of 1 below.
  fake.service().answer_once("/v1/error-report", VendorResponse{201, "", ""});
  ASSERT_TRUE(s.send_error_report(er).has_value());
  auto feedback = log_for("/v1/feedback");
  ASSERT_EQ(feedback.size(), 2u);
  EXPECT_FALSE(feedback[0].header("Authorization").has_value());
  EXPECT_EQ(feedback[1].header("Authorization"), "Bearer " + s.token());
  // The body is exactly the encoded report, with nothing added for either form of the call.
  EXPECT_EQ(feedback[0].body, encode(fb));
  EXPECT_EQ(feedback[0].header("Content-Type"), "application/json");
  EXPECT_EQ(fake.service().error_reports().size(), 1u);
}

// Checks how manifests are accepted, where the size limit of an asset lies, and what an event
// sends.
TEST_F(CpClient, PromotionalManifestAssetsAndEvents) {
  CpSession s = signed_in();
  fake.service().set_manifest(
      R"({"schema":1,"enabled":true,"ttl_secs":600,"slots":[{"slot":"main_footer","rules":{"dismissible":true},)"
      R"("creatives":[{"id":"c1","kind":"banner","headline":"Ciao","asset_id":"a1"}]}]})");
  auto m = s.fetch_ads("it-IT", "linux", "main_footer,interstitial");
  ASSERT_TRUE(m.has_value()) << m.error().display();
  ASSERT_EQ(m->slots.size(), 1u);
  EXPECT_TRUE(m->slots[0].rules.dismissible);
  // The comma between slot names is encoded as %2C, so the list travels as a single value.
  EXPECT_EQ(log_for("/v1/ads").back().query,
            "locale=it-IT&platform=linux&slots=main_footer%2Cinterstitial");
  EXPECT_TRUE(log_for("/v1/ads").back().header("Authorization").has_value());

  // Schemas on both sides of 1. Either is answered as a disabled manifest without slots and not as
  // an error, so a caller simply shows nothing.
  for (const char* other : {R"({"schema":2,"enabled":true,"ttl_secs":1,"slots":[]})",
                            R"({"schema":0,"enabled":true,"ttl_secs":1,"slots":[]})"}) {
    fake.service().set_manifest(other);
    auto empty = cp_fetch_ads(base(), "it", "linux", "main_footer");
    ASSERT_TRUE(empty.has_value());
    EXPECT_FALSE(empty->enabled);
    EXPECT_TRUE(empty->slots.empty());
  }
  // The free function sends no token, while the session's fetch_ads above does.
  EXPECT_FALSE(log_for("/v1/ads").back().header("Authorization").has_value());
  fake.service().set_manifest("{not json");
  // Broken JSON stays an error, unlike a well-formed manifest of another schema.
  EXPECT_EQ(cp_fetch_ads(base(), "it", "linux", "x").error().display(),
            "backend: error decoding response body");

  // The two sizes around the limit: exactly kAdAssetLimit bytes pass, one more is refused.
  fake.service().set_asset("exact", std::string(kAdAssetLimit, 'a'));
  fake.service().set_asset("over", std::string(kAdAssetLimit + 1, 'a'));
  EXPECT_EQ(cp_fetch_ad_asset(base(), "exact")->size(), kAdAssetLimit);
  auto over = cp_fetch_ad_asset(base(), "over");
  ASSERT_FALSE(over.has_value());
  // An asset that is too large has its own kind, apart from one the service does not have, which
  // is Backend.
  EXPECT_EQ(over.error().kind(), StorageErrorKind::InvalidInput);
  auto missing = cp_fetch_ad_asset(base(), "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), StorageErrorKind::Backend);

  ASSERT_TRUE(cp_send_ad_event(base(), "c1", "click").has_value());
  // The client adds the schema number itself; the caller gives only the creative and the kind.
  EXPECT_EQ(fake.service().ad_events().back(), R"({"schema":1,"creative_id":"c1","kind":"click"})");
}

// Statuses from three classes, each answered once to the same call, so only the wording differs.
TEST_F(CpClient, StatusTextsAndOnlyTwoHundredsSucceed) {
  CpSession s = signed_in();
  struct Case {
    int status;
    std::string text;
  };
  // The device id "d 1" appears as "d+1", because the text shows the address as it was sent.
  // Redirections are reported as errors and not followed.
  const Case cases[] = {
      {404,
       "HTTP status client error (404 Not Found) for url (" + base() + "/v1/mfa/device?id=d+1)"},
      {503, "HTTP status server error (503 Service Unavailable) for url (" + base() +
                "/v1/mfa/device?id=d+1)"},
      {302, "HTTP status redirection (302 Found) for url (" + base() + "/v1/mfa/device?id=d+1)"},
      {304,
       "HTTP status redirection (304 Not Modified) for url (" + base() + "/v1/mfa/device?id=d+1)"},
  };
  for (const Case& c : cases) {
    fake.service().answer_once("/v1/mfa/device", VendorResponse{c.status, "", ""});
    auto r = s.revoke_device("d 1");
    ASSERT_FALSE(r.has_value()) << c.status;
    EXPECT_EQ(r.error().kind(), StorageErrorKind::Backend);
    // text() leaves out the "backend: " prefix that display() puts in front.
    EXPECT_EQ(r.error().text(), c.text);
  }
  // A success status is not enough when the content is needed: an array where an object is
  // expected fails to decode.
  fake.service().answer_once("/v1/mfa/devices", VendorResponse{200, "[]", "application/json"});
  EXPECT_EQ(s.list_devices().error().display(), "backend: error decoding response body");
}

// The client still holds its token while the service no longer accepts it, as when a session ends
// on the other side.
TEST_F(CpClient, AnExpiredSessionIsAuthRevoked) {
  CpSession s = signed_in();
  fake.service().revoke_sessions();
  EXPECT_EQ(s.list_devices().error().kind(), StorageErrorKind::AuthRevoked);
  EXPECT_EQ(s.set_mfa_policy(PoliticaFiducia::Mensile).error().kind(),
            StorageErrorKind::AuthRevoked);
  // The kind has a message of its own, without the status text or the address of an ordinary
  // refusal.
  EXPECT_EQ(s.get("catalog").error().display(), "autorizzazione revocata: riconnetti l'account");
  // Anonymous calls carry no token: a 401 there stays a refused status.
  fake.service().answer_once("/v1/feedback", VendorResponse{401, "", ""});
  EXPECT_EQ(cp_send_feedback(base(), FeedbackReport{}).error().kind(), StorageErrorKind::Backend);
}

// Two ways of getting no answer, a refused connection and a server that stays silent, have to look
// the same to the caller.
TEST(CpTransport, UnreachableAndSilentServicesAreOffline) {
  CpOptions quick;
  // Limits of 200 ms keep the silent case short, because there each call ends only when its time
  // runs out.
  quick.limits = CpLimits{200ms, 200ms, 200ms};
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(testing::FakeHttpServer::unused_port());
  // Connections reach this server, but the fault leaves every request without an answer.
  testing::FakeHttpServer silent;
  silent.fail_always("*", "/", FakeFault::blackhole());
  const std::string mute = silent.base_url();
  for (const std::string& url : {refused, mute}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(cp_login(url, "a", "b", std::nullopt, quick).error().kind(),
              StorageErrorKind::Offline);
    EXPECT_EQ(cp_fetch_ads(url, "it", "linux", "x", quick).error().kind(),
              StorageErrorKind::Offline);
    EXPECT_EQ(cp_send_ad_event(url, "c", "click", quick).error().kind(), StorageErrorKind::Offline);
    // The health check has no error to report: lack of an answer is simply false.
    EXPECT_FALSE(cp_health(url, quick));
    // Creating a session succeeds even against an unreachable service, so the failure first
    // appears at a request.
    auto session = CpSession::create(url, "t", quick);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->get("k").error().display(), "offline: server non raggiungibile");
  }
}

// The check asks whether the service can be reached, not whether it is well: even a 503 proves
// that something answered.
TEST_F(CpClient, HealthIsAnyAnswer) {
  EXPECT_TRUE(cp_health(base()));
  fake.service().answer_once("/v1/health", VendorResponse{503, "", ""});
  EXPECT_TRUE(cp_health(base()));
  // Canned answers are logged like real ones, so both requests are found.
  EXPECT_EQ(log_for("/v1/health").size(), 2u);
}

}  // namespace
}  // namespace velmora::cloud
