#pragma once

// What the control-plane calls need of the shared HTTP client (backends/http): one request with a
// method, a URL, an optional bearer token and body, a whole-request time
// limit, and an answer of status and body, with transport failures already
// turned into StorageError (a timeout, a refused connection or a failure
// while sending or receiving the head is Offline; anything else Backend with
// the client's one-line text). One client keeps its connections for reuse
// and is safe to share between threads.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "storage/error.hpp"
#include "types/bytes.hpp"

namespace velmora::cloud {

struct CpRequest {
  std::string method;
  std::string url;
  // Sent as "Authorization: Bearer <token>", never logged.
  std::optional<std::string> bearer;
  std::optional<std::string> content_type;
  // Borrowed for the call.
  std::optional<ByteView> body;
  // In place of the client's limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // The answer body is kept only when asked for; a body longer than
  // max_body is not read past the limit (the answer says body_too_large).
  bool read_body = true;
  std::size_t max_body = std::numeric_limits<std::size_t>::max();
};

struct CpAnswer {
  int status = 0;
  Bytes body;
  bool body_too_large = false;
};

class CpHttp {
 public:
  virtual ~CpHttp() = default;
  virtual StorageResult<CpAnswer> send(const CpRequest& request) = 0;
  // Connections opened so far (reused ones are not counted).
  virtual std::uint64_t connections_opened() const = 0;
};

using CpHttpPtr = std::shared_ptr<CpHttp>;

// A client whose every request is limited to `limit` overall. A client that
// cannot be built with its limit is an error, never a client without one.
StorageResult<CpHttpPtr> make_cp_http(std::chrono::milliseconds limit);

}  // namespace velmora::cloud
