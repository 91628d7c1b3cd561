// Request signing against the published S3 examples and against signatures that Debian's
// python3-botocore computed for the same fixed inputs (testdata/sigv4_golden.py).

#include "backends/s3/sigv4.hpp"

#include <gtest/gtest.h>

namespace velmora::sigv4 {
namespace {

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string signature_of(const std::string& authorization) {
  return authorization.substr(authorization.rfind('=') + 1);
}

TEST(SigV4, PublishedExamples) {
  // The examples of the S3 documentation: bucket examplebucket, 24 May 2013, us-east-1.
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string date = "20130524T000000Z";
  struct Case {
    std::string label;
    SigningInput in;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"get object with range",
       {"GET",
        "/test.txt",
        {},
        {{"Host", host},
         {"Range", "bytes=0-9"},
         {"x-amz-content-sha256", kEmptyHash},
         {"x-amz-date", date}},
        kEmptyHash},
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"put object",
       {"PUT",
        "/" + uri_encode("test$file.text", true),
        {},
        {{"Host", host},
         {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
         {"x-amz-date", date},
         {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
         {"x-amz-content-sha256", sha256_hex(as_bytes("Welcome to Amazon S3."))}},
        sha256_hex(as_bytes("Welcome to Amazon S3."))},
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"get bucket lifecycle",
       {"GET",
        "/",
        {{"lifecycle", ""}},
        {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}},
        kEmptyHash},
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"list objects",
       {"GET",
        "/",
        {{"prefix", "J"}, {"max-keys", "2"}},
        {{"Host", host}, {"x-amz-content-sha256", kEmptyHash}, {"x-amz-date", date}},
        kEmptyHash},
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const auto& c : cases) {
    const auto auth = authorization(c.in, {date, "us-east-1"}, "AKIAIOSFODNN7EXAMPLE",
                                    "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY");
    EXPECT_EQ(signature_of(auth), c.signature) << c.label << "\n" << canonical_request(c.in);
    EXPECT_TRUE(
        auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
                         "us-east-1/s3/aws4_request, SignedHeaders="))
        << auth;
  }
}

TEST(SigV4, GoldenValuesOfBotocore) {
  const std::string date = "20250301T102030Z";
  struct Case {
    std::string label;
    std::string region;
    SigningInput in;
    std::string authorization;
  };
  auto input = [&](std::string method, std::string path,
                   std::vector<std::pair<std::string, std::string>> query, std::string host,
                   std::vector<std::pair<std::string, std::string>> extra, std::string body) {
    const std::string hash = sha256_hex(as_bytes(body));
    extra.emplace_back("Host", host);
    extra.emplace_back("X-Amz-Date", date);
    extra.emplace_back("X-Amz-Content-SHA256", hash);
    return SigningInput{std::move(method), std::move(path), std::move(query), std::move(extra),
                        hash};
  };
  const std::string cred = "AWS4-HMAC-SHA256 Credential=AKIDVELMORATEST00001/20250301/";
  const std::vector<Case> cases = {
      {"path style, key with '/'", "us-east-1",
       input("PUT", "/bucket/disks/ab/obj/0011ff", {}, "127.0.0.1:4569",
             {{"Content-Type", "application/octet-stream"}}, "fragment bytes"),
       cred + "us-east-1/s3/aws4_request, SignedHeaders=content-type;host;x-amz-content-sha256;"
              "x-amz-date, Signature="
              "c2601a72e26480277890ff023b43ebf237eb34d398678c42d911c1a01327cb17"},
      {"key with a blank and a non-ASCII letter", "us-east-1",
       input("GET", "/bucket/" + uri_encode("disks/a b/obj/\xc3\xa8", true), {}, "127.0.0.1:4569",
             {}, ""),
       cred + "us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
              "Signature=2d5fdfc3d78fb4fbf95e57a634527da9ff2dbe9be75ca01032d60d36517d09b9"},
      {"continuation token with '+', '/' and '='", "us-east-1",
       input("GET", "/bucket",
             {{"list-type", "2"}, {"prefix", "disks/ab/"}, {"continuation-token", "1+abc/def=="}},
             "127.0.0.1:4569", {}, ""),
       cred + "us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
              "Signature=f4b01d11a5f78404bbab061518e10004745c328f991a593213b25425b036b067"},
      {"object-lock headers and Content-MD5 signed", "eu-central-1",
       input("PUT", "/locked/disks/x/obj/1", {}, "s3.eu-central-1.example.com",
             {{"Content-Type", "application/octet-stream"},
              {"Content-MD5", "XrY7u+Ae7tCTyyK7j1rNww=="},
              {"x-amz-object-lock-mode", "COMPLIANCE"},
              {"x-amz-object-lock-retain-until-date", "2025-03-31T10:20:30.5Z"}},
             "hello world"),
       cred + "eu-central-1/s3/aws4_request, SignedHeaders=content-md5;content-type;host;"
              "x-amz-content-sha256;x-amz-date;x-amz-object-lock-mode;"
              "x-amz-object-lock-retain-until-date, Signature="
              "3279c5deff1b79cd5f969a131dc2ac8565c326225819f3851d6863dbc0a2018a"},
      {"delete at a named loopback host", "us-east-1",
       input("DELETE", "/b/top", {}, "localhost:9000", {}, ""),
       cred + "us-east-1/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
              "Signature=bab0231f8279c186957697cbc0f037e289a75bc3673771d0a02351372c5368ce"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        authorization(c.in, {date, c.region}, "AKIDVELMORATEST00001", "s3cr3t/K3y+with=chars"),
        c.authorization)
        << c.label << "\n"
        << canonical_request(c.in);
  }
}

TEST(SigV4, Encodings) {
  EXPECT_EQ(uri_encode("a b/c+d=e~f_g.h-i", true), "a%20b/c%2Bd%3De~f_g.h-i");
  EXPECT_EQ(uri_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(canonical_query({{"prefix", "a b"}, {"list-type", "2"}, {"continuation-token", "+/="}}),
            "continuation-token=%2B%2F%3D&list-type=2&prefix=a%20b");
  EXPECT_EQ(sha256_hex(as_bytes("")), kEmptyHash);
}

}  // namespace
}  // namespace velmora::sigv4
