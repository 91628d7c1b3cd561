#pragma once

// The continuation check of a paged listing (Drive's nextPageToken, Dropbox's cursor, Graph's
// @odata.nextLink, S3's NextContinuationToken). A server that hands back a continuation it
// gave before, or keeps sending pages that bring nothing, would keep the listing going for
// ever; the listing ends with an error instead.

#include <cstddef>
#include <optional>
#include <set>
#include <string>

namespace velmora::http {

class PageGuard {
 public:
  // Pages without a single entry a listing accepts in all (servers do send a few, e.g.
  // Drive while it catches up); past them the answers' sizes no longer justify the pages.
  static constexpr std::size_t kMaxEmptyPages = 64;

  // After each page: its number of entries and its continuation (none on the last page).
  // The text to end the listing with, or nothing to go on.
  std::optional<std::string> after_page(std::size_t entries,
                                        const std::optional<std::string>& continuation) {
    if (entries == 0) ++empty_pages_;
    if (!continuation) return std::nullopt;
    if (!seen_.insert(*continuation).second) {
      return std::string("continuazione ripetuta dal server: l'elenco non finirebbe mai");
    }
    if (empty_pages_ > kMaxEmptyPages) {
      return "più di " + std::to_string(kMaxEmptyPages) +
             " pagine vuote dal server: l'elenco non finirebbe mai";
    }
    return std::nullopt;
  }

 private:
  std::set<std::string> seen_;
  std::size_t empty_pages_ = 0;
};

}  // namespace velmora::http
