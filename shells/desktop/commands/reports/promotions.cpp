/*
 * Fetches promotions for the page, caches the finished answer, and reports clicks and impressions.
 * A fetch turns the service's manifest into JSON, embedding images as data URLs and dropping
 * creatives that fail a check. The cache is also what a click consults to find its destination, so
 * a fetch must come first. Network failures do not surface as command errors: the page gets a
 * disabled answer, and lost events are ignored.
 */
#include "shells/desktop/commands/reports/promotions.hpp"

#include <algorithm>

#include "cloud/records.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/shell_log.hpp"

namespace velmora::commands {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Tested before the continuation bytes are read, so a sequence cut off at the end of the text
    // is refused without reading past it.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest value it may encode, which refuses overlong forms: C0 80 decodes
    // to 0, below the 0x80 required of two bytes. Surrogates and values above 0x10FFFF are refused
    // too.
    const std::uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. One or two leftover bytes
// are padded with "=": the single byte "M" (0x4D) gives the indexes 19 and 16, hence "TQ==".
std::string base64(ByteView bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base_address(const PromoContext& ctx) {
  return shell::control_plane_url(shell::load_config(ctx.settings_path, ctx.env), ctx.env);
}

void write_log(const PromoContext& ctx, const std::string& line) {
  // The log is optional; calling an empty std::function would throw.
  if (ctx.log) ctx.log(line);
}

}  // namespace

PromoContext default_promo_context(std::filesystem::path settings_path) {
  PromoContext ctx;
  ctx.settings_path = std::move(settings_path);
  ctx.service_session = [] { return std::optional<cloud::CpSession>{}; };
  ctx.log = [](std::string_view line) { shell::timing_log(line); };
  return ctx;
}

// Returns a copy, so the caller can read the entry after the lock is released while another thread
// replaces it.
std::optional<AdsCache::Entry> AdsCache::get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void AdsCache::put(Entry entry) {
  std::lock_guard lock(mutex_);
  entry_ = std::move(entry);
}

AdsCache& ads_cache() {
  static AdsCache cache;
  return cache;
}

// LANG wins over LANGUAGE. A variable that is unset or not valid UTF-8 is passed over, and the
// accepted value is returned unchanged, so "it_IT.UTF-8" keeps its suffix.
std::string ads_locale(const EnvLookup& env) {
  for (const char* name : {"LANG", "LANGUAGE"}) {
    if (auto v = env(name); v && valid_utf8(*v)) return *v;
  }
  return "it-IT";
}

std::string_view ads_platform() { return "windows"; }

// Clamping happens while the value is still unsigned; casting first could turn a huge number from
// the service into a negative duration.
std::chrono::seconds clamp_ad_ttl(std::uint64_t ttl_secs) {
  const auto lo = static_cast<std::uint64_t>(kAdTtlMin.count());
  const auto hi = static_cast<std::uint64_t>(kAdTtlMax.count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(ttl_secs, lo, hi)));
}

// The type is taken from the leading bytes of the content. For WebP the four bytes between "RIFF"
// and "WEBP" are not compared. Any other format gives nothing, and ads_fetch then drops the
// creative.
std::optional<std::string> ad_image_data_url(ByteView b) {
  std::string_view type;
  if (b.size() >= 4 && b[0] == 0x89 && b[1] == 0x50 && b[2] == 0x4E && b[3] == 0x47) {
    type = "image/png";
  } else if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
    type = "image/jpeg";
  } else if (b.size() > 12 && std::equal(b.begin(), b.begin() + 4, "RIFF") &&
             std::equal(b.begin() + 8, b.begin() + 12, "WEBP")) {
    type = "image/webp";
  } else {
    return std::nullopt;
  }
  return "data:" + std::string(type) + ";base64," + base64(b);
}

Json default_ads_dto() {
  Json dto = Json::object();
  dto["enabled"] = false;
  dto["slots"] = Json::array();
  return dto;
}

CmdResult ads_fetch(const PromoContext& ctx, AdsCache& cache) {
  const std::optional<cloud::CpSession> session = ctx.service_session();
  // The comparison is strict: with a lifetime of 60 seconds an entry is served at 59 and fetched
  // again at 60. The entry is not tied to a session or locale, so a change of either shows up
  // after it expires.
  if (auto entry = cache.get(); entry && ctx.now() - entry->fetched_at < entry->ttl) return entry->dto;

  const std::string base = base_address(ctx);
  const std::string locale = ads_locale(ctx.env);
  const std::string platform(ads_platform());
  auto manifest = session ? session->fetch_ads(locale, platform, std::string(kAdSlots))
                          : cloud::cp_fetch_ads(base, locale, platform, std::string(kAdSlots), ctx.cp_options);
  Json dto = default_ads_dto();
  // Failures are cached as well, so repeated calls do not contact the service again until this
  // shorter-lived answer runs out.
  std::chrono::seconds ttl = kAdFailureTtl;
  if (!manifest) {
    write_log(ctx, "ads: manifesto non ottenuto (" + manifest.error().display() + ") → nessuna promozione");
  } else if (!manifest->enabled) {
    ttl = clamp_ad_ttl(manifest->ttl_secs);
    write_log(ctx, "ads: manifesto spento dal server (locale=" + locale + ")");
  } else {
    ttl = clamp_ad_ttl(manifest->ttl_secs);
    for (const cloud::AdSlot& slot : manifest->slots) {
      Json creatives = Json::array();
      for (const cloud::AdCreative& raw : slot.creatives) {
        auto creative = cloud::sanitize_ad_creative(raw);
        if (!creative) continue;
        std::string image;
        if (creative->asset_id) {
          // Images always come from the configured address, without the session.
          auto bytes = cloud::cp_fetch_ad_asset(base, *creative->asset_id, ctx.cp_options);
          // A failed image costs just this creative; the rest of the slot continues. A creative
          // that names no asset is kept, with an empty image string.
          if (!bytes) continue;
          auto url = ad_image_data_url(*bytes);
          if (!url) continue;
          image = std::move(*url);
        }
        Json c = Json::object();
        c["id"] = creative->id;
        c["kind"] = creative->kind;
        c["headline"] = creative->headline;
        c["body"] = creative->body;
        c["cta"] = creative->cta;
        c["image"] = std::move(image);
        c["target_url"] = creative->target_url ? Json(*creative->target_url) : Json(nullptr);
        c["weight"] = creative->weight;
        creatives.push_back(std::move(c));
      }
      // Slots left without creatives are omitted, so "enabled" below is true exactly when there is
      // something to show.
      if (creatives.empty()) continue;
      Json s = Json::object();
      s["slot"] = slot.slot;
      s["rules"] = cloud::to_json(slot.rules);
      s["creatives"] = std::move(creatives);
      dto["slots"].push_back(std::move(s));
    }
    dto["enabled"] = !dto["slots"].empty();
    write_log(ctx, "ads: manifesto ok slot=" + std::to_string(dto["slots"].size()) + " locale=" + locale +
                       " ttl=" + std::to_string(manifest->ttl_secs) + "s");
  }
  // The lifetime counts from here, after the images have been downloaded. The cache is not locked
  // during the fetch, so two simultaneous calls may both download, and the later put wins.
  cache.put({dto, ctx.now(), ttl});
  return dto;
}

CmdResult ads_click(const PromoContext& ctx, AdsCache& cache, const std::string& creative_id) {
  // The first creative of that id decides, whatever the entry's age.
  const std::optional<std::string> target = [&]() -> std::optional<std::string> {
    auto entry = cache.get();
    // The destination comes from the cached answer and the page supplies just an id. With nothing
    // cached, or after a refresh without that creative, the click is refused as unknown.
    if (!entry) return std::nullopt;
    for (const Json& slot : entry->dto["slots"]) {
      for (const Json& c : slot["creatives"]) {
        if (c["id"] != creative_id) continue;
        if (!c["target_url"].is_string()) return std::nullopt;
        return c["target_url"].get<std::string>();
      }
    }
    return std::nullopt;
  }();
  if (!target) return std::unexpected(std::string(kUnknownPromotionText));
  // The prefix is compared exactly, in lower case; other schemes are refused before anything is
  // opened or reported.
  if (!target->starts_with("https://")) return std::unexpected(std::string(kBadDestinationText));
  const std::string base = base_address(ctx);
  // The page opens before the click is reported, so a slow or failed event does not hold up the
  // user.
  if (ctx.open_url) ctx.open_url(*target);
  (void)cloud::cp_send_ad_event(base, creative_id, "click", ctx.cp_options);
  return Json(nullptr);
}

// Succeeds whether or not the event arrives; the id is passed on without being looked up in the
// cache.
CmdResult ads_impression(const PromoContext& ctx, const std::string& creative_id) {
  (void)cloud::cp_send_ad_event(base_address(ctx), creative_id, "impression", ctx.cp_options);
  return Json(nullptr);
}

}  // namespace velmora::commands
