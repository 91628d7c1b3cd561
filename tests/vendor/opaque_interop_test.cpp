// Our OPAQUE client against the independent server half (@serenity-kit/opaque
// in Node): registration, sign-in, a wrong password, records made by the
// package's own client, and server messages carrying bad group elements.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloud/opaque/opaque.hpp"
#include "tests/vendor/opaque_node.hpp"

namespace velmora {
namespace {

using testing::b64url_decode;
using testing::b64url_encode;
using testing::OpaqueNode;

std::string b64(const Bytes& b) { return b64url_encode(to_string(b)); }
Bytes unb64(const std::string& s) {
  std::string raw;
  EXPECT_TRUE(b64url_decode(s, raw));
  return to_bytes(raw);
}

class OpaqueInterop : public ::testing::Test {
 protected:
  nlohmann::json call(const std::string& route, const nlohmann::json& in) {
    std::string out;
    if (!node.call(route, in.dump(), out)) return nullptr;
    return nlohmann::json::parse(out);
  }

  // Our client registers; returns the record as the server stores it.
  std::string register_user(const std::string& user, const std::string& password) {
    auto reg = opaque::ClientRegistration::start(password);
    EXPECT_TRUE(reg.has_value());
    EXPECT_EQ(reg->request().size(), opaque::kRegistrationRequestSize);
    auto resp = call("/register/start", {{"user", user}, {"request", b64(reg->request())}});
    EXPECT_TRUE(resp.is_object());
    auto upload = reg->finish(unb64(resp["response"].get<std::string>()));
    EXPECT_TRUE(upload.has_value()) << (upload ? "" : upload.error().text);
    if (!upload) return {};
    EXPECT_EQ(upload->size(), opaque::kRegistrationUploadSize);
    return b64(*upload);
  }

  struct Started {
    std::string login;
    Bytes response;
  };
  Started login_start(const std::string& user, const std::string& record,
                      const opaque::ClientLogin& login) {
    auto r = call("/login/start",
                  {{"user", user}, {"record", record}, {"request", b64(login.request())}});
    EXPECT_TRUE(r.is_object());
    return {r["login"].get<std::string>(), unb64(r["response"].get<std::string>())};
  }

  // Signs in with our client; true when the server accepts the finalization.
  bool sign_in(const std::string& user, const std::string& record, const std::string& password) {
    auto login = opaque::ClientLogin::start(password);
    EXPECT_TRUE(login.has_value());
    EXPECT_EQ(login->request().size(), opaque::kCredentialRequestSize);
    auto started = login_start(user, record, *login);
    EXPECT_EQ(started.response.size(), opaque::kCredentialResponseSize);
    auto fin = login->finish(started.response);
    if (!fin) return false;
    EXPECT_EQ(fin->size(), opaque::kCredentialFinalizationSize);
    auto done = call("/login/finish", {{"login", started.login}, {"finalization", b64(*fin)}});
    return done.is_object() && done["ok"] == true;
  }

  OpaqueNode node;
};

TEST_F(OpaqueInterop, RegistersAndSignsInAndRefusesAWrongPassword) {
  ASSERT_NE(node.port(), 0);
  const std::string record = register_user("ada@example.com", "correct horse è 🐎");
  ASSERT_FALSE(record.empty());
  EXPECT_TRUE(sign_in("ada@example.com", record, "correct horse è 🐎"));

  auto login = opaque::ClientLogin::start("wrong password");
  ASSERT_TRUE(login.has_value());
  auto started = login_start("ada@example.com", record, *login);
  auto fin = login->finish(started.response);
  ASSERT_FALSE(fin.has_value());
  EXPECT_EQ(fin.error().text, "envelope recovery error");

  // The record is bound to its user identifier: another one's OPRF key differs.
  EXPECT_FALSE(sign_in("eve@example.com", record, "correct horse è 🐎"));
}

TEST_F(OpaqueInterop, SignsInOnARecordMadeByThePackagesOwnClient) {
  ASSERT_NE(node.port(), 0);
  auto made = call("/client/register", {{"user", "bob@example.com"}, {"password", "s3cret"}});
  ASSERT_TRUE(made.is_object());
  const std::string record = made["record"].get<std::string>();
  EXPECT_TRUE(sign_in("bob@example.com", record, "s3cret"));
  // And the package's client signs in on a record that our client made.
  const std::string ours = register_user("carl@example.com", "pa55");
  auto theirs =
      call("/client/login", {{"user", "carl@example.com"}, {"record", ours}, {"password", "pa55"}});
  ASSERT_TRUE(theirs.is_object());
  EXPECT_EQ(theirs["ok"], true);
}

// Server messages whose group elements are the identity, or not a point at
// all, are refused before any use.
TEST_F(OpaqueInterop, RefusesBadGroupElementsFromTheServer) {
  ASSERT_NE(node.port(), 0);
  const std::string record = register_user("dan@example.com", "pw");
  ASSERT_FALSE(record.empty());
  Bytes not_a_point(32, 0xff);
  Bytes identity(32, 0);

  struct Case {
    const char* what;
    std::size_t offset;
    const Bytes* value;
  };
  const Case cases[] = {
      {"evaluated element is the identity", 0, &identity},
      {"evaluated element is not a point", 0, &not_a_point},
      {"server key share is the identity", 224, &identity},
      {"server key share is not a point", 224, &not_a_point},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto login = opaque::ClientLogin::start("pw");
    ASSERT_TRUE(login.has_value());
    Bytes response = login_start("dan@example.com", record, *login).response;
    std::copy(c.value->begin(), c.value->end(), response.begin() + c.offset);
    auto fin = login->finish(response);
    ASSERT_FALSE(fin.has_value());
    EXPECT_EQ(fin.error().text, "invalid group element");
  }

  auto reg = opaque::ClientRegistration::start("pw");
  ASSERT_TRUE(reg.has_value());
  Bytes bad = concat(identity, identity);
  EXPECT_FALSE(reg->finish(bad).has_value());
  EXPECT_FALSE(reg->finish(Bytes(63, 1)).has_value());
}

}  // namespace
}  // namespace velmora
