#pragma once

// Query strings as the application/x-www-form-urlencoded serializer of the
// URL standard writes them: ASCII letters, digits and "*-._" as they are, a
// space as "+", every other byte of the UTF-8 text as "%XX" (upper case).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::cloud {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

std::string form_urlencode(std::string_view text);
// The pairs in order, "name=value" joined by "&"; empty for no pairs.
std::string form_urlencode(const QueryPairs& pairs);
// The URL with the pairs after "?" (after "&" when it already has a query).
std::string with_query(std::string url, const QueryPairs& pairs);
// The reverse of form_urlencode of one name or value ("+" is a space);
// false for a broken "%" escape.
bool form_urldecode(std::string_view text, std::string& out);

}  // namespace velmora::cloud
