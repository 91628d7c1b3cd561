#pragma once

// The cloud account's connection: signing in to the vendor's service (with
// registration and the second factor), adopting or keeping the account key,
// and the cloud data space, online or opened from this machine's account
// cache. Also the per-account cache folder and the trusted-device secret kept
// in it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "shells/desktop/state/app_state.hpp"
#include "types/result.hpp"

namespace velmora::commands {

inline constexpr std::string_view kSignInLocalFirstText = "Accedi prima al tuo spazio locale.";
inline constexpr std::string_view kWrongCloudPasswordText = "Password del cloud non corretta.";
inline constexpr std::string_view kOfflineNoCacheText =
    "Offline e nessuna cache locale per questo account: connettiti almeno una volta online.";
// The pattern with each "{}" replaced by the next value.
std::string fill(std::string_view pattern, std::initializer_list<std::string> values);
inline std::string flag_text(bool b) { return b ? "true" : "false"; }

inline constexpr std::uint64_t kCloudL2Capacity = 5'368'709'120ull;

// <product folder>/cache/cloud/<16 hex digits of SipHash-1-3 (keys 0) of the
// e-mail's bytes and 0xFF>. The e-mail is used exactly as given.
std::filesystem::path account_cache_dir(const std::filesystem::path& product_dir, std::string_view email);
// The metadata mirror of the account's cloud space (created owner-only).
Result<BlobStorePtr, std::string> open_cloud_l1_store(const std::filesystem::path& product_dir,
                                                             const std::string& email);
bool has_cached_catalog(const std::filesystem::path& product_dir, std::string_view email);

// ---- the trusted-device secret ("dispositivo-fidato" in the cache folder) ----
std::filesystem::path trusted_device_path(const std::filesystem::path& product_dir, std::string_view email);
// Nothing when missing, unreadable, not sealed under this key or not text.
std::optional<std::string> read_device_secret(const std::filesystem::path& product_dir, std::string_view email,
                                              const SecretBytes& user_key);
// Replaces the file (0600, folders 0700); a failure is only logged.
void write_device_secret(ShellState& state, std::string_view email, const SecretBytes& user_key,
                         const std::string& secret);
void forget_trusted_device(const std::filesystem::path& product_dir, std::string_view email);
// COMPUTERNAME when not blank (untrimmed), else "Questo PC".
std::string device_name(const EnvLookup& env);

// The clock of the cloud step of `login`: a limit that runs only while no
// second factor is waiting for the user.
class SignInDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  SignInDeadline(std::chrono::milliseconds limit, std::function<Clock::time_point()> now);

  // The ceremony asks the user: the clock stops until resume().
  void pause();
  void resume();
  // The attempt finished.
  void finish();
  // Waits until finish() (true) or the limit has run out (false). The clock
  // is read again at least every `poll` so an injected one can move on.
  bool wait(std::chrono::milliseconds poll = std::chrono::milliseconds(20));
  // Set once wait() gave up: the attempt stops at its next step.
  bool abandoned() const { return abandoned_.load(); }
  // Runs `step` unless wait() gave up; the check and the step are one step
  // that the give-up cannot fall between. For the attempt's local writes:
  // keep `step` short and free of network waits.
  bool unless_abandoned(const std::function<void()>& step);
  // The key the attempt made the local account record's, set inside
  // unless_abandoned(): honoured by `login` even when it gave up afterwards.
  void joined(std::shared_ptr<const SecretBytes> key);
  std::shared_ptr<const SecretBytes> joined() const;

 private:
  std::chrono::milliseconds limit_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Its own lock: set from inside unless_abandoned().
  mutable std::mutex joined_mutex_;
  std::shared_ptr<const SecretBytes> joined_;
  Clock::duration used_{};
  std::optional<Clock::time_point> running_since_;
  bool finished_ = false;
  std::atomic<bool> abandoned_{false};
};

// What a finished establishment leaves, applied by the caller under the
// sign-in lock.
struct EstablishOutcome {
  CloudConnection connection;
  // Set when this device joined the cloud account: the new local key.
  std::shared_ptr<const SecretBytes> joined_key;
  // Only the joined key is installed (the connection is not ready yet).
  bool key_only = false;
};

// What establishment needs of the sign-in state, copied so that the work can
// run on its own thread.
struct EstablishInputs {
  std::shared_ptr<const SecretBytes> user_key;
  BlobStorePtr local_meta;
  ObjectStorePtr local_chunks;
  std::optional<Core> local;
  // Set by a caller that does not hold the sign-in lock across the network
  // wait: runs the join's local step under that lock, and only while the
  // session is still the one these inputs came from.
  std::function<void(const std::function<void(Session*)>&)> under_session_lock;
};
EstablishInputs establish_inputs(const Session& session);

// Signs in (or registers) and builds the cloud space; without an answer from
// the service, opens it from the cache. `deadline` (may be null) is paused
// while a second factor waits for the user and is checked between steps.
Result<EstablishOutcome, std::string> establish_cloud(ShellState& state, const EstablishInputs& in,
                                                            const std::string& base_url, const std::string& email,
                                                            const std::string& password,
                                                            SignInDeadline* deadline = nullptr);
// Installs an outcome into the session.
void apply_establish(Session& session, EstablishOutcome outcome);
// The whole routine under the caller's sign-in lock.
Result<void, std::string> establish_cloud_session(ShellState& state, const std::string& base_url,
                                                         const std::string& email, const std::string& password);

// The cached space opens with the cloud account's key when the copy of the
// cloud account record kept in the cache opens with `password`; otherwise
// (no copy, no password given) with `user_key`.
Result<CloudConnection, std::string> open_cloud_space_offline(ShellState& state,
                                                                     std::shared_ptr<const SecretBytes> user_key,
                                                                     const std::string& email, ObjectStorePtr chunks,
                                                                     const std::string* password = nullptr);

}  // namespace velmora::commands
