#pragma once

// The fake vendor service on a free loopback port: the Node OPAQUE half, the
// service's logic (VendorService) and a log of every request received.
// Started by the constructor, stopped (server thread joined, Node process
// stopped by pid) by the destructor.

#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/vendor/opaque_node.hpp"
#include "tests/vendor/vendor_service.hpp"

namespace velmora::testing {

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string raw_query;  // as sent, still encoded
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
};

class VendorServer {
 public:
  VendorServer();
  ~VendorServer();
  VendorServer(const VendorServer&) = delete;
  VendorServer& operator=(const VendorServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  VendorService& service() { return *service_; }
  std::vector<LoggedRequest> requests() const;
  void clear_log();

 private:
  OpaqueNode node_;
  std::unique_ptr<VendorService> service_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<LoggedRequest> log_;
};

// A loopback port where nothing listens (connections are refused).
int refused_port();

// A loopback listener that accepts connections and never answers; the
// socket is closed by the destructor.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace velmora::testing
