#pragma once

// AWS Signature Version 4 for S3 requests (header-based, signed payload hash). Pure
// functions: no clock and no network; the caller gives the time and the parts.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/bytes.hpp"

namespace velmora::sigv4 {

struct SigningInput {
  std::string method;
  // The URL path as sent, already percent-encoded ("/bucket/disks/a%20b").
  std::string encoded_path;
  // Query pairs, not encoded; sorted and encoded here.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header to sign, "host" and "x-amz-date" and "x-amz-content-sha256" included.
  std::vector<std::pair<std::string, std::string>> headers;
  // Lower-case hexadecimal SHA-256 of the body.
  std::string payload_hash;
};

struct Scope {
  std::string amz_date;  // "20250301T102030Z"
  std::string region;
  std::string service = "s3";
};

// S3's encoding: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper case); '/' kept when
// keep_slash.
std::string uri_encode(std::string_view text, bool keep_slash);
std::string sha256_hex(ByteView data);
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
std::string canonical_request(const SigningInput& in);
// The value of the Authorization header.
std::string authorization(const SigningInput& in, const Scope& scope, std::string_view access_key,
                          std::string_view secret_key);

}  // namespace velmora::sigv4
