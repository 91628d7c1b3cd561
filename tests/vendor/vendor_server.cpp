#include "tests/vendor/vendor_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "cloud/url_query.hpp"

namespace velmora::testing {
namespace {

// The query pairs of a raw query, decoded in order.
std::vector<std::pair<std::string, std::string>> split_query(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    std::string pair = raw.substr(start, end - start);
    std::size_t eq = pair.find('=');
    std::string name, value;
    cloud::form_urldecode(pair.substr(0, eq), name);
    if (eq != std::string::npos) cloud::form_urldecode(pair.substr(eq + 1), value);
    out.emplace_back(std::move(name), std::move(value));
    start = end + 1;
  }
  return out;
}

int bound_socket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

VendorServer::VendorServer() : service_(std::make_unique<VendorService>(node_)) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    // The raw query as sent: httplib keeps the target with it.
    std::string raw;
    if (auto q = req.target.find('?'); q != std::string::npos) raw = req.target.substr(q + 1);
    LoggedRequest logged{req.method, req.path, raw, std::nullopt, std::nullopt, req.body};
    if (req.has_header("Authorization"))
      logged.authorization = req.get_header_value("Authorization");
    if (req.has_header("Content-Type")) logged.content_type = req.get_header_value("Content-Type");
    {
      std::lock_guard lock(mutex_);
      log_.push_back(logged);
    }
    VendorRequest vr{req.method,          req.path, split_query(raw), logged.authorization,
                     logged.content_type, req.body};
    VendorResponse out = service_->handle(vr);
    res.status = out.status;
    if (!out.body.empty() || !out.content_type.empty())
      res.set_content(out.body, out.content_type.c_str());
  };
  const std::string any = R"(/.*)";
  server_.Get(any, handler);
  server_.Post(any, handler);
  server_.Put(any, handler);
  server_.Delete(any, handler);
  server_.set_payload_max_length(64u << 20);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    ADD_FAILURE() << "the fake vendor service could not bind a loopback port";
    return;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The socket already listens; connections queue until the loop accepts.
}

VendorServer::~VendorServer() {
  // stop() only reaches a loop that has started.
  while (thread_.joinable() && !server_.is_running()) std::this_thread::yield();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string VendorServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<LoggedRequest> VendorServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void VendorServer::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

int refused_port() {
  int port = 0;
  int fd = bound_socket(port);
  if (fd >= 0) ::close(fd);  // bound, never listened: nothing answers there
  return port;
}

SilentListener::SilentListener() {
  fd_ = bound_socket(port_);
  if (fd_ < 0 || ::listen(fd_, 16) != 0) ADD_FAILURE() << "silent listener failed";
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmora::testing
