#include "cloud/cp_http.hpp"

#include "backends/http/http_client.hpp"

namespace velmora::cloud {
namespace {

class WrappedClient final : public CpHttp {
 public:
  explicit WrappedClient(http::HttpClientPtr client) : client_(std::move(client)) {}

  StorageResult<CpAnswer> send(const CpRequest& r) override {
    http::Request req;
    req.method = r.method;
    req.url = r.url;
    if (r.bearer) req.headers.push_back({"Authorization", "Bearer " + *r.bearer});
    if (r.content_type) req.headers.push_back({"Content-Type", *r.content_type});
    if (r.body) req.body = *r.body;
    req.timeout = r.timeout;
    if (r.max_body != std::numeric_limits<std::size_t>::max()) req.max_body = r.max_body;
    auto a = client_->send(req);
    if (!a) {
      const http::Failure& f = a.error();
      if (f.body_too_large) return CpAnswer{0, {}, true};
      switch (f.kind) {
        case http::FailureKind::Connect:
        case http::FailureKind::Timeout:
        case http::FailureKind::Send:
          return std::unexpected(StorageError::offline());
        case http::FailureKind::Tls:
          // Still "not reachable" for the page, but the diagnostics say why: a refused
          // certificate is not a network outage and waiting will not mend it.
          return std::unexpected(StorageError::offline_because("TLS: " + f.text));
        default:
          return std::unexpected(StorageError::backend(f.text));
      }
    }
    CpAnswer out;
    out.status = a->status;
    if (r.read_body) out.body = std::move(a->body);
    return out;
  }

  std::uint64_t connections_opened() const override { return client_->connections_opened(); }

 private:
  http::HttpClientPtr client_;
};

}  // namespace

StorageResult<CpHttpPtr> make_cp_http(std::chrono::milliseconds limit) {
  // curl reads a zero limit as none: a client is never built without one.
  if (limit.count() <= 0) {
    return std::unexpected(StorageError::backend("client HTTP senza limite di tempo valido"));
  }
  http::ClientOptions o;
  o.request_timeout = limit;
  o.connect_timeout = std::min<std::chrono::milliseconds>(limit, o.connect_timeout);
  auto c = http::HttpClient::create(o);
  if (!c) return std::unexpected(StorageError::backend(c.error().text));
  return std::make_shared<WrappedClient>(std::move(*c));
}

}  // namespace velmora::cloud
