#pragma once

// The managed chunk store of the cloud data space: objects under
// "/v1/chunk" and listings under "/v1/chunks" of the vendor's service, with
// the session's bearer token. Its name is always "velmora", whatever the
// account, so fragments written under one sign-in are found under any later
// one. It shares the session's client (and its connections), keeps no state
// of its own and makes one attempt per operation.
//
// Performance lines "VMPERF <n> rest.chunk.<op> ..." are written only while
// the performance switch is on; with it off no clock is read.

#include "cloud/cp_client.hpp"
#include "storage/object_store.hpp"

namespace velmora::cloud {

class RestChunkStore final : public ObjectStore {
 public:
  explicit RestChunkStore(const CpSession& session);

  std::string name() const override { return "velmora"; }
  StorageResult<void> put(std::string_view key, ByteView bytes) override;
  StorageResult<Bytes> get(std::string_view key) override;
  // A chunk that is already gone (404) counts as removed, so a repeated
  // reclaim or collection finishes.
  StorageResult<void> remove(std::string_view key) override;
  // Unknown: the router ranks this store as having the most free space.
  StorageResult<StoreUsage> usage() override { return StoreUsage{}; }
  StorageResult<std::vector<std::string>> list(std::string_view prefix) override;

 private:
  std::string base_url_;
  std::string token_;
  CpHttpPtr http_;
  PerfHooks perf_;
};

}  // namespace velmora::cloud
