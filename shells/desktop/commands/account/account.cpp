#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/disks/cloud_disks.hpp"

#include <map>
#include <span>
#include <vector>

#include "core/catalog/upkeep.hpp"
#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "crypto/seal.hpp"
#include "platform/webview/json_guard.hpp"
#include "shells/desktop/commands/account/cloud_commands.hpp"
#include "shells/desktop/commands/disks/disks.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/shell_log.hpp"
#include "types/result.hpp"

namespace velmora::commands {

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A record held in memory while it is checked or prepared.
class MemoryRecords final : public BlobStore {
 public:
  MemoryRecords() = default;
  explicit MemoryRecords(const Bytes& record) { items_[std::string(kAccountKey)] = record; }
  StorageResult<Bytes> get(std::string_view k) override {
    auto it = items_.find(std::string(k));
    if (it == items_.end()) return std::unexpected(StorageError::not_found());
    return it->second;
  }
  StorageResult<void> put(std::string_view k, ByteView b) override {
    items_[std::string(k)] = Bytes(b.begin(), b.end());
    return {};
  }
  StorageResult<void> remove(std::string_view k) override {
    items_.erase(std::string(k));
    return {};
  }
  StorageResult<void> remove_prefix(std::string_view) override { return {}; }

 private:
  std::map<std::string, Bytes> items_;
};

constexpr std::string_view kJournalSealContext = "velmora-password-change-v1";

struct Journal {
  Bytes local_old, local_new, cloud_old, cloud_new;
  SealedBlob passwords;
};

std::optional<Journal> read_journal(BlobStore& local) {
  auto raw = local.get(kPasswordChangeKey);
  if (!raw) return std::nullopt;
  auto j = nlohmann::json::parse(raw->begin(), raw->end(), nullptr, false);
  if (!j.is_object() || j.value("v", 0) != 1) return std::nullopt;
  Journal out;
  auto hex = [&](const char* name, Bytes& into) {
    return j.contains(name) && j[name].is_string() && from_hex(j[name].get<std::string>(), into);
  };
  Bytes nonce, commitment;
  if (!hex("local_old", out.local_old) || !hex("local_new", out.local_new) || !hex("cloud_old", out.cloud_old) ||
      !hex("cloud_new", out.cloud_new) || !hex("nonce", nonce) || !hex("commitment", commitment) ||
      !hex("passwords", out.passwords.ciphertext) || nonce.size() != Nonce::size ||
      commitment.size() != Commitment::size)
    return std::nullopt;
  out.passwords.nonce = Nonce::from(nonce);
  out.passwords.commitment = Commitment::from(commitment);
  return out;
}

StorageResult<void> write_journal(BlobStore& local, const Journal& j) {
  const nlohmann::json doc = {{"v", 1},
                              {"local_old", to_hex(j.local_old)},
                              {"local_new", to_hex(j.local_new)},
                              {"cloud_old", to_hex(j.cloud_old)},
                              {"cloud_new", to_hex(j.cloud_new)},
                              {"nonce", to_hex(j.passwords.nonce.view())},
                              {"commitment", to_hex(j.passwords.commitment.view())},
                              {"passwords", to_hex(j.passwords.ciphertext)}};
  const std::string text = doc.dump();
  return local.put(kPasswordChangeKey, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SealedBlob seal_passwords(const SecretBytes& user_key, const std::string& old_pw, const std::string& new_pw) {
  const SymKey k = subkey(user_key.expose(), ByteView(reinterpret_cast<const std::uint8_t*>(kJournalSealContext.data()),
                                                      kJournalSealContext.size()));
  // The passwords in the clear only for the sealing: their copies are wiped
  // on whatever thread this runs.
  nlohmann::json pair = nlohmann::json::array({old_pw, new_pw});
  std::string text = pair.dump();
  platform::webview::wipe_json(pair);
  Nonce nonce;
  fill_random(std::span<std::uint8_t>(nonce.data(), Nonce::size));
  auto blob = seal(k.view(), nonce, {}, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  platform::webview::wipe(text);
  return blob;
}

std::optional<std::pair<std::string, std::string>> open_passwords(const SecretBytes& user_key, const SealedBlob& blob) {
  const SymKey k = subkey(user_key.expose(), ByteView(reinterpret_cast<const std::uint8_t*>(kJournalSealContext.data()),
                                                      kJournalSealContext.size()));
  auto plain = open_sealed(k.view(), blob, {});
  if (!plain) return std::nullopt;
  auto j = nlohmann::json::parse(plain->begin(), plain->end(), nullptr, false);
  ::explicit_bzero(plain->data(), plain->size());
  std::optional<std::pair<std::string, std::string>> out;
  if (j.is_array() && j.size() == 2 && j[0].is_string() && j[1].is_string())
    out.emplace(j[0].get<std::string>(), j[1].get<std::string>());
  if (!j.is_discarded()) platform::webview::wipe_json(j);
  return out;
}

// The first of the records that opens with the password, put in place.
bool install_opening(BlobStore& target, const std::vector<const Bytes*>& records, const std::string& password,
                     const AccountOptions& opts) {
  for (const Bytes* record : records) {
    MemoryRecords candidate(*record);
    if (!unlock_user_key(candidate, password, opts)) continue;
    return copy_account_record(target, candidate, true, opts).has_value();
  }
  return false;
}

}  // namespace

bool password_journal_pending(BlobStore& local) { return read_journal(local).has_value(); }

void close_password_journal(BlobStore& local) { (void)local.remove(kPasswordChangeKey); }

void repair_local_record(BlobStore& local, const std::string& password, const AccountOptions& opts) {
  auto j = read_journal(local);
  if (!j || unlock_user_key(local, password, opts)) return;
  (void)install_opening(local, {&j->local_new, &j->local_old}, password, opts);
}

std::optional<std::string> journal_other_password(BlobStore& local, const SecretBytes& user_key,
                                                  const std::string& password) {
  auto j = read_journal(local);
  if (!j) return std::nullopt;
  auto pws = open_passwords(user_key, j->passwords);
  if (!pws) return std::nullopt;
  std::optional<std::string> other;
  if (password == pws->first) other = pws->second;
  else if (password == pws->second) other = pws->first;
  platform::webview::wipe(pws->first);
  platform::webview::wipe(pws->second);
  return other;
}

bool repair_cloud_record(BlobStore& local, BlobStore& cloud, const std::string& password, const AccountOptions& opts) {
  auto j = read_journal(local);
  if (!j) return false;
  return install_opening(cloud, {&j->cloud_new, &j->cloud_old}, password, opts);
}

CmdResult has_account(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  auto exists = account_exists(*state.session.meta, state.account_options);
  if (!exists) return fail(exists.error().display());
  return Json(*exists);
}

CmdResult create_account_cmd(ShellState& state, const std::string& password) {
  if (password.empty()) return fail("La password non può essere vuota.");
  // The rule of a password change holds at creation too.
  if (password.size() < 8) return fail("La password deve avere almeno 8 caratteri.");
  std::lock_guard lock(state.session_mutex);
  Session& s = state.session;
  auto key = create_account(*s.meta, password, state.account_options);
  if (!key) return fail(key.error().display());
  s.user_key = std::make_shared<const SecretBytes>(std::move(*key));
  s.local.emplace(open_local_space(s.user_key, s.meta, s.chunks));
  return Json(nullptr);
}

CmdResult login(ShellState& state, const std::string& password) {
  const auto start = state.steady_now();
  auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(state.steady_now() - start).count();
  };
  bool cloud_timed_out = false;
  {
    std::lock_guard lock(state.session_mutex);
    Session& s = state.session;
    // A password change left half done: the local record is brought to the
    // password given first, the cloud step then does the same for the rest.
    const bool journal = password_journal_pending(*s.meta);
    if (journal) repair_local_record(*s.meta, password, state.account_options);
    auto key = unlock_user_key(*s.meta, password, state.account_options);
    if (!key) {
      std::string text = key.error().display();
      if (text.find("formato dei dati") != std::string::npos) text = kInstallationFormatText;
      return fail(text);
    }
    s.user_key = std::make_shared<const SecretBytes>(std::move(*key));
    s.local.emplace(open_local_space(s.user_key, s.meta, s.chunks));
    shell::timing_log(fill("login.local ms={} (core_login locale, Argon2id)", {std::to_string(ms())}), state.shell_env);
    // Disks past the disk trash's retention go for good; a failure here
    // never stops the sign-in.
    (void)purge_expired_disks(*s.local, state.now_secs(), kDiskTrashRetentionSecs);
    cloud_timed_out = login_cloud_step(state, password);
    // The service took this password and the cloud record opened with it:
    // all three are on one password again.
    if (journal && s.cloud && s.cloud->online) close_password_journal(*s.meta);
  }
  // After a cloud step that ran out of time the service is not answering:
  // uploads wait for the next connection.
  if (!cloud_timed_out && state.resume_pending_sync) state.resume_pending_sync(state);
  shell::timing_log(fill("login.total ms={}", {std::to_string(ms())}), state.shell_env);
  resume_reclaim_tasks(state);
  return Json(take_core_notice_flag());
}

CmdResult logout(ShellState& state) {
  if (copies_in_progress(state) > 0) return fail(kCopyRunningLockText);
  auto closed = close_session(state);
  if (!closed) return fail(closed.error());
  return Json(nullptr);
}

Result<void, std::string> close_session(ShellState& state) {
  {
    std::lock_guard lock(state.session_mutex);
    state.session.local.reset();
    state.session.user_key.reset();
    state.session.cloud.reset();
  }
  std::map<DiskKey, OpenDiskPtr> taken;
  {
    std::lock_guard lock(state.disks_mutex);
    taken.swap(state.open_disks);
  }
  Result<void, std::string> dropped;
  if (!taken.empty()) dropped = run_blocking([&taken] { taken.clear(); });
  // The work the signed-out session started ends with it, joined for a
  // bounded time (what runs on stays owned, joined at quit).
  (void)state.tasks.join_until(std::chrono::steady_clock::now() + kSignOutJoinLimit);
  return dropped;
}

namespace {

// Linked: a cloud connection, or failing that the settings' link.
bool linked_to_cloud(ShellState& state) {
  return state.session.cloud || shell::load_config(state.config_file, state.shell_env).cloud.has_value();
}

}  // namespace

CmdResult change_password(ShellState& state, const std::string& current, const std::string& new_password) {
  if (new_password.size() < 8) return fail(kShortPasswordText);
  std::lock_guard lock(state.session_mutex);
  Session& s = state.session;
  if (!s.local) return fail(kNotSignedIn);
  const std::shared_ptr<cloud::CpSession> cp = s.cloud ? s.cloud->session : nullptr;
  if (!cp && linked_to_cloud(state)) return fail(kConnectToChangePasswordText);
  auto user_key = unlock_user_key(*s.meta, current, state.account_options);
  if (!user_key) return fail("Password attuale non corretta.");
  if (!cp) {
    if (auto changed = change_account_password(*s.meta, current, new_password, state.account_options); !changed)
      return fail(changed.error().display());
    return Json(nullptr);
  }
  const AccountOptions& opts = state.account_options;
  // Every record of the change is made before anything is written, and
  // kept in the journal with the records as they are.
  auto local_old = read_account_bytes(*s.meta, opts);
  if (!local_old) return fail(local_old.error().display());
  auto local_record = load_account(*s.meta, opts);
  if (!local_record) return fail(local_record.error().display());
  auto rewrapped = wrap_account_password(*user_key, new_password, local_record->recovery, opts.kdf);
  if (!rewrapped) return fail(rewrapped.error().display());
  MemoryRecords local_new;
  if (auto saved = save_account(local_new, *rewrapped, opts); !saved) return fail(saved.error().display());
  auto cloud_old = read_account_bytes(*cp, opts);
  if (!cloud_old) return fail("Aggiornamento identità cloud non riuscito: " + cloud_old.error().display());
  // A cloud record that is a copy of the local one (deposited, joined) holds
  // the same key under the same wraps: the new local record serves both, and
  // the change saves the two key derivations of a second re-wrap.
  MemoryRecords cloud_new(*cloud_old);
  if (*cloud_old == *local_old) {
    cloud_new = MemoryRecords(*local_new.get(kAccountKey));
  } else if (auto changed = change_account_password(cloud_new, current, new_password, opts); !changed) {
    return fail("Aggiornamento identità cloud non riuscito: " + changed.error().display());
  }
  Journal journal{*local_old, *local_new.get(kAccountKey), *cloud_old, *cloud_new.get(kAccountKey),
                  seal_passwords(*user_key, current, new_password)};
  if (auto written = write_journal(*s.meta, journal); !written) return fail(written.error().display());
  MemoryRecords cloud_back(*cloud_old);
  auto cloud_record_back = [&] { return copy_account_record(*cp, cloud_back, true, opts).has_value(); };

  // The cloud record goes first: while the service still takes the current
  // password, the record it guards must never be under a password the
  // service refuses. Each failure undoes the steps before it; the journal
  // goes only when everything is back on one password.
  if (auto put = copy_account_record(*cp, cloud_new, true, opts); !put) {
    if (cloud_record_back()) close_password_journal(*s.meta);
    return fail("Aggiornamento identità cloud non riuscito: " + put.error().display());
  }
  if (auto changed = cp->change_password(s.cloud->email, new_password); !changed) {
    if (cloud_record_back()) close_password_journal(*s.meta);
    return fail("Cambio password cloud non riuscito: " + changed.error().display());
  }
  if (auto put = copy_account_record(*s.meta, local_new, true, opts); !put) {
    if (cp->change_password(s.cloud->email, current) && cloud_record_back()) close_password_journal(*s.meta);
    return fail(put.error().display());
  }
  close_password_journal(*s.meta);
  return Json(nullptr);
}

CmdResult generate_recovery(ShellState& state, const std::string& current) {
  std::lock_guard lock(state.session_mutex);
  Session& s = state.session;
  if (!s.local) return fail(kNotSignedIn);
  auto key = generate_recovery_key(*s.meta, current, state.account_options);
  if (!key) return fail(key.error().display());
  if (s.cloud && s.cloud->session) {
    // The local record replaces the cloud one only when both hold the same
    // key; else the cloud record gets a wrap of its own key under the same
    // recovery key, and keeps its access to the cloud space.
    if (s.user_key && s.cloud->core->user_key_ref() == *s.user_key)
      (void)copy_account_record(*s.cloud->session, *s.meta, true, state.account_options);
    else
      (void)add_recovery_wrap(*s.cloud->session, current, *key, state.account_options);
  }
  return Json(*key);
}

CmdResult has_recovery(ShellState& state) {
  std::lock_guard lock(state.session_mutex);
  auto has = account_has_recovery(*state.session.meta, state.account_options);
  if (!has) return fail(has.error().display());
  return Json(*has);
}

CmdResult recover(ShellState& state, const std::string& recovery_key, const std::string& new_password) {
  if (new_password.size() < 8) return fail(kShortPasswordText);
  std::lock_guard lock(state.session_mutex);
  auto done = recover_account(*state.session.meta, recovery_key, new_password, state.account_options);
  if (!done) return fail(done.error().display());
  return Json(nullptr);
}

}  // namespace velmora::commands
