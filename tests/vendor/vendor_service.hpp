#pragma once

// The vendor's service as the cloud client relies on it, from memory:
// health, OPAQUE registration, sign-in and password change (the server half
// delegated to the Node package), second factor with canned WebAuthn
// challenges and the 403 step-up answers, passkeys, trusted devices and
// policy, e-mail codes, feedback and error reports, promotional manifests,
// assets and events, the chunk store and the versioned blob store.
//
// This class is the service's logic only: one request in, one answer out.
// The HTTP side (loopback port, request log, scripted transport failures)
// is the fake-server framework's, which hands every request to handle().
// Safe to call from any number of server threads.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/fakes/fake_http_server.hpp"
#include "tests/vendor/opaque_node.hpp"
#include "tests/vendor/webauthn_verifier.hpp"

namespace velmora::testing {

struct VendorRequest {
  std::string method;
  std::string path;
  // Decoded query pairs in their order.
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  // Borrowed for the call.
  std::string_view body;
  // An upload's body received straight into the service's chunk files
  // (chunk_space), in place of `body`.
  std::shared_ptr<const FakeFileBody> stored_body;

  const std::string* param(const std::string& name) const;
};

struct VendorResponse {
  VendorResponse() = default;
  VendorResponse(int status_, std::string body_, std::string content_type_ = "application/json")
      : status(status_), body(std::move(body_)), content_type(std::move(content_type_)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // When set, sent in place of `body`: a stored chunk handed out as it is,
  // neither copied nor read under the service's lock.
  std::shared_ptr<const FakeFileBody> file_body;
};

// Chunk bodies kept in memory files (memfd), each at a page-aligned offset
// of its own whose pages go back to the system when its last holder lets go.
// Uploads of a whole disk then take the kernel's pages, received into them by
// one copy, instead of fresh pages of this process, whose first touch costs
// more than receiving the bytes; downloads are sent from the file by the kernel.
// Writes to one file take its inode's lock in turn, so uploads side by side
// go to files of their own, taken in rotation.
class ChunkShelf : public std::enable_shared_from_this<ChunkShelf> {
 public:
  static constexpr std::size_t kFiles = 32;

  // Throws std::runtime_error when the memory files cannot be made.
  static std::shared_ptr<ChunkShelf> create();
  ~ChunkShelf();
  ChunkShelf(const ChunkShelf&) = delete;
  ChunkShelf& operator=(const ChunkShelf&) = delete;

  // A span of `size` bytes of its own, for a body to be written into.
  std::shared_ptr<const FakeFileBody> reserve(std::size_t size);
  // A copy of the bytes; none when the file cannot take them.
  std::shared_ptr<const FakeFileBody> put(std::string_view bytes);

 private:
  struct File {
    int fd = -1;
    std::mutex mutex;
    std::uint64_t next = 0;
  };
  ChunkShelf() = default;
  std::array<File, kFiles> files_;
  std::atomic<std::size_t> turn_{0};
};

class VendorService {
 public:
  // The canned WebAuthn assertion that the second step accepts.
  static constexpr const char* kGoodAssertion = R"({"ok":true})";

  explicit VendorService(const OpaqueNode& node);

  VendorResponse handle(const VendorRequest& request);
  // Room in the chunk files for an upload's body of that length, to receive
  // it into before the request is handled (VendorRequest::stored_body).
  std::shared_ptr<const FakeFileBody> chunk_space(std::size_t length) {
    return shelf_->reserve(length);
  }

  // ---- scripting (tests) ----
  // A request to the path gets this answer instead of the service's, once,
  // after `skip` requests to it were served as usual.
  void answer_once(const std::string& path, VendorResponse response, int skip = 0);
  // Accounts with a second factor get a ticket, not a token, at sign-in
  // (unless a trusted-device secret spares it).
  void require_second_factor(const std::string& email, bool on);
  // Policy changes and passkey removals answer 403 until the session passes
  // a step-up assertion.
  void require_step_up(bool on);
  // Passkeys for real: challenges in the WebAuthn JSON forms for this
  // relying party and origin, registrations and assertions verified
  // (instead of the canned assertion).
  void use_webauthn(std::string rp_id, std::string origin);
  // The next request of `method` to `path` (with that "key" parameter when
  // `key` is not empty) waits until release_held(): before it is served, or,
  // with `answered`, once its answer is made, so that the answer tells the
  // service as it was then. A device's step held while another goes on.
  void hold_next(std::string method, std::string path, std::string key, bool answered);
  // How many requests wait now.
  std::size_t held() const;
  // Every waiting request goes on; a hold not yet taken is dropped.
  void release_held();
  // Every token issued so far stops working (401).
  void revoke_sessions();
  void set_manifest(std::string json);
  void set_asset(const std::string& id, std::string bytes);
  void set_unix_time(std::uint64_t secs);
  // Puts n chunks "<prefix><i>" into an account's store (listing measures).
  void preload_chunks(const std::string& email, const std::string& prefix, std::size_t n);
  // A session token for an account, without the sign-in (tests of the stores).
  std::string open_session(const std::string& email);

  // ---- inspection (tests) ----
  std::optional<std::string> email_code(const std::string& email) const;
  std::vector<std::string> feedback() const;
  std::vector<std::string> error_reports() const;
  std::vector<std::string> ad_events() const;
  std::size_t chunk_count() const;
  bool has_account(const std::string& email) const;

 private:
  struct Account {
    std::string record;  // base64url registration upload
    bool second_factor = false;
    bool verified = false;
    std::optional<std::string> code;
    std::string politica = "Sempre";
    std::vector<std::string> passkeys;  // JSON objects
    std::vector<std::string> devices;   // JSON objects
    std::set<std::string> trusted_secrets;
    std::map<std::string, WebAuthnKey> keys;  // passkey id -> its public key
  };
  struct Session {
    std::string email;
    bool stepped_up = false;
  };
  struct Blob {
    std::string current;
    bool present = false;
    std::map<std::uint64_t, std::string> versions;
  };

  // The answer, scripted or the service's.
  VendorResponse served(const VendorRequest& r);
  VendorResponse route(const VendorRequest& r);
  // The signed-in account of a bearer request, or nothing (answer 401).
  Session* session_of(const VendorRequest& r);
  std::string issue_token(const std::string& email);
  std::uint64_t now_secs();
  bool has_account_locked(const std::string& email) const;

  VendorResponse register_start(const VendorRequest& r, bool password_change);
  VendorResponse register_finish(const VendorRequest& r, bool password_change);
  VendorResponse login_start(const VendorRequest& r);
  VendorResponse login_finish(const VendorRequest& r);
  VendorResponse mfa(const VendorRequest& r);
  VendorResponse chunk(const VendorRequest& r);
  VendorResponse blob(const VendorRequest& r);

  // Waits while a hold of this request lasts.
  void wait_released();

  const OpaqueNode& node_;
  mutable std::mutex mutex_;
  struct Hold {
    std::string method, path, key;
    bool answered = false;
  };
  // Apart from mutex_: a held request waits without it.
  mutable std::mutex hold_mutex_;
  std::condition_variable hold_cv_;
  std::optional<Hold> hold_;
  std::size_t holding_ = 0;
  std::uint64_t releases_ = 0;
  struct Scripted {
    VendorResponse response;
    int skip = 0;
  };
  std::map<std::string, Scripted> once_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> pending_records_;  // registration in progress
  struct Login {
    std::string email;
    std::string node_login;
  };
  std::map<std::string, Login> logins_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::string> tickets_;  // ticket -> e-mail (sign-in second step)
  std::set<std::string> step_up_tickets_;
  bool step_up_ = false;
  std::optional<std::pair<std::string, std::string>> webauthn_;  // rp id, origin
  std::map<std::string, std::string> challenges_;                // ticket or "reg:"+token -> challenge
  std::uint64_t serial_ = 0;
  std::uint64_t unix_time_ = 1'700'000'000;
  // Per account: the e-mail and a line feed before each key. Shared, so a
  // download reads its bytes after the lock is let go.
  std::shared_ptr<ChunkShelf> shelf_ = ChunkShelf::create();
  std::map<std::string, std::shared_ptr<const FakeFileBody>> chunks_;
  std::map<std::string, Blob> blobs_;
  std::string manifest_ = R"({"schema":1,"enabled":false,"ttl_secs":300,"slots":[]})";
  std::map<std::string, std::string> assets_;
  std::vector<std::string> feedback_, error_reports_, ad_events_;
};

}  // namespace velmora::testing
