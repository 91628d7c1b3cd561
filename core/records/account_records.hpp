#pragma once

// The data space's own records: the account (user key wrapped under the
// password and optionally a recovery key), the identity key pair and the disk
// catalog with each disk's storage configuration. Plain values with their
// field-order encoding; reading, sealing and changing them is the core's job.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "crypto/kdf.hpp"
#include "crypto/seal.hpp"
#include "storage/erasure.hpp"
#include "types/codec.hpp"
#include "types/ids.hpp"

namespace velmora {

// How the user key is wrapped in the account record; one way only.
enum class ModoAvvolgimento : std::uint32_t { Password = 0 };

// Whether a disk keeps local caches (chunk cache, offline pins, pending state).
enum class DiskMode : std::uint32_t { Cached = 0, Ephemeral = 1 };

// Variant counts of the record encoding.
template <>
struct CodecEnum<ModoAvvolgimento> {
  static constexpr std::uint32_t count = 1;
};
template <>
struct CodecEnum<DiskMode> {
  static constexpr std::uint32_t count = 2;
};

struct AccountRecord {
  ModoAvvolgimento modo = ModoAvvolgimento::Password;
  Salt salt;
  KdfParams kdf;
  // The user key wrapped under the key derived from the password, salt and kdf.
  SealedBlob wrapped_uk;
  // The user key wrapped under the recovery key's key-encryption key; absent
  // until a recovery key is generated.
  std::optional<SealedBlob> recovery;

  friend bool operator==(const AccountRecord&, const AccountRecord&) = default;
};

template <class IO>
void codec(IO& io, AccountRecord& v) {
  io(v.modo, v.salt, v.kdf, v.wrapped_uk, v.recovery);
}

struct IdentityRecord {
  // X25519 public key of the space.
  std::array<std::uint8_t, 32> sealing_public{};
  // The X25519 secret key, sealed with the identity key.
  SealedBlob sealing_secret;

  friend bool operator==(const IdentityRecord&, const IdentityRecord&) = default;
};

template <class IO>
void codec(IO& io, IdentityRecord& v) {
  io(v.sealing_public, v.sealing_secret);
}

// One chunk store of a disk and what is needed to build it. The variant order
// is the stored variant index. The credentials live only inside the sealed
// catalog: these types deliberately have no stream output or text form, so
// that no log line or error message can carry a secret key, password or
// refresh token.
struct BackendConfig {
  // The local data space's store.
  struct Local {
    friend bool operator==(const Local&, const Local&) = default;
  };
  // An S3-compatible bucket; `access` is the access key id, `secret` the
  // secret access key.
  struct S3 {
    std::string endpoint;
    std::string region;
    std::string bucket;
    std::string access;
    std::string secret;
    friend bool operator==(const S3&, const S3&) = default;
  };
  // The vendor's cloud chunk store of the signed-in account.
  struct Velmora {
    friend bool operator==(const Velmora&, const Velmora&) = default;
  };
  struct WebDav {
    std::string base_url;
    std::string username;
    std::string password;
    friend bool operator==(const WebDav&, const WebDav&) = default;
  };
  // The OAuth providers carry the refresh token of the linked account and the
  // name the store was created with ("dropbox:", "gdrive:" or "onedrive:" and
  // 16 hex digits of the first token's SHA-256). Fragments record the store's
  // name, so it is kept when a new token is linked; a record without one
  // derives it from its token.
  struct Dropbox {
    std::string refresh_token;
    std::optional<std::string> store_name = std::nullopt;
    friend bool operator==(const Dropbox&, const Dropbox&) = default;
  };
  struct Gdrive {
    std::string refresh_token;
    std::optional<std::string> store_name = std::nullopt;
    friend bool operator==(const Gdrive&, const Gdrive&) = default;
  };
  struct OneDrive {
    std::string refresh_token;
    std::optional<std::string> store_name = std::nullopt;
    friend bool operator==(const OneDrive&, const OneDrive&) = default;
  };

  using Variant = std::variant<Local, S3, Velmora, WebDav, Dropbox, Gdrive, OneDrive>;
  Variant value;

  BackendConfig() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, BackendConfig> &&
           std::is_constructible_v<Variant, T&&>) BackendConfig(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit from a variant

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  std::uint32_t index() const { return static_cast<std::uint32_t>(value.index()); }

  // Storage the user brings: every variant but Local and Velmora.
  bool is_brought() const;
  // The refresh token of a Dropbox, Google Drive or OneDrive backend; null for
  // the other variants.
  const std::string* refresh_token() const;
  std::string* refresh_token();
  // The name of an OAuth backend's store: the kept one, else the one its
  // refresh token gives; nothing for the other variants.
  std::optional<std::string> oauth_store_name() const;
  // Keeps the store's current name in the record (before a new token replaces
  // the one it derives from). Nothing for the other variants.
  void keep_oauth_store_name();

  friend bool operator==(const BackendConfig&, const BackendConfig&) = default;
};

template <class IO>
void codec(IO&, BackendConfig::Local&) {}
template <class IO>
void codec(IO& io, BackendConfig::S3& v) {
  io(v.endpoint, v.region, v.bucket, v.access, v.secret);
}
template <class IO>
void codec(IO&, BackendConfig::Velmora&) {}
template <class IO>
void codec(IO& io, BackendConfig::WebDav& v) {
  io(v.base_url, v.username, v.password);
}
// Catalogs written before the OAuth backends kept their store's name have the
// same layout without that last field; this decoder reads them (the name is
// then derived from the token). The encoding has no framing, so nothing in the
// bytes tells the two layouts apart: the catalog tries the current one first.
class DecoderWithoutStoreName : public Decoder {
 public:
  static constexpr bool without_store_name = true;
  using Decoder::Decoder;
  template <class... T>
  void operator()(T&... values) {
    ((ok() ? codec(*this, values) : void()), ...);
  }
};

template <class IO>
void codec_oauth_backend(IO& io, std::string& refresh_token,
                         std::optional<std::string>& store_name) {
  if constexpr (requires { IO::without_store_name; }) {
    io(refresh_token);
  } else {
    io(refresh_token, store_name);
  }
}
template <class IO>
void codec(IO& io, BackendConfig::Dropbox& v) {
  codec_oauth_backend(io, v.refresh_token, v.store_name);
}
template <class IO>
void codec(IO& io, BackendConfig::Gdrive& v) {
  codec_oauth_backend(io, v.refresh_token, v.store_name);
}
template <class IO>
void codec(IO& io, BackendConfig::OneDrive& v) {
  codec_oauth_backend(io, v.refresh_token, v.store_name);
}
template <class IO>
void codec(IO& io, BackendConfig& v) {
  io(v.value);
}

// One disk of the space's catalog. Its state follows from the two timestamps:
// active (neither), in the disk trash (deleted_at only), being reclaimed
// (reclaiming, whatever deleted_at holds).
struct DiskEntry {
  DiskId id;
  std::string name;
  // The disk's own chunk stores in the router's order; empty for a disk on the
  // space's default store.
  std::vector<BackendConfig> backends;
  EcParams ec;
  // Automatic-snapshot interval; absent = the global setting.
  std::optional<std::uint64_t> snapshot_interval_secs;
  DiskMode mode = DiskMode::Cached;
  std::optional<std::uint64_t> deleted_at;
  std::optional<std::string> description;
  std::optional<std::uint64_t> reclaiming;

  bool is_active() const { return !deleted_at && !reclaiming; }
  bool is_reclaiming() const { return reclaiming.has_value(); }
  // At least one backend is storage the user brings.
  bool is_byo() const;

  friend bool operator==(const DiskEntry&, const DiskEntry&) = default;
};

template <class IO>
void codec(IO& io, DiskEntry& v) {
  io(v.id, v.name, v.backends, v.ec, v.snapshot_interval_secs, v.mode, v.deleted_at, v.description,
     v.reclaiming);
}

struct DiskCatalog {
  // Active, trashed and reclaiming disks, in the order the catalog keeps.
  std::vector<DiskEntry> disks;

  friend bool operator==(const DiskCatalog&, const DiskCatalog&) = default;
};

// The catalog is always a whole record: decoding it reads the rest of the
// input. A catalog that the current layout cannot read whole is read in the
// layout without the OAuth store names when that one reads it exactly.
template <class IO>
void codec(IO& io, DiskCatalog& v) {
  if constexpr (std::is_same_v<IO, Decoder>) {
    if (!io.ok()) return;
    const std::size_t n = io.remaining();
    const ByteView rest(io.take(n), n);
    Decoder current(rest);
    DiskCatalog read;
    current(read.disks);
    if (current.ok() && current.remaining() == 0) {
      v = std::move(read);
      return;
    }
    DecoderWithoutStoreName older(rest);
    DiskCatalog old_read;
    older(old_read.disks);
    if (older.ok() && older.remaining() == 0) {
      v = std::move(old_read);
      return;
    }
    if (current.ok()) {
      v = std::move(read);  // trailing bytes, as any record may have
    } else {
      io.fail(current.error().text);
    }
  } else {
    io(v.disks);
  }
}

}  // namespace velmora
