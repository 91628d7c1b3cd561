#pragma once

// The promotional spaces: the service's manifest made safe for the page
// (images embedded as data URLs) and kept for the lifetime the service
// allows, and the impression and click events. A click opens only a
// destination taken from the cached manifest, never one from the page.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cp_client.hpp"
#include "core/space/paths.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "types/bytes.hpp"

namespace velmora::commands {

inline constexpr std::string_view kAdSlots = "main_footer,interstitial";
inline constexpr std::chrono::seconds kAdTtlMin{60};
inline constexpr std::chrono::seconds kAdTtlMax{21600};
inline constexpr std::chrono::seconds kAdFailureTtl{120};
inline constexpr std::string_view kUnknownPromotionText = "promozione sconosciuta";
inline constexpr std::string_view kBadDestinationText = "destinazione non valida";

using MonoClock = std::chrono::steady_clock;

struct PromoContext {
  std::filesystem::path settings_path;
  EnvLookup env = process_env;
  // A copy of the connected account's service session, taken under the
  // sign-in lock and released at once; nothing without one.
  std::function<std::optional<cloud::CpSession>()> service_session;
  std::function<MonoClock::time_point()> now = [] { return MonoClock::now(); };
  // The system opener for web addresses; its failure is ignored.
  std::function<void(const std::string& url)> open_url;
  std::function<void(std::string_view line)> log;
  cloud::CpOptions cp_options;
};
PromoContext default_promo_context(std::filesystem::path settings_path);

// The answer kept between fetches.
class AdsCache {
 public:
  struct Entry {
    Json dto;
    MonoClock::time_point fetched_at;
    std::chrono::seconds ttl;
  };
  std::optional<Entry> get() const;
  void put(Entry entry);

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};
// The process's one cache.
AdsCache& ads_cache();

// LANG, else LANGUAGE (each when set and valid UTF-8, empty allowed), else "it-IT".
std::string ads_locale(const EnvLookup& env);
std::string_view ads_platform();
// `ttl_secs` within 60 to 21,600 seconds.
std::chrono::seconds clamp_ad_ttl(std::uint64_t ttl_secs);
// "data:<type>;base64,<bytes>" for a PNG, JPEG or WEBP image; nothing otherwise.
std::optional<std::string> ad_image_data_url(ByteView bytes);
// The empty answer: nothing to show.
Json default_ads_dto();

CmdResult ads_fetch(const PromoContext& ctx, AdsCache& cache);
CmdResult ads_click(const PromoContext& ctx, AdsCache& cache, const std::string& creative_id);
CmdResult ads_impression(const PromoContext& ctx, const std::string& creative_id);

}  // namespace velmora::commands
