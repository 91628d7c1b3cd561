/*
 * Turns the service's JSON answers into typed records and requests into JSON text, and tidies ads
 * and error reports. Decoding parses the whole text first, then fills a record through its
 * fields_of overload, which names the keys and asks read_value for each; lists and nested records
 * lead back into read_record. A failure at any depth fails the whole decode, and the first failing
 * key at the outermost level gives the message. Encoding builds an object key by key and ends in
 * dump.
 */
#include "cloud/records.hpp"

#include <limits>
#include <type_traits>
#include <utility>

#include "types/text.hpp"

namespace velmora::cloud {
namespace {

using Json = JsonValue;

// ---- reading ----

// Parses one JSON text; a key given twice in any object fails it.
DecodeResult<Json> parse_strict(std::string_view body) {
  // One key list per open object, innermost last. Thus {"a":{"a":1}} passes while {"a":1,"a":2}
  // fails. This has to happen during parsing, since the finished object holds each key only once.
  std::vector<std::vector<std::string>> seen;
  bool duplicate = false;
  Json::parser_callback_t cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::key: {
        auto& keys = seen.back();
        const auto& k = parsed.get_ref<const std::string&>();
        for (const auto& s : keys) {
          // A repeat is only noted and parsing goes on, so a text that is also malformed further
          // on is reported as malformed, not as having a duplicate key.
          if (s == k) duplicate = true;
        }
        keys.push_back(k);
        break;
      }
      case Json::parse_event_t::object_end:
        seen.pop_back();
        break;
      default:
        break;
    }
    return true;
  };
  // Invalid UTF-8 in a string (or a lone surrogate escape) makes the reader discard the
  // text: a decoding error like any other malformation.
  Json j;
  // Ordinary syntax errors come back as a discarded value; the catch covers exceptions that still
  // leave the parser or the callback and gives them the same message.
  try {
    j = Json::parse(body.begin(), body.end(), cb, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::unexpected(std::string("malformed JSON"));
  }
  if (j.is_discarded()) return std::unexpected(std::string("malformed JSON"));
  if (duplicate) return std::unexpected(std::string("duplicate key"));
  return j;
}

// The readers do not convert between JSON types: the number 5 is not accepted as the string "5",
// nor 1 as true. On a mismatch the target keeps its value.
bool read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

template <class U>
requires(std::is_unsigned_v<U> && !std::is_same_v<U, bool>) bool read_value(const Json& v, U& out) {
  // Only non-negative integers written without fraction or exponent.
  if (!v.is_number_unsigned()) return false;
  const auto n = v.get<std::uint64_t>();
  // A value too large for the target is refused instead of wrapping: for a one-byte target 255
  // passes and 256 fails, where a bare cast would give 0.
  if (n > std::numeric_limits<U>::max()) return false;
  out = static_cast<U>(n);
  return true;
}

// Bytes travel as an array of numbers, so [1, 255] is valid and text in any encoding is not. One
// bad element fails the array, and the target is assigned only after the last element has passed.
bool read_value(const Json& v, Bytes& out) {
  if (!v.is_array()) return false;
  Bytes b;
  b.reserve(v.size());
  for (const auto& e : v) {
    std::uint8_t x = 0;
    if (!read_value(e, x)) return false;
    b.push_back(x);
  }
  out = std::move(b);
  return true;
}

bool read_value(const Json& v, PoliticaFiducia& out) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  // Matches the exact spelling from politica_name, so "mai" does not match "Mai". The upper bound
  // 4 is repeated in politica_from_index; a further policy needs both raised as well as a name.
  for (std::uint8_t i = 0; i <= 4; ++i) {
    auto p = static_cast<PoliticaFiducia>(i);
    if (s == politica_name(p)) {
      out = p;
      return true;
    }
  }
  return false;
}

// Declared ahead because the recursion is mutual: read_value calls this for nested records, and
// this reaches read_value again through Fields.
template <class R>
bool read_record(const Json& v, R& out, std::string& err);

// Strings and unsigned numbers are read directly, other elements as records. An element's own
// message is dropped here, so a bad weight in one creative surfaces at the top of a manifest as
// "invalid value for slots".
template <class R>
bool read_value(const Json& v, std::vector<R>& out) {
  if (!v.is_array()) return false;
  std::vector<R> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    R r{};
    std::string err;
    if constexpr (std::is_same_v<R, std::string> || std::is_unsigned_v<R>) {
      if (!read_value(e, r)) return false;
    } else {
      if (!read_record(e, r, err)) return false;
    }
    items.push_back(std::move(r));
  }
  out = std::move(items);
  return true;
}

// The constraint keeps strings, byte arrays and raw JSON away from this overload, as they are not
// records with a fields_of.
template <class R>
requires std::is_class_v<R> &&(!std::is_same_v<R, std::string>)&&(!std::is_same_v<R, Bytes>)&&(
    !std::is_same_v<R, Json>)bool read_value(const Json& v, R& out) {
  std::string err;
  return read_record(v, out, err);
}

// The members of one object, read by key.
class Fields {
 public:
  explicit Fields(const Json& o) : o_(o) {}

  // Null counts as missing here. After a failure the remaining fields are still read, which is
  // harmless because read_record discards the partly filled record.
  template <class T>
  void required(const char* key, T& out) {
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) return fail("missing key ", key);
    if (!read_value(*it, out)) fail("invalid value for ", key);
  }
  // A JSON value may be null and still be present.
  void required_value(const char* key, Json& out) {
    auto it = o_.find(key);
    if (it == o_.end()) return fail("missing key ", key);
    out = *it;
  }
  // Absent and null both mean unset, but a present value of the wrong type is an error: a token of
  // 5 fails the record instead of passing as no token.
  template <class T>
  void optional(const char* key, std::optional<T>& out) {
    auto it = o_.find(key);
    if (it == o_.end() || it->is_null()) {
      out.reset();
      return;
    }
    T v{};
    if (!read_value(*it, v)) return fail("invalid value for ", key);
    out = std::move(v);
  }
  // Only an absent key gets the default. Null is an error here, unlike in optional: a creative
  // without "weight" gets 1, while "weight": null fails with "invalid value for weight".
  template <class T>
  void defaulted(const char* key, T& out, T dflt) {
    auto it = o_.find(key);
    if (it == o_.end()) {
      out = std::move(dflt);
      return;
    }
    if (it->is_null() || !read_value(*it, out)) fail("invalid value for ", key);
  }

  const std::string& error() const { return error_; }

 private:
  void fail(const char* what, const char* key) {
    // Keeps the first failure only, so the message names the earliest bad key in fields_of order,
    // not in the order of the JSON text.
    if (error_.empty()) error_ = std::string(what) + key;
  }
  // A reference, not a copy: the object must outlive this reader.
  const Json& o_;
  std::string error_;
};

// Each overload lists the keys one record understands. Other keys in the object are ignored, so
// the service can add some without breaking decoding.
void fields_of(Fields& f, LoginStartResp& r) {
  f.required("login_id", r.login_id);
  f.required("response", r.response);
}
// Both keys are optional, so {} decodes successfully with neither set; telling the outcomes apart
// is left to the caller.
void fields_of(Fields& f, LoginFinishResp& r) {
  f.optional("token", r.token);
  f.optional("mfa_ticket", r.mfa_ticket);
}
void fields_of(Fields& f, RegisterStartResp& r) { f.required("response", r.response); }
void fields_of(Fields& f, MfaAssertStartResp& r) {
  f.required("ticket", r.ticket);
  f.required_value("sfida", r.sfida);
}
void fields_of(Fields& f, MfaAssertFinishResp& r) {
  f.optional("token", r.token);
  f.optional("segreto_dispositivo", r.segreto_dispositivo);
}
void fields_of(Fields& f, PasskeyRegisterStartResp& r) { f.required_value("sfida", r.sfida); }
void fields_of(Fields& f, PasskeyInfo& r) {
  f.required("id", r.id);
  f.required("nome", r.nome);
  f.required("creata", r.creata);
}
void fields_of(Fields& f, PasskeysResp& r) {
  f.required("passkey", r.passkey);
  f.required("politica", r.politica);
}
void fields_of(Fields& f, DispositivoInfo& r) {
  f.required("id", r.id);
  f.required("nome", r.nome);
  f.required("creato", r.creato);
  f.optional("scade", r.scade);
  f.defaulted("corrente", r.corrente, false);
}
void fields_of(Fields& f, DispositiviResp& r) { f.required("dispositivi", r.dispositivi); }
void fields_of(Fields& f, VerifyStatusResp& r) { f.required("verified", r.verified); }
void fields_of(Fields& f, AdRules& r) {
  f.optional("max_per_session", r.max_per_session);
  f.optional("min_interval_secs", r.min_interval_secs);
  f.defaulted("dismissible", r.dismissible, false);
  // The default must have exactly the field's type, because T is deduced from both arguments. A
  // plain 0 would deduce int and not compile; the std::string() defaults below exist for the same
  // reason.
  f.defaulted("duration_secs", r.duration_secs, std::uint32_t{0});
  f.optional("skippable_after_secs", r.skippable_after_secs);
  f.optional("interval_minutes", r.interval_minutes);
  f.defaulted("on_startup", r.on_startup, false);
}
void fields_of(Fields& f, AdCreative& r) {
  f.required("id", r.id);
  f.required("kind", r.kind);
  f.required("headline", r.headline);
  f.defaulted("body", r.body, std::string());
  f.defaulted("cta", r.cta, std::string());
  f.optional("asset_id", r.asset_id);
  f.optional("target_url", r.target_url);
  f.defaulted("weight", r.weight, default_ad_weight());
}
void fields_of(Fields& f, AdSlot& r) {
  f.required("slot", r.slot);
  f.required("rules", r.rules);
  f.required("creatives", r.creatives);
}
void fields_of(Fields& f, AdManifest& r) {
  f.required("schema", r.schema);
  f.required("enabled", r.enabled);
  f.required("ttl_secs", r.ttl_secs);
  f.required("slots", r.slots);
}
void fields_of(Fields& f, ListResp& r) { f.required("keys", r.keys); }
void fields_of(Fields& f, HistoryResp& r) { f.required("versions", r.versions); }

template <class R>
bool read_record(const Json& v, R& out, std::string& err) {
  if (!v.is_object()) {
    err = "expected a JSON object";
    return false;
  }
  // The record is filled in a local and moved out only when no field failed, so the caller never
  // sees a half-read one.
  R r{};
  Fields f(v);
  fields_of(f, r);
  if (!f.error().empty()) {
    err = f.error();
    return false;
  }
  out = std::move(r);
  return true;
}

// ---- writing ----

Json bytes_json(const Bytes& b) {
  // Starting from an explicit array makes empty input come out as [], where a default JSON value
  // would be null.
  Json a = Json::array();
  for (auto x : b) a.push_back(x);
  return a;
}

// An unset value is written as null, so the key is still present in the request.
template <class T>
Json opt_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Text the service sent earlier can come back in a request (a creative's id, lines of the
// diagnostics ring that quote an answer, a device name): a byte that is not UTF-8 is sent
// as U+FFFD instead of throwing out of the command that builds the request.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The first n code points of a UTF-8 text.
std::string prefix_code_points(const std::string& s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the cut falls just
    // before a character's first byte. In "perché" with n = 5 the two-byte é starts at index 5 and
    // the result is "perch"; with n = 6 all 7 bytes are kept.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

}  // namespace

template <class R>
DecodeResult<R> decode(std::string_view body) {
  auto j = parse_strict(body);
  if (!j) return std::unexpected(j.error());
  R r{};
  std::string err;
  if (!read_record(*j, r, err)) return std::unexpected(err);
  return r;
}

// The template body is visible only here, so other source files can decode just the records
// instantiated below. A new record needs a line here and a fields_of overload.
template DecodeResult<LoginStartResp> decode<LoginStartResp>(std::string_view);
template DecodeResult<LoginFinishResp> decode<LoginFinishResp>(std::string_view);
template DecodeResult<RegisterStartResp> decode<RegisterStartResp>(std::string_view);
template DecodeResult<MfaAssertStartResp> decode<MfaAssertStartResp>(std::string_view);
template DecodeResult<MfaAssertFinishResp> decode<MfaAssertFinishResp>(std::string_view);
template DecodeResult<PasskeyRegisterStartResp> decode<PasskeyRegisterStartResp>(std::string_view);
template DecodeResult<PasskeyInfo> decode<PasskeyInfo>(std::string_view);
template DecodeResult<PasskeysResp> decode<PasskeysResp>(std::string_view);
template DecodeResult<DispositivoInfo> decode<DispositivoInfo>(std::string_view);
template DecodeResult<DispositiviResp> decode<DispositiviResp>(std::string_view);
template DecodeResult<VerifyStatusResp> decode<VerifyStatusResp>(std::string_view);
template DecodeResult<AdRules> decode<AdRules>(std::string_view);
template DecodeResult<AdCreative> decode<AdCreative>(std::string_view);
template DecodeResult<AdSlot> decode<AdSlot>(std::string_view);
template DecodeResult<AdManifest> decode<AdManifest>(std::string_view);
template DecodeResult<ListResp> decode<ListResp>(std::string_view);
template DecodeResult<HistoryResp> decode<HistoryResp>(std::string_view);

// These spellings are also the wire format, used by read_value and by the policy request, so
// changing one changes what is sent and accepted. A value outside the enumeration falls through to
// "Sempre".
std::string_view politica_name(PoliticaFiducia p) {
  switch (p) {
    case PoliticaFiducia::Sempre:
      return "Sempre";
    case PoliticaFiducia::Mensile:
      return "Mensile";
    case PoliticaFiducia::Settimanale:
      return "Settimanale";
    case PoliticaFiducia::Giornaliera:
      return "Giornaliera";
    case PoliticaFiducia::Mai:
      return "Mai";
  }
  return "Sempre";
}

std::uint8_t politica_index(PoliticaFiducia p) { return static_cast<std::uint8_t>(p); }

StorageResult<PoliticaFiducia> politica_from_index(std::uint64_t index) {
  // The check comes before the cast, on the full 64-bit number: 4 is accepted, 5 is invalid input,
  // and a large index cannot be narrowed into a valid one.
  if (index > 4) return std::unexpected(StorageError::invalid_input());
  return static_cast<PoliticaFiducia>(index);
}

std::uint32_t default_ad_weight() { return 1; }

std::string encode(const LoginStartReq& r) {
  Json j = Json::object();
  j["email"] = r.email;
  j["request"] = bytes_json(r.request);
  return dump(j);
}
std::string encode(const LoginFinishReq& r) {
  Json j = Json::object();
  j["login_id"] = r.login_id;
  j["finalization"] = bytes_json(r.finalization);
  j["segreto_dispositivo"] = opt_json(r.segreto_dispositivo);
  return dump(j);
}
std::string encode(const RegisterStartReq& r) {
  Json j = Json::object();
  j["email"] = r.email;
  j["request"] = bytes_json(r.request);
  return dump(j);
}
std::string encode(const RegisterFinishReq& r) {
  Json j = Json::object();
  j["email"] = r.email;
  j["upload"] = bytes_json(r.upload);
  return dump(j);
}
std::string encode(const MfaAssertStartReq& r) {
  Json j = Json::object();
  j["ticket"] = opt_json(r.ticket);
  return dump(j);
}
std::string encode(const MfaAssertFinishReq& r) {
  Json j = Json::object();
  j["ticket"] = r.ticket;
  j["asserzione"] = r.asserzione;
  j["nome_dispositivo"] = r.nome_dispositivo;
  return dump(j);
}
std::string encode(const PasskeyRegisterFinishReq& r) {
  Json j = Json::object();
  j["nome"] = r.nome;
  j["credenziale"] = r.credenziale;
  return dump(j);
}
std::string encode(const PoliticaReq& r) {
  Json j = Json::object();
  // The policy is sent by name, not by its index.
  j["politica"] = std::string(politica_name(r.politica));
  return dump(j);
}
std::string encode(const VerifyRequestReq& r) {
  Json j = Json::object();
  j["email"] = r.email;
  return dump(j);
}
std::string encode(const VerifyConfirmReq& r) {
  Json j = Json::object();
  j["code"] = r.code;
  return dump(j);
}
std::string encode(const AdEventReq& r) {
  Json j = Json::object();
  j["schema"] = r.schema;
  j["creative_id"] = r.creative_id;
  j["kind"] = r.kind;
  return dump(j);
}
std::string encode(const FeedbackReport& r) {
  Json j = Json::object();
  j["schema"] = r.schema;
  j["app_version"] = r.app_version;
  j["rating"] = r.rating;
  j["ts"] = r.ts;
  j["install_id"] = r.install_id;
  j["incident_id"] = r.incident_id;
  return dump(j);
}
std::string encode(const ErrorReport& r) {
  Json j = Json::object();
  j["schema"] = r.schema;
  j["app_version"] = r.app_version;
  j["os"] = r.os;
  j["arch"] = r.arch;
  j["build"] = r.build;
  j["ts"] = r.ts;
  j["install_id"] = r.install_id;
  j["incident_id"] = r.incident_id;
  j["commit"] = r.commit;
  j["lines"] = r.lines;
  return dump(j);
}
// The keys match those that fields_of reads for the same record. An unset limit is written as null
// and read back as unset, so the rules survive a round trip.
JsonValue to_json(const AdRules& r) {
  Json j = Json::object();
  j["max_per_session"] = opt_json(r.max_per_session);
  j["min_interval_secs"] = opt_json(r.min_interval_secs);
  j["dismissible"] = r.dismissible;
  j["duration_secs"] = r.duration_secs;
  j["skippable_after_secs"] = opt_json(r.skippable_after_secs);
  j["interval_minutes"] = opt_json(r.interval_minutes);
  j["on_startup"] = r.on_startup;
  return j;
}
std::string encode(const AdRules& r) { return dump(to_json(r)); }

std::optional<AdCreative> sanitize_ad_creative(AdCreative c) {
  c.headline = prefix_code_points(c.headline, 80);
  c.body = prefix_code_points(c.body, 240);
  c.cta = prefix_code_points(c.cta, 32);
  if (c.target_url && !c.target_url->starts_with("https://")) c.target_url.reset();
  if (trim_white_space(c.headline).empty()) return std::nullopt;
  if (c.weight == 0) return std::nullopt;
  return c;
}

std::vector<std::string> error_report_lines(const std::vector<std::string>& ring,
                                            const std::optional<std::string>& context) {
  constexpr std::size_t kMaxLines = 50;
  // Keeps the newest lines, taking the end of the ring as the most recent: of 60 lines the first
  // 10 are skipped. The context is appended after this cut, so the result can reach 51 lines.
  std::vector<std::string> lines(ring.size() > kMaxLines ? ring.end() - kMaxLines : ring.begin(),
                                 ring.end());
  if (!context) return lines;
  // The limit counts the context's characters before the prefix is added and before paths are
  // replaced, so the finished line can be longer than 500.
  const std::string text = "errore: " + prefix_code_points(*context, 500);
  std::string out;
  std::size_t start = 0;
  // Splits at single spaces and puts each one back, so runs of spaces survive as empty pieces. A
  // piece with a slash or backslash is replaced unless it starts with "file#": "open /tmp/a
  // failed" becomes "open <omitted> failed". The exit test follows the append so that the last
  // piece, which has no space after it, is included.
  while (true) {
    const std::size_t sp = text.find(' ', start);
    std::string piece =
        text.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    const bool pathlike = piece.find_first_of("/\\") != std::string::npos;
    out += (pathlike && !piece.starts_with("file#")) ? "<omitted>" : piece;
    if (sp == std::string::npos) break;
    out.push_back(' ');
    start = sp + 1;
  }
  lines.push_back(std::move(out));
  return lines;
}

}  // namespace velmora::cloud
