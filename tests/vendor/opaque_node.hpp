#pragma once

// The OPAQUE server half of the fake vendor service: a Node process running
// @serenity-kit/opaque (tests/vendor/opaque_server), on a free loopback port.
// Started by the constructor, stopped by its pid in the destructor.

#include <sys/types.h>

#include <string>

namespace velmora::testing {

class OpaqueNode {
 public:
  // Fails the current test (and leaves port() 0) when Node or the package is
  // missing: run scripts/setup.
  OpaqueNode();
  ~OpaqueNode();
  OpaqueNode(const OpaqueNode&) = delete;
  OpaqueNode& operator=(const OpaqueNode&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  // POSTs a JSON body to one of the server's routes; the answer body, or
  // nothing on a refusal (status other than 200).
  bool call(const std::string& route, const std::string& json, std::string& answer) const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// base64url without padding, as the package speaks it.
std::string b64url_encode(const std::string& bytes);
bool b64url_decode(const std::string& text, std::string& bytes);

}  // namespace velmora::testing
