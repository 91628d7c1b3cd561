#pragma once

// The page's JSON form of change summaries: {"added", "modified", "deleted",
// "renamed"}, each group {"names", "more"}, the rename group {"pairs", "more"}
// with pairs as [old, new, content changed]. With nlohmann::ordered_json the
// keys keep that order; nlohmann::json sorts them.

#include <nlohmann/json.hpp>

#include "core/records/disk_state.hpp"

namespace velmora {

template <class Json>
void to_json(Json& j, const ChangeGroup& g) {
  j = Json::object();
  j["names"] = g.names;
  j["more"] = g.more;
}

template <class Json>
void to_json(Json& j, const RenameGroup& g) {
  Json pairs = Json::array();
  for (const auto& [from, to, changed] : g.pairs) pairs.push_back(Json::array({from, to, changed}));
  j = Json::object();
  j["pairs"] = std::move(pairs);
  j["more"] = g.more;
}

template <class Json>
void to_json(Json& j, const VersionSummary& s) {
  j = Json::object();
  j["added"] = s.added;
  j["modified"] = s.modified;
  j["deleted"] = s.deleted;
  j["renamed"] = s.renamed;
}

// The summary in the page's key order.
inline nlohmann::ordered_json version_summary_json(const VersionSummary& s) {
  return nlohmann::ordered_json(s);
}

}  // namespace velmora
