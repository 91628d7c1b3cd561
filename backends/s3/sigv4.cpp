#include "backends/s3/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "backends/http/http_client.hpp"

namespace velmora::sigv4 {

namespace {

using Digest = std::array<unsigned char, 32>;

Digest hmac(ByteView key, std::string_view data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  return out;
}

std::string hex(ByteView b) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Trimmed, with runs of blanks inside collapsed to one.
std::string header_value(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> sorted_headers(const SigningInput& in) {
  std::vector<std::pair<std::string, std::string>> h;
  for (const auto& [k, v] : in.headers) h.emplace_back(lower(k), header_value(v));
  std::stable_sort(h.begin(), h.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return h;
}

std::string signed_headers(const std::vector<std::pair<std::string, std::string>>& h) {
  std::string out;
  for (const auto& [k, v] : h) {
    if (!out.empty()) out.push_back(';');
    out += k;
  }
  return out;
}

}  // namespace

// Signing encodes exactly as requests do (RFC 3986 unreserved kept), so the
// one encoder serves both.
std::string uri_encode(std::string_view text, bool keep_slash) {
  return http::percent_encode(text, keep_slash);
}

std::string sha256_hex(ByteView data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return hex(d);
}

std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string canonical_request(const SigningInput& in) {
  const auto h = sorted_headers(in);
  std::string out = in.method + "\n" + (in.encoded_path.empty() ? "/" : in.encoded_path) + "\n" +
                    canonical_query(in.query) + "\n";
  for (const auto& [k, v] : h) out += k + ":" + v + "\n";
  out += "\n" + signed_headers(h) + "\n" + in.payload_hash;
  return out;
}

std::string authorization(const SigningInput& in, const Scope& scope, std::string_view access_key,
                          std::string_view secret_key) {
  const std::string date = scope.amz_date.substr(0, 8);
  const std::string credential_scope =
      date + "/" + scope.region + "/" + scope.service + "/aws4_request";
  const std::string creq = canonical_request(in);
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + scope.amz_date + "\n" + credential_scope +
                              "\n" + sha256_hex(as_bytes(creq));
  const std::string k_secret = "AWS4" + std::string(secret_key);
  Digest k = hmac(as_bytes(k_secret), date);
  k = hmac(k, scope.region);
  k = hmac(k, scope.service);
  k = hmac(k, "aws4_request");
  const Digest sig = hmac(k, to_sign);
  return "AWS4-HMAC-SHA256 Credential=" + std::string(access_key) + "/" + credential_scope +
         ", SignedHeaders=" + signed_headers(sorted_headers(in)) + ", Signature=" + hex(sig);
}

}  // namespace velmora::sigv4
