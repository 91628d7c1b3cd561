#include "tests/vendor/vendor_server.hpp"

#include "cloud/url_query.hpp"

#include <thread>

namespace velmora::testing {
namespace {

// The query pairs of a raw query, decoded in their order.
std::vector<std::pair<std::string, std::string>> split_query(const std::string& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('&', start);
    if (end == std::string::npos) end = raw.size();
    const std::string pair = raw.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    std::string name, value;
    cloud::form_urldecode(pair.substr(0, eq), name);
    if (eq != std::string::npos) cloud::form_urldecode(pair.substr(eq + 1), value);
    out.emplace_back(std::move(name), std::move(value));
    start = end + 1;
  }
  return out;
}

}  // namespace

VendorServer::VendorServer() : service_(std::make_unique<VendorService>(node_)) {
  // Chunk uploads are kept by the service; the log keeps the small bodies
  // (JSON) that tests read back.
  http_.set_log_body_limit(kLoggedBodyLimit);
  // Larger chunk uploads, which the log leaves out, are received straight
  // into the service's chunk files.
  http_.set_body_sink(
      [this](const FakeRequest& head, std::size_t length) -> std::shared_ptr<const FakeFileBody> {
        if (head.method != "PUT" || head.path != "/v1/chunk" || length <= kLoggedBodyLimit)
          return nullptr;
        return service_->chunk_space(length);
      });
  http_.route("*", "/.*", [this](const FakeRequest& req) {
    std::function<void(const FakeRequest&)> gate;
    {
      std::lock_guard lock(gate_mutex_);
      gate = gate_;
    }
    if (gate) gate(req);
    if (const long long ms = chunk_delay_ms_.load(); ms > 0 && req.path.starts_with("/v1/chunk"))
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    VendorRequest vr{req.method,
                     req.path,
                     split_query(req.query),
                     req.header("Authorization"),
                     req.header("Content-Type"),
                     req.body,
                     req.file_body};
    VendorResponse out = service_->handle(vr);
    FakeResponse res;
    res.status = out.status;
    res.body = std::move(out.body);
    res.file_body = std::move(out.file_body);
    if (!out.content_type.empty()) res.headers.emplace_back("Content-Type", out.content_type);
    return res;
  });
}

}  // namespace velmora::testing
