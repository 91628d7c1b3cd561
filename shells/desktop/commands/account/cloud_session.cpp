#include "shells/desktop/commands/account/cloud_session.hpp"

#include "shells/desktop/commands/account/account.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/catalog/catalog.hpp"
#include "core/catalog/upkeep.hpp"
#include "core/space/device_secret.hpp"
#include "core/space/identity.hpp"
#include "crypto/siphash.hpp"
#include "platform/webview/json_guard.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"
#include "shells/desktop/shell_log.hpp"
#include "storage/blob_stores.hpp"
#include "storage/local_store.hpp"
#include "types/result.hpp"
#include "types/text.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr std::string_view kTrustedDeviceFile = "dispositivo-fidato";

// Creates the missing folders of `dir` owner-only.
void make_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return;
  make_private_dirs(dir.parent_path());
  ::mkdir(dir.c_str(), 0700);
}

}  // namespace

std::string fill(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::filesystem::path account_cache_dir(const std::filesystem::path& product_dir, std::string_view email) {
  std::vector<std::uint8_t> bytes(email.begin(), email.end());
  bytes.push_back(0xFF);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(siphash13(0, 0, bytes)));
  return product_dir / "cache" / "cloud" / hex;
}

Result<BlobStorePtr, std::string> open_cloud_l1_store(const std::filesystem::path& product_dir,
                                                             const std::string& email) {
  auto store = LocalStore::open_owned("cache:" + email, account_cache_dir(product_dir, email));
  if (!store) return fail(store.error().display());
  return ObjectBlobStore::create(std::move(*store));
}

bool has_cached_catalog(const std::filesystem::path& product_dir, std::string_view email) {
  std::error_code ec;
  return std::filesystem::is_regular_file(account_cache_dir(product_dir, email) / "catalog", ec);
}

std::filesystem::path trusted_device_path(const std::filesystem::path& product_dir, std::string_view email) {
  return account_cache_dir(product_dir, email) / kTrustedDeviceFile;
}

std::optional<std::string> read_device_secret(const std::filesystem::path& product_dir, std::string_view email,
                                              const SecretBytes& user_key) {
  std::ifstream in(trusted_device_path(product_dir, email), std::ios::binary);
  if (!in) return std::nullopt;
  Bytes sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  auto opened = open_device_secret(user_key, sealed);
  if (!opened) return std::nullopt;
  std::string text(opened->begin(), opened->end());
  if (!is_utf8(text)) return std::nullopt;
  return text;
}

void write_device_secret(ShellState& state, std::string_view email, const SecretBytes& user_key,
                         const std::string& secret) {
  const auto path = trusted_device_path(state.product_dir, email);
  make_private_dirs(path.parent_path());
  const Bytes sealed =
      seal_device_secret(user_key, ByteView(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  auto failed = [&](int err) {
    shell::timing_log(fill("mfa.segreto_dispositivo: salvataggio fallito ({})", {std::strerror(err)}),
                      state.shell_env);
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(errno);
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  std::size_t done = 0;
  while (err == 0 && done < sealed.size()) {
    const ssize_t n = ::write(fd, sealed.data() + done, sealed.size() - done);
    if (n < 0) {
      if (errno != EINTR) err = errno;
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) failed(err);
}

void forget_trusted_device(const std::filesystem::path& product_dir, std::string_view email) {
  std::error_code ec;
  std::filesystem::remove(trusted_device_path(product_dir, email), ec);
}

std::string device_name(const EnvLookup& env) {
  if (auto v = env("COMPUTERNAME"); v && !shell::trim_blanks(*v).empty()) return *v;
  return "Questo PC";
}

// ---- SignInDeadline ----

SignInDeadline::SignInDeadline(std::chrono::milliseconds limit, std::function<Clock::time_point()> now)
    : limit_(limit), now_(std::move(now)), running_since_(now_()) {}

void SignInDeadline::pause() {
  std::lock_guard lock(mutex_);
  if (!running_since_) return;
  used_ += now_() - *running_since_;
  running_since_.reset();
}

void SignInDeadline::resume() {
  {
    std::lock_guard lock(mutex_);
    if (running_since_) return;
    running_since_ = now_();
  }
  cv_.notify_all();
}

void SignInDeadline::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool SignInDeadline::unless_abandoned(const std::function<void()>& step) {
  std::lock_guard lock(mutex_);
  if (abandoned_) return false;
  step();
  return true;
}

void SignInDeadline::joined(std::shared_ptr<const SecretBytes> key) {
  std::lock_guard lock(joined_mutex_);
  joined_ = std::move(key);
}

std::shared_ptr<const SecretBytes> SignInDeadline::joined() const {
  std::lock_guard lock(joined_mutex_);
  return joined_;
}

bool SignInDeadline::wait(std::chrono::milliseconds poll) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (finished_) return true;
    if (!running_since_) {
      // The user is being asked: no limit runs.
      cv_.wait(lock, [&] { return finished_ || running_since_.has_value(); });
      continue;
    }
    const auto used = used_ + (now_() - *running_since_);
    if (used >= limit_) {
      abandoned_ = true;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit_ - used);
    cv_.wait_for(lock, std::min(left + std::chrono::milliseconds(1), poll));
  }
}

// ---- establishment ----

EstablishInputs establish_inputs(const Session& session) {
  return {session.user_key, session.meta, session.chunks, session.local, {}};
}

namespace {

struct Stopwatch {
  ShellState& state;
  std::chrono::steady_clock::time_point start = state.steady_now();
  long long ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(state.steady_now() - start).count();
  }
};

// The second factor of a sign-in: the challenge, the user's passkey, the
// session, and the trusted-device secret kept or forgotten.
Result<cloud::CpSession, std::string> complete_mfa_login(ShellState& state, cloud::MfaPending pending,
                                                                const std::string& email,
                                                                const SecretBytes& user_key,
                                                                SignInDeadline* deadline) {
  auto challenge = cloud::cp_mfa_assert_start(pending);
  if (!challenge) return fail("Verifica in due passaggi non avviata: " + challenge.error().display());
  Result<Json, std::string> assertion =
      std::unexpected(std::string("nessun autenticatore disponibile su questo computer"));
  if (state.passkey_assertion) {
    if (deadline) deadline->pause();
    assertion = state.passkey_assertion(*challenge);
    if (deadline) deadline->resume();
  }
  if (!assertion) return fail("Verifica con la passkey non riuscita: " + assertion.error());
  auto finished = cloud::cp_mfa_assert_finish(std::move(pending), *assertion, device_name(state.shell_env));
  if (!finished) return fail("Verifica in due passaggi non completata: " + finished.error().display());
  auto keep_secret = [&] {
    if (finished->segreto_dispositivo)
      write_device_secret(state, email, user_key, *finished->segreto_dispositivo);
    else
      forget_trusted_device(state.product_dir, email);
  };
  if (deadline) {
    if (!deadline->unless_abandoned(keep_secret)) return fail("tempo scaduto");
  } else {
    keep_secret();
  }
  return std::move(finished->session);
}

// Each step starts only while the sign-in still waits for the attempt.
void upkeep_of_connection(ShellState& state, const CloudConnection& c, const std::function<bool()>& abandoned) {
  if (abandoned()) return;
  if (c.online) (void)purge_expired_disks(*c.core, state.now_secs(), kDiskTrashRetentionSecs);
  if (abandoned()) return;
  (void)prune_local_dirs_at_login(*c.core);
  if (abandoned()) return;
  (void)prune_cached_disk_metadata(*c.core, account_cache_dir(state.product_dir, c.email) / "disks");
}

// The account cache's copy of the cloud account record: what opens the
// cached space with the cloud key while the service cannot be reached. It is
// sealed under the password like the record itself.
constexpr std::string_view kCachedAccountKey = "account";

// S3 objects of cloud disks stay locked against deletion this long.
constexpr std::uint32_t kCloudObjectLockDays = 30;

// A rotated refresh token goes into the disk's catalog entry on a task of the
// state: the store calls this on its own thread, maybe while the command that
// opened the disk holds the sign-in lock, and the catalog is edited only
// under that lock. The space is held weakly (its factory holds this), and
// only from the rotation on.
ProviderSettings rotation_to_catalog(ShellState& state, std::weak_ptr<Core> space) {
  ProviderSettings providers;
  providers.token_rotated = [&state, space](const DiskId& disk, const std::string& old_token,
                                            const std::string& new_token) {
    std::shared_ptr<Core> core = space.lock();
    if (!core) return;
    state.tasks.spawn([&state, core, disk, old_token, new_token] {
      std::lock_guard lock(state.session_mutex);
      if (auto stored = store_rotated_token(*core, disk, old_token, new_token); !stored)
        shell::debug_log(fill("token_ruotato disco={} err={}", {hex_id16(disk), stored.error().display()}),
                         state.shell_env);
    });
  };
  return providers;
}

void set_cache_folders(Core& core, const std::filesystem::path& dir) {
  core.set_l2_cache(dir / "chunks", kCloudL2Capacity);
  core.set_pending_root(dir / "pending");
}

}  // namespace

Result<CloudConnection, std::string> open_cloud_space_offline(ShellState& state,
                                                                     std::shared_ptr<const SecretBytes> user_key,
                                                                     const std::string& email, ObjectStorePtr chunks,
                                                                     const std::string* password) {
  if (!has_cached_catalog(state.product_dir, email)) return fail(kOfflineNoCacheText);
  auto l1 = open_cloud_l1_store(state.product_dir, email);
  if (!l1) return std::unexpected(l1.error());
  // A device that kept its own key beside the account's: the cached space is
  // sealed under the account's key, which the cached record gives back.
  if (password) {
    if (auto key = unlock_user_key(**l1, *password, state.account_options))
      user_key = std::make_shared<const SecretBytes>(std::move(*key));
  }
  auto core = std::make_shared<Core>(std::move(user_key), OfflineBlobStore::create(), chunks);
  core->set_meta_cache(*l1);
  // Without the service, disks on its storage get the store that is always offline.
  core->set_backend_factory(new_backend_factory(std::move(chunks), std::nullopt, nullptr));
  set_cache_folders(*core, account_cache_dir(state.product_dir, email));
  core->set_offline_mode(true);
  return CloudConnection{email, std::move(core), nullptr, false};
}

Result<EstablishOutcome, std::string> establish_cloud(ShellState& state, const EstablishInputs& in,
                                                            const std::string& base_url, const std::string& email,
                                                            const std::string& password, SignInDeadline* deadline) {
  if (!in.user_key) return fail(kSignInLocalFirstText);
  const Stopwatch clock{state};
  auto abandoned = [&] { return deadline && deadline->abandoned(); };
  const std::function<bool()> abandoned_fn = abandoned;
  // A write on this machine: once `login` gave up, nothing is written.
  auto local_step = [&](const std::function<void()>& write) {
    if (!deadline) {
      write();
      return true;
    }
    return deadline->unless_abandoned(write);
  };
  constexpr std::string_view kAbandoned = "tempo scaduto";

  // A. Sign-in, or registration of an e-mail the service does not know.
  std::optional<cloud::CpSession> session;
  const auto secret = read_device_secret(state.product_dir, email, *in.user_key);
  auto login = cloud::cp_login(base_url, email, password, secret, state.cp_options);
  if (login) {
    if (login->session) {
      session.emplace(std::move(*login->session));
    } else {
      auto done = complete_mfa_login(state, std::move(*login->mfa), email, *in.user_key, deadline);
      if (!done) return std::unexpected(done.error());
      session.emplace(std::move(*done));
    }
  } else if (login.error().kind() != StorageErrorKind::Offline) {
    if (abandoned()) return fail(kAbandoned);
    // A password change left half done: the service may still be on the
    // journal's other password. Signed in with that one, the service is set
    // to the password given.
    if (auto other = journal_other_password(*in.local_meta, *in.user_key, password)) {
      auto via = cloud::cp_login(base_url, email, *other, secret, state.cp_options);
      std::optional<cloud::CpSession> found;
      if (via && via->session) {
        found.emplace(std::move(*via->session));
      } else if (via && via->mfa) {
        auto done = complete_mfa_login(state, std::move(*via->mfa), email, *in.user_key, deadline);
        if (done) found.emplace(std::move(*done));
      }
      if (found && !abandoned() && found->change_password(email, password)) session.emplace(std::move(*found));
      platform::webview::wipe(*other);
    }
  }
  if (!session && !login && login.error().kind() != StorageErrorKind::Offline) {
    auto reg = cloud::cp_register(base_url, email, password, state.cp_options);
    if (reg) {
      auto again = cloud::cp_login(base_url, email, password, std::nullopt, state.cp_options);
      if (!again) return fail(again.error().display());
      if (!again->session)
        return fail("Il control-plane ha richiesto un secondo fattore su un account appena creato.");
      session.emplace(std::move(*again->session));
    } else if (reg.error().kind() == StorageErrorKind::AlreadyExists) {
      return fail(kWrongCloudPasswordText);
    } else if (reg.error().kind() != StorageErrorKind::Offline) {
      return fail("Connessione all'account non riuscita: " + reg.error().display());
    }
  }
  shell::timing_log(fill("establish.cp_login ms={} (login/register control-plane, online={})",
                         {std::to_string(clock.ms()), flag_text(session.has_value())}),
                    state.shell_env);
  if (abandoned()) return fail(kAbandoned);

  // B. No answer from the service: the space as the cache holds it.
  if (!session) {
    auto offline = open_cloud_space_offline(state, in.user_key, email, in.local_chunks, &password);
    if (!offline) return std::unexpected(offline.error());
    upkeep_of_connection(state, *offline, abandoned_fn);
    if (abandoned()) return fail(kAbandoned);
    shell::timing_log(fill("establish.total ms={} (reaper cloud + prune inclusi)", {std::to_string(clock.ms())}),
                      state.shell_env);
    return EstablishOutcome{std::move(*offline), nullptr};
  }

  // C. The account key: deposited, adopted, or kept apart.
  auto shared = std::make_shared<cloud::CpSession>(std::move(*session));
  auto exists = account_exists(*shared, state.account_options);
  if (!exists) return fail("Lettura dell'identità cloud non riuscita: " + exists.error().display());
  std::optional<SecretBytes> cloud_key;
  std::shared_ptr<const SecretBytes> joined;
  // The bytes of the cloud account record, for the account cache.
  std::optional<Bytes> cloud_record;
  if (!*exists) {
    if (abandoned()) return fail(kAbandoned);
    auto copied = copy_account_record(*shared, *in.local_meta, false, state.account_options);
    if (!copied) return fail("Deposito dell'identità sul cloud non riuscito: " + copied.error().display());
    // Another device of the account may have deposited its record since the
    // look (the copy then keeps that one): the cloud key is the key of the
    // record the cloud holds, read back.
    auto held = read_account_bytes(*shared, state.account_options);
    if (!held) return fail("Lettura dell'identità cloud non riuscita: " + held.error().display());
    auto ours = read_account_bytes(*in.local_meta, state.account_options);
    if (ours && *ours == *held) {
      cloud_key.emplace(in.user_key->clone());
      cloud_record.emplace(std::move(*held));
    }
  }
  if (!cloud_key) {
    auto key = unlock_user_key(*shared, password, state.account_options);
    // After a password change left half done the journal has the cloud
    // record under this password.
    if (!key && repair_cloud_record(*in.local_meta, *shared, password, state.account_options))
      key = unlock_user_key(*shared, password, state.account_options);
    if (!key) return fail("Password del cloud non corretta (identità non sbloccata).");
    cloud_key.emplace(std::move(*key));
    if (auto bytes = read_account_bytes(*shared, state.account_options)) cloud_record.emplace(std::move(*bytes));
    if (!(*cloud_key == *in.user_key)) {
      // The device takes the cloud account's key only when its own key
      // protects nothing: no local space, or a catalog read whole without a
      // single entry (disks in the disk trash count).
      bool may_join = !in.local.has_value();
      if (in.local) {
        auto catalog = load_catalog(*in.local);
        if (!catalog) return fail(catalog.error().display());
        may_join = catalog->disks.empty();
      }
      if (may_join && cloud_record) {
        // The local catalog, which holds no entry, is the one local record
        // sealed under the key about to be dropped: it goes first (a missing
        // catalog reads as an empty one under any key), then the record is
        // replaced, so a failure between the two leaves a space that opens.
        auto key = std::make_shared<const SecretBytes>(cloud_key->clone());
        auto join = [&](Session* session) {
          if (in.local) {
            // Read again: nothing can add a disk during this step.
            auto catalog = load_catalog(*in.local);
            if (!catalog || !catalog->disks.empty()) return;
            auto gone = in.local_meta->remove(kCatalogKey);
            if (!gone && gone.error().kind() != StorageErrorKind::NotFound) return;
          }
          if (!in.local_meta->put(kAccountKey, *cloud_record)) return;
          (void)in.local_meta->put(kAccountBackupKey, *cloud_record);
          joined = key;
          if (deadline) deadline->joined(key);
          if (session) apply_establish(*session, EstablishOutcome{{}, key, true});
        };
        if (in.under_session_lock)
          in.under_session_lock(join);
        else if (!local_step([&] { join(nullptr); }))
          return fail(kAbandoned);
      }
    }
  }
  shell::timing_log(
      fill("establish.identity ms={} (account_exists + core_login cloud Argon2id + escrow)", {std::to_string(clock.ms())}),
      state.shell_env);

  // D. Upkeep of the account; failures change nothing.
  if (abandoned()) return fail(kAbandoned);
  (void)ensure_identity(*shared, *cloud_key);
  if (auto verified = shared->email_verification_status(); verified && !*verified)
    (void)shared->request_email_verification(email);

  // E. The cloud data space.
  auto core = std::make_shared<Core>(Core::from_user_key(std::move(*cloud_key), shared, in.local_chunks));
  core->set_backend_factory(
      new_backend_factory(in.local_chunks, kCloudObjectLockDays, shared, rotation_to_catalog(state, core)));
  auto l1 = open_cloud_l1_store(state.product_dir, email);
  if (!l1) return std::unexpected(l1.error());
  core->set_meta_cache(*l1);
  set_cache_folders(*core, account_cache_dir(state.product_dir, email));
  if (cloud_record && !local_step([&] { (void)(*l1)->put(kCachedAccountKey, *cloud_record); }))
    return fail(kAbandoned);
  if (abandoned()) return fail(kAbandoned);
  if (auto catalog = load_catalog(*core); !catalog && catalog.error().display().find("commitment") != std::string::npos)
    return fail(
        "I dati cloud di questa email sono cifrati con un'altra chiave (password diversa o cloud con dati di un "
        "account precedente). Verifica email/password, oppure resetta il cloud.");
  shell::timing_log(fill("establish.catalog ms={} (load_catalog cloud)", {std::to_string(clock.ms())}), state.shell_env);

  EstablishOutcome out{CloudConnection{email, std::move(core), std::move(shared), true}, std::move(joined)};
  upkeep_of_connection(state, out.connection, abandoned_fn);
  if (abandoned()) return fail(kAbandoned);
  shell::timing_log(fill("establish.total ms={} (reaper cloud + prune inclusi)", {std::to_string(clock.ms())}),
                    state.shell_env);
  return out;
}

void apply_establish(Session& session, EstablishOutcome outcome) {
  if (outcome.joined_key && session.user_key != outcome.joined_key) {
    session.user_key = outcome.joined_key;
    session.local.emplace(open_local_space(session.user_key, session.meta, session.chunks));
  }
  if (!outcome.key_only) session.cloud = std::move(outcome.connection);
}

Result<void, std::string> establish_cloud_session(ShellState& state, const std::string& base_url,
                                                         const std::string& email, const std::string& password) {
  auto out = establish_cloud(state, establish_inputs(state.session), base_url, email, password);
  if (!out) return std::unexpected(out.error());
  apply_establish(state.session, std::move(*out));
  return {};
}

}  // namespace velmora::commands
