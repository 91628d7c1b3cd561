// The JSON forms of the service's records: writing order and nulls, strict
// reading (duplicates, nulls, defaults, types and ranges), the trust policy,
// the creative sanitizer and the error-report context line.

#include "cloud/records.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace velmora::cloud {
namespace {

// Compares whole strings, so key order, explicit nulls and the absence of spaces are all pinned:
// renaming or moving a field in a record changes the text and fails its row.
TEST(RecordsWrite, EveryFieldInOrderWithNullForAbsent) {
  // The keys run z before a on purpose: an ordered JSON value keeps insertion order, while a type
  // that sorts its keys would write a first and change the assertion being carried.
  JsonValue assertion = JsonValue::parse(R"({"z":1,"a":[true,null]})");
  AdRules rules;
  // Filled by position, and most neighbours are strings, so swapping two such fields in
  // ErrorReport still compiles and shows up here as values under the wrong keys.
  ErrorReport report{1, "0.46.0", "linux", "x86_64",  "debug",
                     7, "inst",   "inc",   "abcdef1", {"l1", "l2"}};
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {encode(LoginStartReq{"a@b.it", {0, 255, 16}}), R"({"email":"a@b.it","request":[0,255,16]})"},
      {encode(LoginFinishReq{"L1", {9}, std::nullopt}),
       R"({"login_id":"L1","finalization":[9],"segreto_dispositivo":null})"},
      {encode(LoginFinishReq{"L1", {}, "s"}),
       R"({"login_id":"L1","finalization":[],"segreto_dispositivo":"s"})"},
      {encode(RegisterStartReq{"", {1}}), R"({"email":"","request":[1]})"},
      {encode(RegisterFinishReq{"E", {2, 3}}), R"({"email":"E","upload":[2,3]})"},
      {encode(MfaAssertStartReq{}), R"({"ticket":null})"},
      {encode(MfaAssertFinishReq{"T", assertion, ""}),
       R"({"ticket":"T","asserzione":{"z":1,"a":[true,null]},"nome_dispositivo":""})"},
      {encode(PasskeyRegisterFinishReq{"chiave", nullptr}),
       R"({"nome":"chiave","credenziale":null})"},
      {encode(PoliticaReq{PoliticaFiducia::Settimanale}), R"({"politica":"Settimanale"})"},
      {encode(VerifyRequestReq{" A@B "}), R"({"email":" A@B "})"},
      {encode(VerifyConfirmReq{"0012"}), R"({"code":"0012"})"},
      {encode(AdEventReq{1, "c1", "click"}), R"({"schema":1,"creative_id":"c1","kind":"click"})"},
      {encode(FeedbackReport{1, "0.46.0", 5, 0, "i", "r"}),
       R"({"schema":1,"app_version":"0.46.0","rating":5,"ts":0,"install_id":"i","incident_id":"r"})"},
      {encode(report),
       R"({"schema":1,"app_version":"0.46.0","os":"linux","arch":"x86_64","build":"debug","ts":7,)"
       R"("install_id":"inst","incident_id":"inc","commit":"abcdef1","lines":["l1","l2"]})"},
      {encode(rules),
       R"({"max_per_session":null,"min_interval_secs":null,"dismissible":false,"duration_secs":0,)"
       R"("skippable_after_secs":null,"interval_minutes":null,"on_startup":false})"},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// One row per reading rule; `check` looks at the decoded record when the
// body is accepted.
struct ReadCase {
  const char* what;
  // Runs the decode when called, not while the table is built, so a failure is reported from the
  // loop that names the row.
  std::function<bool()> accepted;
};

// Wraps one body as a deferred decode into R, which the caller names explicitly. Without a check
// the closure reports acceptance alone, which is all the refused rows need.
template <class R>
std::function<bool()> reads(std::string body, std::function<bool(const R&)> check = nullptr) {
  // Both are captured by copy: decode takes a view of the body, and the temporary the row was
  // built from is gone by the time the closure runs.
  return [body, check] {
    auto r = decode<R>(body);
    // The reader's description is dropped here, so a row proves that a body is refused but not for
    // which reason.
    if (!r) return false;
    // Wrong values record a failure of their own and still return true, because the body was
    // accepted; returning false would report the row as a refusal.
    if (check && !check(*r)) {
      ADD_FAILURE() << "decoded with unexpected values: " << body;
    }
    return true;
  };
}

// Each row must decode, and its check then looks at what the rule in question produces: a default,
// a null read as absent, or a value kept whole.
TEST(RecordsRead, AcceptedBodies) {
  const ReadCase cases[] = {
      {"login start",
       reads<LoginStartResp>(R"({"login_id":"x","response":[0,255,16],"extra":{"a":[1]}})",
                             [](auto& r) {
                               // 0 and 255 are the two ends of the byte range, and the unknown key
                               // beside them holds a nested object, so skipping must cope with
                               // more than plain values.
                               return r.response == Bytes{0, 255, 16};
                             })},
      {"empty finish answer",
       reads<LoginFinishResp>("{}", [](auto& r) { return !r.token && !r.mfa_ticket; })},
      {"null token, ticket",
       reads<LoginFinishResp>(R"({"token":null,"mfa_ticket":"t"})",
                              [](auto& r) { return !r.token && r.mfa_ticket == "t"; })},
      {"sfida null is a value",
       reads<MfaAssertStartResp>(R"({"ticket":"t","sfida":null})",
                                 [](auto& r) { return r.sfida.is_null(); })},
      {"sfida kept unchanged",
       reads<MfaAssertStartResp>(R"({"ticket":"t","sfida":{"b":1,"a":2}})",
                                 [](auto& r) { return r.sfida.dump() == R"({"b":1,"a":2})"; })},
      {"verified with extra key", reads<VerifyStatusResp>(R"({"verified":true,"x":null})",
                                                          [](auto& r) { return r.verified; })},
      {"device defaults",
       reads<DispositiviResp>(
           R"({"dispositivi":[{"id":"d","nome":"n","creato":0,"scade":null}]})",
           [](auto& r) { return !r.dispositivi[0].scade && !r.dispositivi[0].corrente; })},
      {"policy by name",
       reads<PasskeysResp>(R"({"passkey":[{"id":"p","nome":"n","creata":0}],"politica":"Mensile"})",
                           [](auto& r) { return politica_index(r.politica) == 1; })},
      {"largest u64", reads<HistoryResp>(R"({"versions":[18446744073709551615,0,3]})",
                                         [](auto& r) {
                                           // 18446744073709551615 is 2^64 - 1. A reader that went
                                           // through a double would round it to 2^64 and lose it.
                                           // The size is tested first so that the index is valid.
                                           return r.versions.size() == 3 &&
                                                  r.versions[0] == UINT64_MAX;
                                         })},
      {"empty rules", reads<AdRules>("{}", [](auto& r) { return r == AdRules{}; })},
      {"bare creative", reads<AdCreative>(R"({"id":"c","kind":"k","headline":"h"})",
                                          [](auto& r) {
                                            // The weight of 1 ties the default used when reading
                                            // to default_ad_weight(); changing that function
                                            // changes this expectation too.
                                            return r.body.empty() && r.cta.empty() && !r.asset_id &&
                                                   !r.target_url && r.weight == 1;
                                          })},
      {"list keys", reads<ListResp>(R"({"keys":["a/b","c d"],"next":null})",
                                    [](auto& r) {
                                      return r.keys == std::vector<std::string>{"a/b", "c d"};
                                    })},
  };
  for (const ReadCase& c : cases) EXPECT_TRUE(c.accepted()) << c.what;
}

// The numeric rows sit just outside their types: 256 for a byte, 65536 for 16 bits, 4294967296 for
// 32 bits, 18446744073709551616 for 64 bits, and -1 below zero. Other rows put the fault inside a
// list element, where it must refuse the whole record and not just drop the element.
TEST(RecordsRead, RefusedBodies) {
  const ReadCase cases[] = {
      {"not JSON", reads<VerifyStatusResp>("{verified:true}")},
      {"not an object", reads<VerifyStatusResp>("[true]")},
      {"missing required", reads<VerifyStatusResp>(R"({"x":1})")},
      {"required null", reads<LoginStartResp>(R"({"login_id":null,"response":[]})")},
      {"bytes as a string", reads<LoginStartResp>(R"({"login_id":"x","response":"AAEC"})")},
      {"byte 256", reads<LoginStartResp>(R"({"login_id":"x","response":[256]})")},
      {"byte -1", reads<LoginStartResp>(R"({"login_id":"x","response":[-1]})")},
      {"duplicate equal keys", reads<PasskeyInfo>(R"({"id":"a","id":"a","nome":"n","creata":0})")},
      {"duplicate ignored key", reads<VerifyStatusResp>(R"({"verified":true,"x":1,"x":2})")},
      {"duplicate inside a list element",
       reads<DispositiviResp>(R"({"dispositivi":[{"id":"d","nome":"n","creato":1,"creato":2}]})")},
      {"fractional time", reads<PasskeyInfo>(R"({"id":"a","nome":"n","creata":1.5})")},
      {"negative time", reads<PasskeyInfo>(R"({"id":"a","nome":"n","creata":-1})")},
      {"exponent integer", reads<PasskeyInfo>(R"({"id":"a","nome":"n","creata":1e3})")},
      {"past u64", reads<HistoryResp>(R"({"versions":[18446744073709551616]})")},
      {"u16 range",
       reads<AdManifest>(R"({"schema":65536,"enabled":true,"ttl_secs":0,"slots":[]})")},
      {"u32 range", reads<AdRules>(R"({"duration_secs":4294967296})")},
      {"missing creato fails the list",
       reads<DispositiviResp>(R"({"dispositivi":[{"id":"d","nome":"n"}]})")},
      {"lower-case policy", reads<PasskeysResp>(R"({"passkey":[],"politica":"mensile"})")},
      {"policy as number", reads<PasskeysResp>(R"({"passkey":[],"politica":1})")},
      {"sfida missing", reads<MfaAssertStartResp>(R"({"ticket":"t"})")},
      {"null for a default",
       reads<AdCreative>(R"({"id":"c","kind":"k","headline":"h","weight":null})")},
      {"boolean for a text", reads<VerifyStatusResp>(R"({"verified":"yes"})")},
      {"manifest without schema", reads<AdManifest>(R"({"enabled":true,"ttl_secs":0,"slots":[]})")},
      {"bad creative fails the manifest",
       reads<AdManifest>(
           R"({"schema":1,"enabled":true,"ttl_secs":60,"slots":[{"slot":"s","rules":{},)"
           R"("creatives":[{"id":"c","kind":"k","headline":"h","weight":-1}]}]})")},
      {"list element not a string", reads<ListResp>(R"({"keys":["a",1]})")},
      // Text that is not UTF-8 is a malformed answer like any other, not an exception.
      {"invalid UTF-8 in a text", reads<ListResp>("{\"keys\":[\"a\xff\"]}")},
      {"invalid UTF-8 in a key", reads<VerifyStatusResp>("{\"verified\":true,\"\xc3\":1}")},
      {"cut UTF-8 sequence",
       reads<PasskeyInfo>("{\"id\":\"\xe2\x82\",\"nome\":\"n\",\"creata\":0}")},
      {"lone surrogate escape", reads<ListResp>(R"({"keys":["\ud800"]})")},
  };
  for (const ReadCase& c : cases) EXPECT_FALSE(c.accepted()) << c.what;
}

// Text that came from elsewhere (a device name, lines of the diagnostics ring) may not be
// UTF-8: the request is still built, with U+FFFD where the bytes were.
TEST(RecordsWrite, TextThatIsNotUtf8NeverThrows) {
  // The byte 0xff cannot occur anywhere in UTF-8, so it has no valid reading even next to other
  // bytes.
  ErrorReport report{1, "0.46.0", "linux", "x86_64", "debug", 7, "inst", "inc", "c", {"l\xff"}};
  // Declared outside the macros so that the text assigned inside EXPECT_NO_THROW can be searched
  // afterwards.
  std::string out;
  EXPECT_NO_THROW(out = encode(report));
  // EF BF BD is U+FFFD in UTF-8. Searching with both quotes shows that the one bad byte became
  // exactly one replacement and that the letter before it stayed.
  EXPECT_NE(out.find("\"l\xef\xbf\xbd\""), std::string::npos) << out;
  // 0xc3 opens a two-byte sequence but "@" cannot continue it. The search below asks just for a
  // replacement somewhere in the output.
  EXPECT_NO_THROW(out = encode(VerifyRequestReq{"a\xc3@b"}));
  EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos) << out;
}

TEST(PoliticaFiducia, IndexesNamesAndRefusalPastFour) {
  // Listed in the enum's order, so the position in this array is also the index the page uses.
  const char* names[] = {"Sempre", "Mensile", "Settimanale", "Giornaliera", "Mai"};
  for (std::uint8_t i = 0; i <= 4; ++i) {
    auto p = politica_from_index(i);
    // Stops the test before *p is read, since dereferencing a result that holds an error is
    // undefined.
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(politica_index(*p), i);
    EXPECT_EQ(politica_name(*p), names[i]);
  }
  // Read literally, 7 would pick the most permissive policy ("Sempre").
  for (std::uint64_t bad : {5ull, 7ull, 255ull, 256ull}) {
    // 5 is the first index past the end. 256 has a low byte of 0, so narrowing to eight bits
    // before the range check would let it through as "Sempre".
    auto p = politica_from_index(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().kind(), StorageErrorKind::InvalidInput);
  }
}

TEST(SanitizeAdCreative, FollowsItsTable) {
  // Builds a creative that passes unless its headline is blank: the weight keeps its default, and
  // the id and asset are set so the loop can see them survive.
  auto make = [](std::string headline) {
    AdCreative c;
    c.id = "id";
    c.kind = "banner";
    c.headline = std::move(headline);
    c.asset_id = "a";
    return c;
  };
  const std::string e_acute = "\xC3\xA9";  // two bytes, one code point
  std::string h100;
  // Gives 100 code points in 200 bytes. The first 80 take 160 bytes, hence substr(0, 160) below; a
  // cut at 80 bytes would leave 40 letters.
  for (int i = 0; i < 100; ++i) h100 += e_acute;

  // Kept, with the expected headline, cta and target.
  struct Kept {
    const char* what;
    AdCreative in;
    std::string headline;
    std::optional<std::string> target;
  };
  // One past the limit, so exactly one character must go.
  AdCreative long_ascii = make(std::string(81, 'x'));
  AdCreative cta32 = make("h");
  // Exactly at the limit, which must not be cut.
  cta32.cta = std::string(32, 'c');
  AdCreative bare_https = make("h");
  // Nothing follows the scheme, which shows that the prefix alone decides.
  bare_https.target_url = "https://";
  AdCreative http = make("h");
  http.target_url = "http://example.com";
  AdCreative upper = make("h");
  // The prefix is compared with case, so this target is removed although URL schemes ignore case.
  // The creative itself is still shown.
  upper.target_url = "HTTPS://example.com";
  const Kept kept[] = {
      {"81 characters keep 80", long_ascii, std::string(80, 'x'), std::nullopt},
      {"code points, not bytes", make(h100), h100.substr(0, 160), std::nullopt},
      {"cta of 32 unchanged", cta32, "h", std::nullopt},
      {"https:// alone stays", bare_https, "h", "https://"},
      {"other scheme removed", http, "h", std::nullopt},
      {"upper-case scheme removed", upper, "h", std::nullopt},
  };
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.what);
    auto out = sanitize_ad_creative(k.in);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->headline, k.headline);
    EXPECT_EQ(out->target_url, k.target);
    // substr counts bytes, which matches code points here because the cta texts in the table are
    // ASCII or empty.
    EXPECT_EQ(out->cta, k.in.cta.substr(0, 32));
    EXPECT_EQ(out->id, "id");
    EXPECT_EQ(out->asset_id, "a");
  }
  AdCreative body = make("h");
  body.body = std::string(300, 'b');
  // The letters are ASCII, so 240 code points are also 240 bytes.
  EXPECT_EQ(sanitize_ad_creative(body)->body.size(), 240u);

  AdCreative zero = make("h");
  zero.weight = 0;
  // Eighty spaces before "word" show that blankness is judged after the cut, which leaves spaces
  // alone. The third headline is a tab, U+00A0, U+3000 and a newline, so Unicode spaces count as
  // blank too.
  const AdCreative dropped[] = {make(std::string(80, ' ') + "word"), make(""),
                                make("\t\xC2\xA0\xE3\x80\x80\n"), zero};
  for (const AdCreative& d : dropped)
    EXPECT_FALSE(sanitize_ad_creative(d).has_value()) << d.headline;
}

TEST(ErrorReportLines, RingThenContextWithPathsOmitted) {
  std::vector<std::string> ring;
  for (int i = 0; i < 60; ++i) ring.push_back("line " + std::to_string(i));
  auto plain = error_report_lines(ring, std::nullopt);
  ASSERT_EQ(plain.size(), 50u);
  EXPECT_EQ(plain.front(), "line 10");
  EXPECT_EQ(plain.back(), "line 59");

  struct Case {
    std::string context;
    std::string line;
  };
  // Pieces are split at spaces alone: a tab does not divide, so the whole tabbed text is omitted,
  // and a double space survives as it was. An empty but present context still gives its line.
  const Case cases[] = {
      {R"(apertura C:\Users\ada\doc.txt fallita)", "errore: apertura <omitted> fallita"},
      {"letto file#0a1b2c3d/x e /tmp/y", "errore: letto file#0a1b2c3d/x e <omitted>"},
      {"due  spazi", "errore: due  spazi"},
      {"tab\tnon/divide", "errore: <omitted>"},
      {"", "errore: "},
  };
  for (const Case& c : cases) {
    auto lines = error_report_lines({"a"}, c.context);
    // Guards lines[1]: one ring line plus one context line.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
  }
  // With an empty ring the context line comes first. The prefix is not counted in the limit, so
  // 600 letters give 8 + 500 characters.
  auto long_ctx = error_report_lines({}, std::string(600, 'x'));
  EXPECT_EQ(long_ctx.at(0), "errore: " + std::string(500, 'x'));
}

}  // namespace
}  // namespace velmora::cloud
