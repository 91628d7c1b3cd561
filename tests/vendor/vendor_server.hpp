#pragma once

// The fake vendor service on a free loopback port: the Node OPAQUE half, the
// service's logic (VendorService) behind every path, on the shared fake HTTP
// server (request log, scripted faults: statuses, resets, answers that never
// come). Started by the constructor; the destructor stops the server and the
// Node process (by pid).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_http_server.hpp"
#include "tests/vendor/opaque_node.hpp"
#include "tests/vendor/vendor_service.hpp"

namespace velmora::testing {

class VendorServer {
 public:
  // Request bodies up to this size are kept in the request log.
  static constexpr std::size_t kLoggedBodyLimit = 64 * 1024;

  VendorServer();
  VendorServer(const VendorServer&) = delete;
  VendorServer& operator=(const VendorServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const { return http_.base_url(); }
  VendorService& service() { return *service_; }
  FakeHttpServer& http() { return http_; }
  std::vector<FakeRequest> requests() const { return http_.requests(); }
  void clear_log() { http_.clear_log(); }
  // Every chunk request waits this long before it is served (a service far
  // away, for benchmarks); the wait holds no lock, so requests overlap.
  void set_chunk_delay(std::chrono::milliseconds d) { chunk_delay_ms_ = d.count(); }
  // Called with every request before the service handles it, on the
  // request's own thread and under no lock: a gate that blocks makes the
  // service answer late. Empty: none.
  void set_gate(std::function<void(const FakeRequest&)> gate) {
    std::lock_guard lock(gate_mutex_);
    gate_ = std::move(gate);
  }

 private:
  std::mutex gate_mutex_;
  std::function<void(const FakeRequest&)> gate_;
  std::atomic<long long> chunk_delay_ms_{0};
  OpaqueNode node_;
  std::unique_ptr<VendorService> service_;
  FakeHttpServer http_;
};

}  // namespace velmora::testing
