#pragma once

// The JSON records of the vendor's service. Writing puts every field in
// declaration order, null for an absent optional value. Reading is strict:
// one JSON object, unknown keys skipped, a key given twice refused, a missing
// or null required key refused, a missing defaulted key defaulted (null is
// refused), a value of the wrong type or range refused (a fraction or an
// exponent is not an integer); bytes travel as arrays of numbers 0..255.
// A failed read gives the reader's description and no record.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/error.hpp"
#include "types/bytes.hpp"
#include "types/result.hpp"

namespace velmora::cloud {

// A JSON value carried unchanged (WebAuthn options, assertions, credentials).
using JsonValue = nlohmann::ordered_json;

template <class T>
using DecodeResult = Result<T, std::string>;

// ---- sign-in, registration, password change ----

struct LoginStartReq {
  std::string email;
  Bytes request;
};
struct LoginStartResp {
  std::string login_id;
  Bytes response;
};
struct LoginFinishReq {
  std::string login_id;
  Bytes finalization;
  std::optional<std::string> segreto_dispositivo;
};
struct LoginFinishResp {
  std::optional<std::string> token;
  std::optional<std::string> mfa_ticket;
};
struct RegisterStartReq {
  std::string email;
  Bytes request;
};
struct RegisterStartResp {
  Bytes response;
};
struct RegisterFinishReq {
  std::string email;
  Bytes upload;
};

// ---- second step, passkeys, devices, policy ----

struct MfaAssertStartReq {
  std::optional<std::string> ticket;
};
struct MfaAssertStartResp {
  std::string ticket;
  JsonValue sfida;
};
struct MfaAssertFinishReq {
  std::string ticket;
  JsonValue asserzione;
  std::string nome_dispositivo;
};
struct MfaAssertFinishResp {
  std::optional<std::string> token;
  std::optional<std::string> segreto_dispositivo;
};
struct PasskeyRegisterStartResp {
  JsonValue sfida;
};
struct PasskeyRegisterFinishReq {
  std::string nome;
  JsonValue credenziale;
};
struct PasskeyInfo {
  std::string id;
  std::string nome;
  std::uint64_t creata = 0;
};

// How long a computer that passed the second step stays trusted. The page
// speaks its index 0..4.
enum class PoliticaFiducia : std::uint8_t { Sempre = 0, Mensile, Settimanale, Giornaliera, Mai };
std::string_view politica_name(PoliticaFiducia p);
std::uint8_t politica_index(PoliticaFiducia p);
// An index past 4 is refused (InvalidInput), never read as the most
// permissive policy.
StorageResult<PoliticaFiducia> politica_from_index(std::uint64_t index);

struct PasskeysResp {
  std::vector<PasskeyInfo> passkey;
  PoliticaFiducia politica = PoliticaFiducia::Sempre;
};
struct DispositivoInfo {
  std::string id;
  std::string nome;
  std::uint64_t creato = 0;
  std::optional<std::uint64_t> scade;
  bool corrente = false;
};
struct DispositiviResp {
  std::vector<DispositivoInfo> dispositivi;
};
struct PoliticaReq {
  PoliticaFiducia politica = PoliticaFiducia::Sempre;
};

// ---- e-mail verification ----

struct VerifyRequestReq {
  std::string email;
};
struct VerifyConfirmReq {
  std::string code;
};
struct VerifyStatusResp {
  bool verified = false;
};

// ---- promotional spaces ----

struct AdRules {
  std::optional<std::uint32_t> max_per_session;
  std::optional<std::uint64_t> min_interval_secs;
  bool dismissible = false;
  std::uint32_t duration_secs = 0;
  std::optional<std::uint32_t> skippable_after_secs;
  std::optional<std::uint32_t> interval_minutes;
  bool on_startup = false;
  friend bool operator==(const AdRules&, const AdRules&) = default;
};

std::uint32_t default_ad_weight();

struct AdCreative {
  std::string id;
  std::string kind;
  std::string headline;
  std::string body;
  std::string cta;
  std::optional<std::string> asset_id;
  std::optional<std::string> target_url;
  std::uint32_t weight = default_ad_weight();
  friend bool operator==(const AdCreative&, const AdCreative&) = default;
};
struct AdSlot {
  std::string slot;
  AdRules rules;
  std::vector<AdCreative> creatives;
};
// The default value is the empty manifest: nothing is shown.
struct AdManifest {
  std::uint16_t schema = 0;
  bool enabled = false;
  std::uint64_t ttl_secs = 0;
  std::vector<AdSlot> slots;
};

// The creative made safe for the page (texts cut to 80/240/32 code points,
// only an "https://" target kept), or nothing when it must not be shown
// (blank headline, weight 0).
std::optional<AdCreative> sanitize_ad_creative(AdCreative creative);

// ---- reports ----

struct AdEventReq {
  std::uint16_t schema = 1;
  std::string creative_id;
  std::string kind;
};
struct FeedbackReport {
  std::uint16_t schema = 1;
  std::string app_version;
  std::uint8_t rating = 0;
  std::uint64_t ts = 0;
  std::string install_id;
  std::string incident_id;
};
struct ErrorReport {
  std::uint16_t schema = 1;
  std::string app_version;
  std::string os;
  std::string arch;
  std::string build;
  std::uint64_t ts = 0;
  std::string install_id;
  std::string incident_id;
  std::string commit;
  std::vector<std::string> lines;
};

// The ring's lines (the newest 50 are kept, oldest first), then, when there
// is a context, "errore: " and its first 500 code points with every
// space-separated piece holding "/" or "\" (and not starting "file#")
// replaced by "<omitted>".
std::vector<std::string> error_report_lines(const std::vector<std::string>& ring,
                                            const std::optional<std::string>& context);

// ---- managed stores ----

struct ListResp {
  std::vector<std::string> keys;
};
struct HistoryResp {
  std::vector<std::uint64_t> versions;
};

// ---- JSON forms ----

// Compact JSON of a written record.
std::string encode(const LoginStartReq&);
std::string encode(const LoginFinishReq&);
std::string encode(const RegisterStartReq&);
std::string encode(const RegisterFinishReq&);
std::string encode(const MfaAssertStartReq&);
std::string encode(const MfaAssertFinishReq&);
std::string encode(const PasskeyRegisterFinishReq&);
std::string encode(const PoliticaReq&);
std::string encode(const VerifyRequestReq&);
std::string encode(const VerifyConfirmReq&);
std::string encode(const AdEventReq&);
std::string encode(const FeedbackReport&);
std::string encode(const ErrorReport&);
std::string encode(const AdRules&);
// AdRules as the object the shell hands to the page.
JsonValue to_json(const AdRules&);

// A read record from an answer body.
template <class R>
DecodeResult<R> decode(std::string_view body);

}  // namespace velmora::cloud
