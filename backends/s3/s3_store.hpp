#pragma once

// An ObjectStore over one bucket of an S3-compatible service: every object is one S3 object
// whose key is the store key unchanged, addressed path-style (endpoint/bucket/key) and signed
// with Signature Version 4.
//
// Contract:
// - Shared by many threads at once; the store holds no mutable state and takes no lock.
// - put, get and delete run under the store's retry policy on the store's clock; a listing
//   is not retried. A failed connection, a time limit or a broken connection is Offline at
//   once; every refused request is Backend with "Got HTTP {status} with content '{body}'".
// - A store built with object lock sends the lock headers with every request; the
//   retain-until date is computed for each request from the wall clock (so every upload is
//   kept its full number of days), and uploads carry Content-MD5, which services require
//   for locked writes. A lock of 0 days, or one that would pass 9999-12-31, is refused when
//   the store is built.
// - The endpoint must be https://, or http:// towards a loopback host only.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/http/http_client.hpp"
#include "storage/clock.hpp"
#include "storage/object_store.hpp"
#include "storage/retry.hpp"
#include "types/result.hpp"

namespace velmora {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC of `now` plus `days` calendar days ("2025-03-31T10:20:30.5Z": the
// fraction only when not zero, trailing zeros dropped); empty when the year would pass 9999.
std::string s3_retain_until_date(WallTime now, std::uint32_t days);
// Connection failures, time limits and broken exchanges: Offline; the rest Backend.
StorageError s3_map_error(const http::Failure& failure);

struct S3ListPage {
  std::vector<std::string> keys;
  std::optional<std::string> next_token;
};
// One ListObjectsV2 answer; an answer that is not a whole ListBucketResult, or that says it
// is truncated without a token to go on, is an error.
Result<S3ListPage, std::string> s3_parse_list_page(std::string_view body);

struct S3Options {
  RetryPolicy retry{};
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  std::shared_ptr<Clock> clock = steady_clock();
  // UTC wall time for signatures and retention dates.
  std::function<WallTime()> wall = [] {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  };
};

class S3Store final : public ObjectStore {
 public:
  static StorageResult<std::shared_ptr<S3Store>> create(std::string id, std::string bucket,
                                                        std::string_view endpoint,
                                                        std::string region, std::string access_key,
                                                        std::string secret_key,
                                                        S3Options options = {});
  static StorageResult<std::shared_ptr<S3Store>> create_with_object_lock(
      std::string id, std::string bucket, std::string_view endpoint, std::string region,
      std::string access_key, std::string secret_key, std::uint32_t days, S3Options options = {});

  std::string name() const override { return id_; }
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  StorageResult<void> remove(std::string_view key) override;
  // Neither count; sends nothing.
  StorageResult<StoreUsage> usage() override { return StoreUsage{}; }
  // Every page of the listing under the prefix, in the service's order.
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;

  const http::HttpClient& client() const { return *client_; }

  struct Private {};
  S3Store(Private, std::string id, std::string bucket, std::string scheme_authority,
          std::string host, std::string base_path, std::string region, std::string access_key,
          std::string secret_key, std::optional<std::uint32_t> lock_days,
          http::HttpClientPtr client, S3Options options);

 private:
  StorageResult<http::Response> send(const std::string& method, const std::string& encoded_path,
                                     std::vector<std::pair<std::string, std::string>> query,
                                     ByteView body, bool is_upload,
                                     std::optional<std::size_t> max_body = std::nullopt);
  std::string object_path(std::string_view key) const;

  // Constant after construction.
  const std::string id_;
  const std::string bucket_;
  const std::string scheme_authority_;  // "https://host:port"
  const std::string host_;              // "host:port", the signed Host header
  const std::string base_path_;         // the endpoint's own path, without a trailing '/'
  const std::string region_;
  const std::string access_key_;
  const std::string secret_key_;
  const std::optional<std::uint32_t> lock_days_;
  const http::HttpClientPtr client_;
  const S3Options options_;
};

}  // namespace velmora
