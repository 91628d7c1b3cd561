/*
 * Answers the vendor's requests out of maps held in memory. A request enters at handle(), may be
 * parked there by a scripted hold, then goes to served(), which gives either a one-time scripted
 * answer or the result of route() and its handlers. Accounts, sessions, tickets, chunks and blobs
 * share one mutex that handlers take themselves, while holds have their own, so a parked request
 * blocks no other. The OPAQUE steps go to the Node process with no lock held. Multi-step exchanges
 * (login, second factor, passkey creation) leave an entry under a fresh id at the start, which the
 * finish looks up and consumes. Chunk bodies live in memory files and are passed around by shared
 * pointer.
 */
#include "tests/vendor/vendor_service.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <nlohmann/json.hpp>

namespace velmora::testing {
namespace {

using nlohmann::json;

// A bare answer: body and content type are both empty, so the response's default JSON type does
// not apply.
VendorResponse status(int code) { return {code, {}, {}}; }
// Always 200; failures go out through status() or a response built in place.
VendorResponse ok_json(const json& j) { return {200, j.dump(), "application/json"}; }

// Parses without exceptions. Valid JSON that is not an object, such as [1] or "x", is refused too,
// so callers may index the result by key.
std::optional<json> body_json(const VendorRequest& r) {
  json j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A byte array of the client's records as base64url text for the Node side.
std::optional<std::string> bytes_b64(const json& v) {
  // Callers pass (*j)["field"], which yields null when the field is missing; null is no array, so
  // a missing field ends as the same 400 as a malformed one.
  if (!v.is_array()) return std::nullopt;
  std::string raw;
  for (const auto& e : v) {
    // The parser marks non-negative integers as unsigned, so -1, 1.5 and 256 are all refused while
    // 0 to 255 pass.
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 255) return std::nullopt;
    raw.push_back(static_cast<char>(e.get<std::uint64_t>()));
  }
  return b64url_encode(raw);
}

// The way back from bytes_b64: base64url text from Node becomes an array of numbers 0 to 255. Text
// that does not decode gives an empty array, the same as empty text.
json b64_bytes(const std::string& b64) {
  std::string raw;
  json a = json::array();
  if (!b64url_decode(b64, raw)) return a;
  for (unsigned char c : raw) a.push_back(c);
  return a;
}

// A failed call and an unreadable reply both come back as nothing; the callers turn that into 400,
// or 401 at the end of a login.
std::optional<json> node_call(const OpaqueNode& node, const std::string& route, const json& in) {
  std::string out;
  if (!node.call(route, in.dump(), out)) return std::nullopt;
  json j = json::parse(out, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The presence test must come first: indexing a const object by a missing key is undefined in this
// JSON library.
bool is_text(const json& j, const char* key) { return j.contains(key) && j[key].is_string(); }

}  // namespace

// The first pair wins when a name is repeated. Null means absent, which differs from a present but
// empty value. The pointer leads into the request and lives no longer than it.
const std::string* VendorRequest::param(const std::string& name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return &v;
  }
  return nullptr;
}

namespace {

// Spans are rounded up to this size because punching a hole gives back whole pages; a page shared
// by two bodies could not be freed for one without wiping the other's bytes.
constexpr std::uint64_t kShelfPage = 4096;

// One body of the shelf; its pages are given back when it goes.
struct ShelvedChunk final : FakeFileBody {
  // Keeps the files open while this body exists, even after the service is gone. Members are
  // destroyed after the destructor's body, so the descriptor is still open when the hole is
  // punched.
  std::shared_ptr<ChunkShelf> shelf;
  std::uint64_t span = 0;
  ~ShelvedChunk() override {
    // An empty body has no span, and fallocate refuses a length of zero. Punching a hole requires
    // the keep-size flag; the file's length stays and just the memory goes.
    if (span > 0)
      (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(span));
  }
};

}  // namespace

// The constructor is private, so make_shared cannot be used here. The shelf must be owned by a
// shared_ptr from the start, since reserve() calls shared_from_this().
std::shared_ptr<ChunkShelf> ChunkShelf::create() {
  std::shared_ptr<ChunkShelf> shelf(new ChunkShelf());
  for (File& f : shelf->files_) {
    f.fd = ::memfd_create("velmora-fake-chunks", MFD_CLOEXEC);
    // Throwing drops the half-built shelf, whose destructor closes the files opened so far and
    // skips those still at -1.
    if (f.fd < 0) throw std::runtime_error("fake vendor: memfd_create failed");
  }
  return shelf;
}

// Runs once the service and every body made by reserve() have let go, as each body holds a pointer
// to the shelf.
ChunkShelf::~ChunkShelf() {
  for (File& f : files_) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

// Hands out address space without writing anything. Offsets grow and are never reused, so two
// bodies cannot overlap even after one is freed.
std::shared_ptr<const FakeFileBody> ChunkShelf::reserve(std::size_t size) {
  // The counter just spreads bodies over the files and orders no other data, so relaxed is enough.
  // 32 divides the counter's range, so the rotation stays even when it wraps.
  File& file = files_[turn_.fetch_add(1, std::memory_order_relaxed) % kFiles];
  auto out = std::make_shared<ShelvedChunk>();
  out->fd = file.fd;
  out->size = size;
  // Rounds up to whole pages: 1 byte takes 4096, 5000 bytes take 8192 (9095 / 4096 = 2 pages), and
  // 0 takes 0.
  out->span = (size + kShelfPage - 1) / kShelfPage * kShelfPage;
  {
    // The lock covers just the claim of the offset; the bytes are written later without it, each
    // writer within its own span.
    std::lock_guard lock(file.mutex);
    out->offset = file.next;
    file.next += out->span;
  }
  out->shelf = shared_from_this();
  return out;
}

// Empty input skips the loop and gives a valid body of size 0, not null.
std::shared_ptr<const FakeFileBody> ChunkShelf::put(std::string_view bytes) {
  auto out = reserve(bytes.size());
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Writes at an explicit position, so uploads sharing a file do not move each other's file
    // offset. A short write is continued from where it stopped.
    const ssize_t n = ::pwrite(out->fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(out->offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Dropping `out` here runs its destructor, which gives back the pages already written.
    if (n <= 0) return nullptr;
    done += static_cast<std::size_t>(n);
  }
  return out;
}

// Keeps a reference, so the Node wrapper must outlive the service; VendorServer declares it first
// for that reason.
VendorService::VendorService(const OpaqueNode& node) : node_(node) {}

// Decides under the hold lock whether this request is the one to park, then waits and serves
// outside it. At most one of the two flags is set.
VendorResponse VendorService::handle(const VendorRequest& request) {
  bool before = false, after = false;
  {
    std::lock_guard lock(hold_mutex_);
    if (hold_ && hold_->method == request.method && hold_->path == request.path) {
      const std::string* key = request.param("key");
      // With a key in the hold, a request lacking that parameter does not match and leaves the
      // hold for a later one. The flag is chosen before the reset, which destroys the hold being
      // read.
      if (hold_->key.empty() || (key != nullptr && *key == hold_->key)) {
        (hold_->answered ? after : before) = true;
        // Taking the hold consumes it, so an identical request right behind this one passes
        // freely.
        hold_.reset();
      }
    }
  }
  if (before) wait_released();
  // With `after`, the state change is already made and visible to other requests while this answer
  // waits.
  VendorResponse answer = served(request);
  if (after) wait_released();
  return answer;
}

// Waits for the release counter to move past the value seen on entry. A plain flag would need
// resetting; with the counter, a request that starts waiting at 3 leaves at 4, and one held
// afterwards waits for 5. The comparison also absorbs spurious wake-ups.
void VendorService::wait_released() {
  std::unique_lock lock(hold_mutex_);
  const std::uint64_t at = releases_;
  ++holding_;
  hold_cv_.wait(lock, [&] { return releases_ != at; });
  --holding_;
}

// There is one slot: a new hold replaces an earlier one that no request has taken yet.
void VendorService::hold_next(std::string method, std::string path, std::string key, bool answered) {
  std::lock_guard lock(hold_mutex_);
  hold_ = Hold{std::move(method), std::move(path), std::move(key), answered};
}

// Counts requests already inside the wait, so a test can poll it to learn that a held request has
// arrived.
std::size_t VendorService::held() const {
  std::lock_guard lock(hold_mutex_);
  return holding_;
}

void VendorService::release_held() {
  {
    std::lock_guard lock(hold_mutex_);
    hold_.reset();
    ++releases_;
  }
  // Notified after the lock is let go, so woken requests do not at once block on it.
  hold_cv_.notify_all();
}

// Scripts match on the path alone, whatever the method or parameters. The lock must be gone before
// route(), because the handlers lock the same non-recursive mutex.
VendorResponse VendorService::served(const VendorRequest& request) {
  {
    std::lock_guard lock(mutex_);
    auto it = once_.find(request.path);
    // The count is compared, then lowered: with skip = 2 the first two requests see 2 and 1 and
    // are served as usual, and the third sees 0 and gets the script.
    if (it != once_.end() && it->second.skip-- == 0) {
      VendorResponse r = it->second.response;
      once_.erase(it);
      return r;
    }
  }
  return route(request);
}

// A second script for the same path replaces the first, including its remaining skip count.
void VendorService::answer_once(const std::string& path, VendorResponse response, int skip) {
  std::lock_guard lock(mutex_);
  once_[path] = Scripted{std::move(response), skip};
}

// From here on challenges and checks follow the real forms; passkeys registered earlier in canned
// mode have no stored key and cannot pass an assertion.
void VendorService::use_webauthn(std::string rp_id, std::string origin) {
  std::lock_guard lock(mutex_);
  webauthn_.emplace(std::move(rp_id), std::move(origin));
}

// May create the account entry before registration. Its record is still empty, so has_account()
// stays false and the e-mail can still register.
void VendorService::require_second_factor(const std::string& email, bool on) {
  std::lock_guard lock(mutex_);
  accounts_[email].second_factor = on;
}

void VendorService::require_step_up(bool on) {
  std::lock_guard lock(mutex_);
  step_up_ = on;
}

// Pending logins and sign-in tickets are left alone, so a sign-in already under way can still end
// in a new token.
void VendorService::revoke_sessions() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
}

void VendorService::set_manifest(std::string json_text) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(json_text);
}

void VendorService::set_asset(const std::string& id, std::string bytes) {
  std::lock_guard lock(mutex_);
  assets_[id] = std::move(bytes);
}

// The clock stands still between calls: time moves just when a test sets it, which makes stored
// timestamps predictable.
void VendorService::set_unix_time(std::uint64_t secs) {
  std::lock_guard lock(mutex_);
  unix_time_ = secs;
}

// Nothing comes back both for an unknown e-mail and for an account that never asked for a code. A
// confirmed code remains readable.
std::optional<std::string> VendorService::email_code(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(email);
  return it == accounts_.end() ? std::nullopt : it->second.code;
}

std::vector<std::string> VendorService::feedback() const {
  std::lock_guard lock(mutex_);
  return feedback_;
}
std::vector<std::string> VendorService::error_reports() const {
  std::lock_guard lock(mutex_);
  return error_reports_;
}
std::vector<std::string> VendorService::ad_events() const {
  std::lock_guard lock(mutex_);
  return ad_events_;
}
std::size_t VendorService::chunk_count() const {
  std::lock_guard lock(mutex_);
  return chunks_.size();
}
// An entry alone does not count: scripting and session use can create one, so a stored
// registration record is the mark of an account.
bool VendorService::has_account(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(email);
  return it != accounts_.end() && !it->second.record.empty();
}

void VendorService::preload_chunks(const std::string& email, const std::string& prefix,
                                   std::size_t n) {
  // One stored byte serves all n entries, since the map holds shared pointers; n keys cost one
  // page of body memory. It is written before the lock is taken.
  const auto x = shelf_->put("x");
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < n; ++i) chunks_[email + "\n" + prefix + std::to_string(i)] = x;
}

// The account need not be registered; handlers create its entry when they first need it.
std::string VendorService::open_session(const std::string& email) {
  std::lock_guard lock(mutex_);
  return issue_token(email);
}

// The caller holds mutex_.
std::uint64_t VendorService::now_secs() { return unix_time_; }

// The caller holds mutex_. Tokens, tickets, logins, passkeys and codes draw on the same counter,
// so ids of one kind never repeat, though their numbers have gaps.
std::string VendorService::issue_token(const std::string& email) {
  std::string token = "tok-" + std::to_string(++serial_);
  sessions_[token] = Session{email, false};
  return token;
}

// The caller holds mutex_ and must keep it while using the pointer, which leads into the map. A
// missing header, another scheme and an unknown token all give null.
VendorService::Session* VendorService::session_of(const VendorRequest& r) {
  if (!r.authorization || !r.authorization->starts_with("Bearer ")) return nullptr;
  // Skips the 7 characters of "Bearer ".
  auto it = sessions_.find(r.authorization->substr(7));
  return it == sessions_.end() ? nullptr : &it->second;
}

// Takes no lock up front: the handlers called here lock for themselves, and the branches written
// inline lock on their own. A known path with the wrong method mostly falls through to 404; the
// chunk and blob handlers answer 405 instead.
VendorResponse VendorService::route(const VendorRequest& r) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  if (p == "/v1/health") return status(200);
  if (m == "POST" && p == "/v1/register/start") return register_start(r, false);
  if (m == "POST" && p == "/v1/register/finish") return register_finish(r, false);
  if (m == "POST" && p == "/v1/password/start") return register_start(r, true);
  if (m == "POST" && p == "/v1/password/finish") return register_finish(r, true);
  if (m == "POST" && p == "/v1/login/start") return login_start(r);
  if (m == "POST" && p == "/v1/login/finish") return login_finish(r);
  if (p.starts_with("/v1/mfa/")) return mfa(r);
  if (p == "/v1/chunk" || p == "/v1/chunks") return chunk(r);
  if (p == "/v1/blob" || p == "/v1/blobs" || p == "/v1/history") return blob(r);

  if (m == "POST" && (p == "/v1/feedback" || p == "/v1/error-report" || p == "/v1/ads/event")) {
    // The parse is just a check; the body is stored as received, so tests see the exact text the
    // client sent.
    if (!body_json(r)) return status(400);
    std::lock_guard lock(mutex_);
    // Reports are accepted with or without a session; a token given must be valid.
    if (r.authorization && p != "/v1/ads/event" && session_of(r) == nullptr) return status(401);
    auto& into = p == "/v1/feedback"       ? feedback_
                 : p == "/v1/error-report" ? error_reports_
                                           : ad_events_;
    into.emplace_back(r.body);
    return status(204);
  }
  if (m == "GET" && p == "/v1/ads") {
    std::lock_guard lock(mutex_);
    if (r.authorization && session_of(r) == nullptr) return status(401);
    return {200, manifest_, "application/json"};
  }
  if (m == "GET" && p == "/v1/ads/asset") {
    std::lock_guard lock(mutex_);
    const std::string* id = r.param("id");
    // A missing id is treated like an unknown one, giving 404.
    auto it = id ? assets_.find(*id) : assets_.end();
    if (it == assets_.end()) return status(404);
    return {200, it->second, "image/png"};
  }

  if (p.starts_with("/v1/verify/")) {
    std::lock_guard lock(mutex_);
    Session* s = session_of(r);
    if (s == nullptr) return status(401);
    Account& a = accounts_[s->email];
    if (m == "POST" && p == "/v1/verify/request") {
      auto j = body_json(r);
      if (!j || !is_text(*j, "email")) return status(400);
      // Always six digits: the remainder is 0 to 899999, so the code runs from 100000 to 999999.
      // With the counter at 1 it is 107919. Asking again replaces the earlier code.
      a.code = std::to_string(100000 + (++serial_ * 7919) % 900000);
      return status(204);
    }
    if (m == "POST" && p == "/v1/verify/confirm") {
      auto j = body_json(r);
      // The tests run in order, so the code is read after it is known to exist. A JSON number does
      // not match, as the field must be text. Confirming keeps the code, so a repeat also
      // succeeds.
      if (!j || !is_text(*j, "code") || !a.code || (*j)["code"] != *a.code) return status(400);
      a.verified = true;
      return status(204);
    }
    if (m == "GET" && p == "/v1/verify/status") return ok_json({{"verified", a.verified}});
  }
  return status(404);
}

// Relays the first OPAQUE message to Node and stores nothing. An e-mail already registered is not
// refused here; that comes at the finish.
VendorResponse VendorService::register_start(const VendorRequest& r, bool password_change) {
  auto j = body_json(r);
  if (!j || !is_text(*j, "email")) return status(400);
  auto request = bytes_b64((*j)["request"]);
  if (!request) return status(400);
  const std::string email = (*j)["email"];
  if (password_change) {
    // The session is checked in a scope of its own, so the lock is gone before the call to Node.
    // 401 means no session, 403 a session of another account.
    std::lock_guard lock(mutex_);
    Session* s = session_of(r);
    if (s == nullptr) return status(401);
    if (s->email != email) return status(403);
  }
  auto out = node_call(node_, "/register/start", {{"user", email}, {"request", *request}});
  if (!out) return status(400);
  return ok_json({{"response", b64_bytes((*out)["response"].get<std::string>())}});
}

// Ends both registration and password change: the two differ in who may write the record, not in
// how it is stored.
VendorResponse VendorService::register_finish(const VendorRequest& r, bool password_change) {
  auto j = body_json(r);
  if (!j || !is_text(*j, "email")) return status(400);
  auto upload = bytes_b64((*j)["upload"]);
  // Unpadded base64url turns 3 bytes into 4 characters, so 192 bytes give exactly 256.
  if (!upload || upload->size() != 256) return status(400);  // 192 bytes
  const std::string email = (*j)["email"];
  // The check for an existing account and the write share one lock, so of two finishes racing for
  // a new e-mail one gets 409.
  std::lock_guard lock(mutex_);
  if (password_change) {
    Session* s = session_of(r);
    if (s == nullptr) return status(401);
    if (s->email != email) return status(403);
  } else if (has_account_locked(email)) {
    return status(409);
  }
  // Stored as base64url, the form login_start() passes back to Node. A password change replaces
  // just the record: sessions, passkeys and trusted devices stay.
  accounts_[email].record = *upload;
  return status(204);
}

// For callers that already hold mutex_; calling has_account() there would lock the same mutex
// twice.
bool VendorService::has_account_locked(const std::string& email) const {
  auto it = accounts_.find(email);
  return it != accounts_.end() && !it->second.record.empty();
}

VendorResponse VendorService::login_start(const VendorRequest& r) {
  auto j = body_json(r);
  if (!j || !is_text(*j, "email")) return status(400);
  auto request = bytes_b64((*j)["request"]);
  if (!request) return status(400);
  const std::string email = (*j)["email"];
  // Stays null for an unknown e-mail, and the call to Node is made all the same.
  json record = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (has_account_locked(email)) record = accounts_[email].record;
  }
  // An unknown e-mail still gets a response (the package fakes a record), so
  // the answer does not tell which accounts exist.
  auto out = node_call(node_, "/login/start",
                       {{"user", email}, {"record", record}, {"request", *request}});
  if (!out) return status(400);
  std::lock_guard lock(mutex_);
  const std::string id = "login-" + std::to_string(++serial_);
  // Node's login state stays on this side; the client gets just the id that login_finish() trades
  // back for it.
  logins_[id] = Login{email, (*out)["login"].get<std::string>()};
  return ok_json(
      {{"login_id", id}, {"response", b64_bytes((*out)["response"].get<std::string>())}});
}

// Checks the client's proof through Node, then either opens a session or hands out a ticket for
// the second step. The device secret field must be present, but may be null.
VendorResponse VendorService::login_finish(const VendorRequest& r) {
  auto j = body_json(r);
  if (!j || !is_text(*j, "login_id") || !j->contains("segreto_dispositivo")) return status(400);
  auto fin = bytes_b64((*j)["finalization"]);
  if (!fin) return status(400);
  Login login;
  {
    std::lock_guard lock(mutex_);
    auto it = logins_.find((*j)["login_id"].get<std::string>());
    if (it == logins_.end()) return status(401);
    login = it->second;
    // Removed before the proof is checked, so a login id is good for one attempt, whatever its
    // outcome; a retry starts again at login_start().
    logins_.erase(it);
  }
  auto out =
      node_call(node_, "/login/finish", {{"login", login.node_login}, {"finalization", *fin}});
  std::lock_guard lock(mutex_);
  if (!out || (*out)["ok"] != true || !has_account_locked(login.email)) return status(401);
  Account& a = accounts_[login.email];
  const json& secret = (*j)["segreto_dispositivo"];
  // A secret counts if this account was given it and the policy is not "Mai"; under that policy
  // known secrets are ignored, not deleted.
  const bool trusted = secret.is_string() &&
                       a.trusted_secrets.count(secret.get<std::string>()) > 0 &&
                       a.politica != "Mai";
  if (a.second_factor && !trusted) {
    const std::string ticket = "ticket-" + std::to_string(++serial_);
    tickets_[ticket] = login.email;
    // Both fields are always sent, one of them null, so the client can tell from the token whether
    // a second step follows.
    return ok_json({{"token", nullptr}, {"mfa_ticket", ticket}});
  }
  return ok_json({{"token", issue_token(login.email)}, {"mfa_ticket", nullptr}});
}

// Runs under mutex_ from start to end, as nothing here calls Node. The assertion steps come first
// because a sign-in has no session yet; everything below them requires one.
VendorResponse VendorService::mfa(const VendorRequest& r) {
  const std::string& p = r.path;
  const std::string& m = r.method;
  std::lock_guard lock(mutex_);
  if (m == "POST" && p == "/v1/mfa/assert/start") {
    auto j = body_json(r);
    if (!j || !j->contains("ticket")) return status(400);
    // The ticket tells two uses apart: null asks for a step-up of the current session, a string
    // continues a sign-in.
    const json& t = (*j)["ticket"];
    const std::string next = "ticket-" + std::to_string(++serial_);
    json sfida = {
        {"challenge", "c-" + next}, {"timeout", 60000}, {"userVerification", "preferred"}};
    std::string email;
    if (t.is_null()) {
      Session* s = session_of(r);
      if (s == nullptr) return status(401);
      step_up_tickets_.insert(next);
      email = s->email;
    } else {
      auto it = t.is_string() ? tickets_.find(t.get<std::string>()) : tickets_.end();
      if (it == tickets_.end()) return status(401);
      email = it->second;
      // The ticket is exchanged for the new one, so the old one stops working once a challenge has
      // been issued.
      tickets_.erase(it);
      tickets_[next] = email;
    }
    // Replaces the canned challenge by one in the WebAuthn form, remembered under the new ticket
    // so the finish can compare it.
    if (webauthn_) {
      const std::string challenge = b64url_encode("sfida-" + next);
      challenges_[next] = challenge;
      json allow = json::array();
      // Offers the account's registered credentials; with none, the list is empty and the
      // assertion cannot match a key.
      for (const auto& [id, key] : accounts_[email].keys)
        allow.push_back({{"type", "public-key"}, {"id", key.credential_id}});
      sfida = {{"publicKey",
                {{"challenge", challenge},
                 {"timeout", 60000},
                 {"rpId", webauthn_->first},
                 {"allowCredentials", allow},
                 {"userVerification", "preferred"}}},
               {"mediation", "optional"}};
    }
    return ok_json({{"ticket", next}, {"sfida", sfida}});
  }
  if (m == "POST" && p == "/v1/mfa/assert/finish") {
    auto j = body_json(r);
    if (!j || !is_text(*j, "ticket") || !is_text(*j, "nome_dispositivo") ||
        !j->contains("asserzione")) {
      return status(400);
    }
    const std::string ticket = (*j)["ticket"];
    if (webauthn_) {
      // The challenge exists only after assert/start, so a ticket straight from login_finish()
      // gets 401 here, while the canned mode accepts it.
      auto ch = challenges_.find(ticket);
      if (ch == challenges_.end()) return status(401);
      std::string email;
      // The keys to check against come from the session for a step-up and from the ticket for a
      // sign-in, where no session exists.
      if (step_up_tickets_.count(ticket)) {
        Session* s = session_of(r);
        if (s == nullptr) return status(401);
        email = s->email;
      } else if (auto it = tickets_.find(ticket); it != tickets_.end()) {
        email = it->second;
      }
      std::vector<WebAuthnKey> keys;
      for (const auto& [id, key] : accounts_[email].keys) keys.push_back(key);
      const bool good =
          verify_webauthn_assertion((*j)["asserzione"], ch->second, webauthn_->first, webauthn_->second, keys)
              .has_value();
      // Used up whether the assertion was good or not. After a failure a sign-in ticket survives,
      // but needs a new assert/start to get a challenge.
      challenges_.erase(ch);
      if (!good) return status(401);
    } else if ((*j)["asserzione"] != json::parse(VendorService::kGoodAssertion)) {
      return status(401);
    }
    // Erasing both tests and consumes the ticket. The mark goes on the session that sends this
    // request, and lasts as long as that session.
    if (step_up_tickets_.erase(ticket) > 0) {
      Session* s = session_of(r);
      if (s == nullptr) return status(401);
      s->stepped_up = true;
      return status(204);
    }
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return status(401);
    const std::string email = it->second;
    tickets_.erase(it);
    Account& a = accounts_[email];
    json secret = nullptr;
    // Under "Mai" no device is remembered and the secret stays null, so the next sign-in asks for
    // the second factor again.
    if (a.politica != "Mai") {
      const std::string s = "dev-" + std::to_string(++serial_);
      a.trusted_secrets.insert(s);
      secret = s;
      // The device id is the secret without its "dev-": secret "dev-12" is listed as "12".
      // Deleting a device rebuilds the secret from the id, so the two must keep this relation.
      a.devices.push_back(json({{"id", s.substr(4)},
                                {"nome", (*j)["nome_dispositivo"]},
                                {"creato", now_secs()},
                                {"scade", nullptr},
                                {"corrente", false}})
                              .dump());
    }
    return ok_json({{"token", issue_token(email)}, {"segreto_dispositivo", secret}});
  }

  Session* s = session_of(r);
  if (s == nullptr) return status(401);
  Account& a = accounts_[s->email];
  // Evaluated when called, by the handlers that need it, so reading lists or adding a passkey
  // never asks for a step-up.
  auto needs_step_up = [&] { return step_up_ && !s->stepped_up; };
  if (m == "POST" && p == "/v1/mfa/passkey/register/start") {
    // This request must carry neither a body nor a content type; even an empty JSON object is
    // refused.
    if (!r.body.empty() || r.content_type) return status(400);
    if (webauthn_) {
      const std::string challenge = b64url_encode("crea-" + std::to_string(++serial_));
      // Filed under the session's token, as there is no ticket here; the "reg:" prefix keeps it
      // apart from assertion challenges. A second start replaces the first. The header is present,
      // since session_of() found a session.
      challenges_["reg:" + r.authorization->substr(7)] = challenge;
      return ok_json({{"sfida",
                       {{"publicKey",
                         {{"rp", {{"id", webauthn_->first}, {"name", "Velmora"}}},
                          {"user", {{"id", b64url_encode(s->email)}, {"name", s->email}, {"displayName", s->email}}},
                          {"challenge", challenge},
                          {"pubKeyCredParams", json::array({{{"type", "public-key"}, {"alg", -7}}})},
                          {"timeout", 60000},
                          {"attestation", "none"}}}}}});
    }
    return ok_json(
        {{"sfida",
          {{"challenge", "create-" + std::to_string(++serial_)}, {"rp", {{"name", "Velmora"}}}}}});
  }
  if (m == "POST" && p == "/v1/mfa/passkey/register/finish") {
    auto j = body_json(r);
    if (!j || !is_text(*j, "nome") || !j->contains("credenziale")) return status(400);
    const std::string id = "pk-" + std::to_string(++serial_);
    if (webauthn_) {
      auto ch = challenges_.find("reg:" + r.authorization->substr(7));
      if (ch == challenges_.end()) return status(400);
      auto key = verify_webauthn_registration((*j)["credenziale"], ch->second, webauthn_->first, webauthn_->second);
      // Removed before the result is looked at, so a failed registration needs a new start.
      challenges_.erase(ch);
      if (!key) return {400, json({{"errore", key.error()}}).dump(), "application/json"};
      // The key and the listed passkey share one id, which lets the removal below find both. In
      // canned mode just the list entry is made.
      a.keys[id] = *key;
    }
    a.passkeys.push_back(json({{"id", id},
                               {"nome", (*j)["nome"]},
                               {"creata", now_secs()}})
                             .dump());
    return status(204);
  }
  if (m == "GET" && p == "/v1/mfa/passkeys") {
    json list = json::array();
    // Entries are kept as JSON text, so they are parsed back; adding them as they are would send
    // quoted strings.
    for (const auto& k : a.passkeys) list.push_back(json::parse(k));
    return ok_json({{"passkey", list}, {"politica", a.politica}});
  }
  if (m == "DELETE" && p == "/v1/mfa/passkey") {
    if (needs_step_up()) return status(403);
    const std::string* id = r.param("id");
    // A missing id matches no entry and ends as 404.
    auto it = std::find_if(a.passkeys.begin(), a.passkeys.end(),
                           [&](const std::string& k) { return id && json::parse(k)["id"] == *id; });
    if (it == a.passkeys.end()) return status(404);
    // The key goes first because its id is read from the list entry that the next line destroys.
    // Without this the removed passkey could still sign in.
    a.keys.erase(json::parse(*it)["id"].get<std::string>());
    a.passkeys.erase(it);
    return status(204);
  }
  if (m == "GET" && p == "/v1/mfa/devices") {
    json list = json::array();
    for (const auto& d : a.devices) list.push_back(json::parse(d));
    return ok_json({{"dispositivi", list}});
  }
  if (m == "DELETE" && p == "/v1/mfa/device") {
    const std::string* id = r.param("id");
    auto it = std::find_if(a.devices.begin(), a.devices.end(),
                           [&](const std::string& d) { return id && json::parse(d)["id"] == *id; });
    if (it == a.devices.end()) return status(404);
    // Forgets the secret along with the device, so that device has to pass the second factor at
    // its next sign-in.
    a.trusted_secrets.erase("dev-" + *id);
    a.devices.erase(it);
    return status(204);
  }
  if (m == "PUT" && p == "/v1/mfa/policy") {
    // Asked before the body is looked at, so a session without step-up gets 403 even for an
    // invalid policy.
    if (needs_step_up()) return status(403);
    auto j = body_json(r);
    static const std::set<std::string> names = {"Sempre", "Mensile", "Settimanale", "Giornaliera",
                                                "Mai"};
    if (!j || !is_text(*j, "politica") || names.count((*j)["politica"]) == 0) return status(400);
    // Switching to "Mai" leaves earlier secrets stored, so they count again once another policy is
    // chosen.
    a.politica = (*j)["politica"];
    return status(204);
  }
  return status(404);
}

VendorResponse VendorService::chunk(const VendorRequest& r) {
  // An upload's body is stored before the lock (received into its place
  // already, or copied there now), so uploads side by side do not queue
  // behind each other's copy.
  std::shared_ptr<const FakeFileBody> uploaded;
  if (r.method == "PUT" && r.path == "/v1/chunk") {
    uploaded = r.stored_body ? r.stored_body : shelf_->put(r.body);
    // Storage is claimed before the session is checked, so a full store answers 507 even to a
    // request that would get 401.
    if (!uploaded) return status(507);
  }
  // Declared after `uploaded`, hence destroyed before it: a body dropped on return gives back its
  // pages with the lock already released.
  std::lock_guard lock(mutex_);
  Session* s = session_of(r);
  if (s == nullptr) return status(401);
  const std::string ns = s->email + "\n";  // each account's keys apart
  if (r.path == "/v1/chunks") {
    const std::string* prefix = r.param("prefix");
    if (r.method != "GET" || prefix == nullptr) return status(400);
    const std::string from = ns + *prefix;
    json keys = json::array();
    for (auto it = chunks_.lower_bound(from); it != chunks_.end() && it->first.starts_with(from);
         ++it) {
      // Cuts off the e-mail and line feed, so clients see the keys as they sent them.
      keys.push_back(it->first.substr(ns.size()));
    }
    return ok_json({{"keys", keys}});
  }
  const std::string* key = r.param("key");
  if (key == nullptr) return status(400);
  if (r.method == "PUT") {
    // The replaced body, if any, is freed after the lock: `uploaded` takes it.
    std::swap(chunks_[ns + *key], uploaded);
    return status(200);
  }
  auto it = chunks_.find(ns + *key);
  if (r.method == "GET") {
    if (it == chunks_.end()) return status(404);
    VendorResponse out{200, {}, "application/octet-stream"};
    // Shares the stored body, so a download under way keeps its bytes even if the chunk is
    // replaced or deleted meanwhile.
    out.file_body = it->second;
    return out;
  }
  if (r.method == "DELETE") {
    if (it == chunks_.end()) return status(404);
    chunks_.erase(it);
    return status(204);
  }
  return status(405);
}

// Small values are copied under the lock, unlike chunks. A deleted blob keeps its entry and
// versions, so `present` decides whether it exists for plain reads and listings.
VendorResponse VendorService::blob(const VendorRequest& r) {
  std::lock_guard lock(mutex_);
  Session* s = session_of(r);
  if (s == nullptr) return status(401);
  const std::string ns = s->email + "\n";  // each account's keys apart
  if (r.path == "/v1/blobs") {
    const std::string* prefix = r.param("prefix");
    if (r.method != "GET" || prefix == nullptr) return status(400);
    const std::string from = ns + *prefix;
    json keys = json::array();
    for (auto it = blobs_.lower_bound(from); it != blobs_.end() && it->first.starts_with(from);
         ++it) {
      // Skips deleted blobs, whose entries remain for their history.
      if (it->second.present) keys.push_back(it->first.substr(ns.size()));
    }
    return ok_json({{"keys", keys}});
  }
  const std::string* key = r.param("key");
  if (key == nullptr) return status(400);
  if (r.path == "/v1/history") {
    json versions = json::array();
    // An unknown key gives an empty list, not 404, and a deleted blob still lists its versions,
    // oldest first.
    auto it = blobs_.find(ns + *key);
    if (it != blobs_.end()) {
      for (const auto& [at, _] : it->second.versions) versions.push_back(at);
    }
    return ok_json({{"versions", versions}});
  }
  if (r.method == "PUT") {
    Blob& b = blobs_[ns + *key];
    // Copied, because the request's body is borrowed for the call.
    b.current = std::string(r.body);
    b.present = true;
    const std::string* cp = r.param("checkpoint");
    if (cp != nullptr && *cp == "1") {
      // Versions are Unix seconds; two in one second take the next free one.
      std::uint64_t at = now_secs();
      // With the clock at 1700000000, three checkpoints get 1700000000, 1700000001 and 1700000002.
      // The same rule keeps versions rising if the clock is set back.
      if (!b.versions.empty()) at = std::max(at, b.versions.rbegin()->first + 1);
      b.versions[at] = std::string(r.body);
    }
    return status(200);
  }
  auto it = blobs_.find(ns + *key);
  if (r.method == "GET") {
    if (const std::string* at = r.param("at")) {
      // An unknown key is reported before the time is parsed. Deletion is not checked, so old
      // versions of a deleted blob can still be read.
      if (it == blobs_.end()) return status(404);
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(at->data(), at->data() + at->size(), n);
      // The whole value must be a number: empty text, "12x" and values too large for 64 bits give
      // 400.
      if (ec != std::errc() || end != at->data() + at->size()) return status(400);
      // Matches the exact second; there is no search for the nearest earlier version.
      auto v = it->second.versions.find(n);
      if (v == it->second.versions.end()) return status(404);
      return {200, v->second, "application/octet-stream"};
    }
    if (it == blobs_.end() || !it->second.present) return status(404);
    return {200, it->second.current, "application/octet-stream"};
  }
  if (r.method == "DELETE") {
    if (it == blobs_.end() || !it->second.present) return status(404);
    // Clears the content but keeps the versions; a later PUT brings the blob back with its
    // history, and a second delete gives 404.
    it->second.present = false;
    it->second.current.clear();
    return status(204);
  }
  return status(405);
}

}  // namespace velmora::testing
