/*
 * Answers the HTTP requests of three cloud drives from maps and lists held in memory, so that
 * stores can be tested without the real services. Each constructor registers its provider's URL
 * patterns; a request first meets a scripted answer if there is one, then, on most routes, a token
 * check, and then reads or changes the files under that fake's one mutex. Contents are immutable
 * shared strings, so the lock covers pointer work while the bytes are copied, sent and freed
 * mostly outside it. Tests reach the same state directly through the setters and getters.
 */
#include "tests/fakes/fake_drives.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace velmora::testing {

namespace {

// A stored file's bytes, taken under the lock; `find` runs under it and gives the
// file's pointer or null.
template <class Find>
StoredBytes take_stored(std::mutex& mutex, Find find) {
  std::lock_guard lock(mutex);
  // The returned pointer is built before the guard is released, so the caller owns a share of the
  // bytes by the time another request can replace or erase the file.
  return find();
}

// The downloads' answer: the bytes as they are stored, not copied.
FakeResponse stored_answer(StoredBytes bytes) { return FakeResponse::bytes(200, std::move(bytes)); }

// A copy of the files' contents for the tests; the pointers are taken under the
// lock, the bytes copied off it.
std::map<std::string, std::string> copy_files(std::mutex& mutex, const std::map<std::string, StoredBytes>& files) {
  std::map<std::string, StoredBytes> taken;
  {
    std::lock_guard lock(mutex);
    taken = files;
  }
  std::map<std::string, std::string> out;
  // The pointers are dereferenced unchecked: whatever goes into a files map must be non-null, as
  // the make_shared results passed to store() are.
  for (const auto& [path, bytes] : taken) out.emplace(path, *bytes);
  return out;
}

// Replaces a stored file's content; the old content is freed off the lock.
void store(std::mutex& mutex, std::map<std::string, StoredBytes>& files, const std::string& path,
           StoredBytes bytes) {
  {
    std::lock_guard lock(mutex);
    // For a new path operator[] first creates a null entry. After the swap the parameter holds the
    // old content, which therefore outlives the inner block and its lock.
    files[path].swap(bytes);
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes %XX pairs and copies everything else, '+' included. "a%20b" becomes "a b" (2 * 16 + 0 =
// 32, a space), while a broken escape such as "%zz", or "%2" at the end, stays as it is written.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A missing parameter and an empty one both come back empty, and to_size() then turns either into
// its fallback.
std::string param(const FakeRequest& req, const char* name) {
  const auto q = req.query_params();
  auto it = q.find(name);
  return it == q.end() ? std::string() : it->second;
}

// The one 401 body of all three fakes, whatever the provider, so a test can rely on the status but
// not on provider-specific error text.
FakeResponse unauthorized() {
  return FakeResponse::json(401, R"({"error":{"code":"InvalidAuthenticationToken"}})");
}

// Immediate children of a folder among '/'-separated file paths: (name, is_folder)
// in name order; nothing when the folder holds no file at any depth.
std::optional<std::vector<std::pair<std::string, bool>>> children_of(
    const std::map<std::string, StoredBytes>& files, const std::string& folder) {
  // The trailing slash keeps folder "a" from matching "ab/x". With the files "a/x", "a/y/z" and
  // "b", folder "a" gives (x, file) and (y, folder), and the root gives (a, folder) and (b, file).
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  std::vector<std::pair<std::string, bool>> out;
  std::set<std::string> seen;
  // Folders exist only through the files below them. The root is the exception: it is present even
  // with no files and then yields an empty list, not nullopt.
  bool any = folder.empty();
  for (const auto& [path, _] : files) {
    if (!path.starts_with(prefix)) continue;
    any = true;
    const std::string rest = path.substr(prefix.size());
    const auto slash = rest.find('/');
    // Without a slash, find() gives npos and substr() takes the whole rest, which is then a file
    // directly in the folder.
    const std::string name = rest.substr(0, slash);
    if (seen.insert(name).second) out.emplace_back(name, slash != std::string::npos);
  }
  if (!any) return std::nullopt;
  return out;
}

// An upload's body for the fake to keep. A large one is taken as received, not copied: on a
// busy machine faulting in fresh pages for a copy costs more than the client's whole transfer,
// so the fake, not the client, would set the pace. The request log then has no body for it;
// the tests read only small ones (forms, metadata, small uploads), which are copied and logged.
constexpr std::size_t kLoggedBodyLimit = 64 * 1024;
// Taking the body removes it from the request, so a caller must finish with r.body, its size
// included, before calling this. A body of exactly 64 KiB is still copied and logged.
std::string received_body(const FakeRequest& r) {
  return r.body.size() > kLoggedBodyLimit ? r.take_body() : r.body;
}

// Text that does not start with a number, or a number too large for stoull, gives the fallback;
// "12abc" gives 12, since stoull stops at the first non-digit.
std::size_t to_size(const std::string& s, std::size_t fallback) {
  try {
    return s.empty() ? fallback : static_cast<std::size_t>(std::stoull(s));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// ---- OneDrive ----------------------------------------------------------------

void FakeOneDrive::route(const std::string& method, const std::string& pattern,
                         FakeHandler handler) {
  // A scripted answer comes before the handler, hence before the token check, and leaves the
  // stored files untouched. The lambda keeps `this`, so the fake has to stay at one address for as
  // long as its server runs.
  server_.route(method, pattern, [this, handler = std::move(handler)](const FakeRequest& r) {
    if (auto scripted = script_.take(r)) return *scripted;
    return handler(r);
  });
}

FakeOneDrive::FakeOneDrive() {
  // Shared start of the routes that address an item by path; each adds its own suffix. The capture
  // is still percent-encoded: ".../approot:/a%20b/c:/content" captures "a%20b/c", which the
  // handlers decode to "a b/c" before using it as a key.
  const std::string item = "/v1\\.0/me/drive/special/approot:/(.+):/";
  route("POST", "/common/oauth2/v2\\.0/token",
        [this](const FakeRequest& r) { return oauth_.token_endpoint(r); });
  route("GET", "/common/oauth2/v2\\.0/authorize",
        [this](const FakeRequest& r) { return oauth_.authorize(r); });
  // Exactly one of the two selections is answered per request; any other value, or none, is a 400.
  // The JSON text is pasted into the answer unparsed, so what the setters receive must already be
  // valid JSON.
  route("GET", "/v1\\.0/me/drive", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    const std::string select = param(r, "$select");
    if (select == "quota") return FakeResponse::json(200, R"({"quota":)" + quota_json_ + "}");
    if (select == "owner") return FakeResponse::json(200, R"({"owner":)" + owner_json_ + "}");
    return FakeResponse::json(400, R"({"error":{"code":"invalidRequest"}})");
  });
  route("GET", "/v1\\.0/me/drive/special/approot/children", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    return children(r, "", 0, to_size(param(r, "$top"), 200));
  });
  route("GET", item + "children", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    return children(r, percent_decode(r.captures[0]), 0, to_size(param(r, "$top"), 200));
  });
  // Serves the next links that children() writes, so the parameter names folder, offset and top
  // must match in both places.
  route("GET", "/v1\\.0/_page", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    return children(r, param(r, "folder"), to_size(param(r, "offset"), 0),
                    to_size(param(r, "top"), 200));
  });
  route("GET", item + "content", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    const std::string path = percent_decode(r.captures[0]);
    auto bytes = take_stored(mutex_, [&]() -> StoredBytes {
      auto it = files_.find(path);
      return it == files_.end() ? nullptr : it->second;
    });
    if (!bytes) return FakeResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
    return stored_answer(std::move(bytes));
  });
  route("PUT", item + "content", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    // The old content is freed off the lock.
    store(mutex_, files_, percent_decode(r.captures[0]),
          std::make_shared<const std::string>(received_body(r)));
    return FakeResponse::json(201, R"({"id":"item"})");
  });
  // Only the target path is recorded here. The file appears in files_ when the last piece arrives,
  // so an unfinished upload never shows in a listing.
  route("POST", item + "createUploadSession", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    const std::string id = std::to_string(++next_session_);
    sessions_[id] = {percent_decode(r.captures[0]), {}, 0};
    return FakeResponse::json(200, R"({"uploadUrl":")" + server_.base_url() + "/upload/" + id +
                                       R"(","expirationDateTime":"2030-01-01T00:00:00Z"})");
  });
  // A piece claims its session, checks its range, appends its bytes, and then either publishes the
  // file or puts the data back. Each return after the claim has to put the session back or find it
  // erased, because one left busy would refuse all later pieces with 404. The session id in the
  // URL stands in for a token here.
  route("PUT", "/upload/([0-9]+)", [this](const FakeRequest& r) {
    // The session is taken out of the table while its piece is copied, so large pieces
    // of different uploads are not copied one after another under the lock.
    Session s;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(r.captures[0]);
      if (it == sessions_.end() || it->second.busy)
        return FakeResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
      it->second.busy = true;
      s.path = it->second.path;
      s.data.swap(it->second.data);
    }
    // Looks the session up again, because a DELETE may have erased it while the lock was off and
    // the earlier iterator would then dangle.
    auto put_back = [&] {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(r.captures[0]);
      if (it == sessions_.end()) return;  // deleted meanwhile
      it->second.data.swap(s.data);
      it->second.busy = false;
    };
    unsigned long long first = 0, last = 0, total = 0;
    const std::string range = r.header("Content-Range").value_or("");
    // A piece must start where the held data ends and be as long as its range says. With 100 bytes
    // held, "bytes 100-149/200" needs a body of 149 + 1 - 100 = 50 bytes. A missing header fails
    // the scan and is a 416 too; the session keeps its data, so the client can send the right
    // piece next.
    if (std::sscanf(range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) != 3 ||
        first != s.data.size() || last + 1 - first != r.body.size()) {
      put_back();
      return FakeResponse::json(416, R"({"error":{"code":"invalidRange"}})");
    }
    // The sizes are compared before received_body() may empty the request. For an upload in
    // several pieces the reserve stops at 1 GiB (1 << 30 bytes), so a huge total in the header
    // alone cannot claim that much memory; a larger file grows the buffer as it comes.
    if (s.data.empty() && r.body.size() == total) {
      s.data = received_body(r);  // one piece: the whole file as received
    } else {
      // Each piece is copied once into a buffer of the whole size, then freed.
      if (s.data.empty()) s.data.reserve(std::min<unsigned long long>(total, 1ULL << 30));
      s.data += received_body(r);
    }
    // The total is taken from the current piece's header. The shared string is made before the
    // lock is taken, leaving only an erase and a pointer swap under it.
    if (s.data.size() == total) {
      auto whole = std::make_shared<const std::string>(std::move(s.data));
      {
        std::lock_guard lock(mutex_);
        // Erasing the session decides between finishing and cancelling: if a DELETE got there
        // first, nothing is erased and the file is not stored. s.path is a copy made at the claim,
        // so it is still good after the erase.
        if (sessions_.erase(r.captures[0]) == 0)
          return FakeResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
        files_[s.path].swap(whole);
      }
      return FakeResponse::json(201, R"({"id":"item"})");
    }
    // Read before put_back(), which swaps the data out of s. With bytes 0 to 99 held, the answer
    // asks for "100-".
    const std::size_t next = s.data.size();
    put_back();
    return FakeResponse::json(202, R"({"nextExpectedRanges":[")" + std::to_string(next) + R"(-"]})");
  });
  // Answers 204 whether or not the session existed. A piece being copied at that moment notices
  // when it looks the session up again.
  route("DELETE", "/upload/([0-9]+)", [this](const FakeRequest& r) {
    std::lock_guard lock(mutex_);
    sessions_.erase(r.captures[0]);
    return FakeResponse::text(204, "");
  });
  route("DELETE", "/v1\\.0/me/drive/special/approot:/(.+)", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    const std::string path = percent_decode(r.captures[0]);
    // The path may name a file, a folder or both. In the sorted map all keys starting with path +
    // "/" lie together, so the loop begins at the first and stops at the first that differs; the
    // slash spares "ab/x" when "a" is deleted.
    bool any = files_.erase(path) > 0;
    for (auto it = files_.lower_bound(path + "/");
         it != files_.end() && it->first.starts_with(path + "/");) {
      it = files_.erase(it);
      any = true;
    }
    if (!any) return FakeResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
    return FakeResponse::text(204, "");
  });
}

// Takes the lock itself, and the mutex is not recursive, so a caller must not hold it. The whole
// child list is rebuilt for each page and the offset is an index into it: five children with top 2
// come as offsets 0, 2 and 4, the last without a link.
FakeResponse FakeOneDrive::children(const FakeRequest&, const std::string& folder,
                                    std::size_t offset, std::size_t top) {
  std::lock_guard lock(mutex_);
  auto kids = children_of(files_, folder);
  if (!kids) return FakeResponse::json(404, R"({"error":{"code":"itemNotFound"}})");
  // At least one child per page, so a $top or page size of 0 still moves forward instead of
  // linking to the same offset forever.
  const std::size_t per_page = std::max<std::size_t>(1, std::min(top, page_size_));
  nlohmann::json value = nlohmann::json::array();
  const std::size_t end = std::min(kids->size(), offset + per_page);
  for (std::size_t i = offset; i < end; ++i) {
    nlohmann::json child = {{"name", (*kids)[i].first}};
    // The presence of "folder" or "file" is what tells the kinds apart; childCount is a fixed 1,
    // not a count.
    if ((*kids)[i].second) {
      child["folder"] = {{"childCount", 1}};
    } else {
      child["file"] = nlohmann::json::object();
    }
    value.push_back(child);
  }
  nlohmann::json page = {{"value", value}};
  if (end < kids->size()) {
    // Everything but letters and digits is escaped, so a '/', '&' or '=' in a folder name cannot
    // break the query. The loop variable is unsigned so that bytes from 0x80 up print as two hex
    // digits, which with '%' and the final NUL fill the four chars of buf.
    std::string enc;
    for (unsigned char c : folder) {
      if (std::isalnum(c)) {
        enc += static_cast<char>(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        enc += buf;
      }
    }
    // Passes on the top the client asked for, not the clamped size, so a later set_page_size()
    // applies to the pages still to come.
    page["@odata.nextLink"] = server_.base_url() + "/v1.0/_page?folder=" + enc +
                              "&offset=" + std::to_string(end) + "&top=" + std::to_string(top);
  }
  return FakeResponse::json(200, page.dump());
}

std::map<std::string, std::string> FakeOneDrive::files() const { return copy_files(mutex_, files_); }
void FakeOneDrive::put_file(const std::string& path, std::string bytes) {
  store(mutex_, files_, path, std::make_shared<const std::string>(std::move(bytes)));
}
void FakeOneDrive::set_page_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = n;
}
void FakeOneDrive::set_quota_json(std::string json) {
  std::lock_guard lock(mutex_);
  quota_json_ = std::move(json);
}
void FakeOneDrive::set_owner_json(std::string json) {
  std::lock_guard lock(mutex_);
  owner_json_ = std::move(json);
}
// Counts uploads that were started and neither completed nor deleted, including one whose piece is
// being copied right now.
std::size_t FakeOneDrive::open_sessions() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// ---- Google Drive ------------------------------------------------------------

namespace {
// The name between the apostrophes of "name = '...' and ...", unescaped.
std::optional<std::string> searched_name(const std::string& q) {
  // Scanning starts at 8, the length of "name = '". A backslash makes the next character literal,
  // so 'it\'s' reads as it's. With another start or no closing apostrophe the result is nullopt,
  // and the listing route then treats the query as a listing.
  if (!q.starts_with("name = '")) return std::nullopt;
  std::string name;
  for (std::size_t i = 8; i < q.size(); ++i) {
    if (q[i] == '\\' && i + 1 < q.size()) {
      name += q[++i];
    } else if (q[i] == '\'') {
      return name;
    } else {
      name += q[i];
    }
  }
  return std::nullopt;
}
}  // namespace

void FakeGoogleDrive::route(const std::string& method, const std::string& pattern,
                            FakeHandler handler) {
  server_.route(method, pattern, [this, handler = std::move(handler)](const FakeRequest& r) {
    if (auto scripted = script_.take(r)) return *scripted;
    return handler(r);
  });
}

FakeGoogleDrive::FakeGoogleDrive() {
  route("POST", "/token", [this](const FakeRequest& r) { return oauth_.token_endpoint(r); });
  route("GET", "/o/oauth2/v2/auth", [this](const FakeRequest& r) { return oauth_.authorize(r); });
  route("GET", "/drive/v3/about", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    return FakeResponse::json(200, about_json_);
  });
  route("GET", "/drive/v3/files", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    const std::string q = param(r, "q");
    nlohmann::json files = nlohmann::json::array();
    if (auto name = searched_name(q)) {
      // These point into files_, so the lock has to be held until the answer is built.
      std::vector<const Entry*> hits;
      for (const auto& f : files_) {
        if (f.name == *name) hits.push_back(&f);
      }
      // files_ is in creation order, so reversing the hits puts the newest first. Any other
      // orderBy leaves the oldest first.
      if (param(r, "orderBy") == "createdTime desc") std::reverse(hits.begin(), hits.end());
      // A search is cut off at pageSize and has no next page token; the fake's own page size plays
      // no part in it.
      const std::size_t n = std::min(hits.size(), to_size(param(r, "pageSize"), 100));
      for (std::size_t i = 0; i < n; ++i)
        files.push_back({{"id", hits[i]->id}, {"name", hits[i]->name}});
      return FakeResponse::json(200, nlohmann::json{{"files", files}}.dump());
    }
    // The listing query is compared character for character, so an equivalent query in other words
    // is a 400.
    if (q != "'appDataFolder' in parents and trashed = false" ||
        param(r, "spaces") != "appDataFolder") {
      return FakeResponse::json(400, R"({"error":{"message":"Invalid Value"}})");
    }
    // The page token is simply the index of the next file. Five files with pageSize 2 give the
    // tokens "2" and "4", and the third page has none.
    const std::size_t offset = to_size(param(r, "pageToken"), 0);
    const std::size_t per_page = std::min(to_size(param(r, "pageSize"), 100), page_size_);
    const std::size_t end = std::min(files_.size(), offset + per_page);
    for (std::size_t i = offset; i < end; ++i) {
      files.push_back({{"id", files_[i].id}, {"name", files_[i].name}});
    }
    nlohmann::json page = {{"files", files}};
    if (end < files_.size()) page["nextPageToken"] = std::to_string(end);
    return FakeResponse::json(200, page.dump());
  });
  route("GET", "/drive/v3/files/([^/]+)", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    // Files are found by id, as several may share a name. The content is sent whatever the query
    // says; its parameters are not looked at.
    auto bytes = take_stored(mutex_, [&]() -> StoredBytes {
      for (const auto& f : files_) {
        if (f.id == r.captures[0]) return f.bytes;
      }
      return nullptr;
    });
    if (!bytes) return FakeResponse::json(404, R"({"error":{"code":404,"message":"File not found"}})");
    return stored_answer(std::move(bytes));
  });
  route("DELETE", "/drive/v3/files/([^/]+)", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    auto it = std::find_if(files_.begin(), files_.end(),
                           [&](const Entry& f) { return f.id == r.captures[0]; });
    if (it == files_.end()) return FakeResponse::json(404, R"({"error":{"code":404}})");
    files_.erase(it);
    return FakeResponse::text(204, "");
  });
  route("POST", "/upload/drive/v3/files", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    // The two parts of the multipart/related body; the boundary comes from the
    // content type and the content lies between the second part's headers and
    // the closing delimiter.
    const std::string type = r.header("Content-Type").value_or("");
    // Everything after "boundary=" is the boundary, so it must be the last parameter of the header
    // and written without quotes.
    const auto at = type.find("boundary=");
    if (at == std::string::npos) return FakeResponse::json(400, R"({"error":"no boundary"})");
    const std::string boundary = type.substr(at + 9);
    const std::string& b = r.body;
    const std::string open = "--" + boundary + "\r\n";
    const std::string close = "\r\n--" + boundary + "--\r\n";
    // meta_start is the blank line that ends the first part's headers, and meta_end the line break
    // before the second delimiter; the metadata JSON lies between them.
    const auto meta_start = b.find("\r\n\r\n");
    const auto meta_end = b.find("\r\n" + open);
    if (!b.starts_with(open) || !b.ends_with(close) || meta_start == std::string::npos ||
        meta_end == std::string::npos) {
      return FakeResponse::json(400, R"({"error":"bad multipart"})");
    }
    // Starts the search past the line break (2) and the second delimiter, so the blank line found
    // belongs to the second part's headers.
    const auto data_start = b.find("\r\n\r\n", meta_end + 2 + open.size());
    const auto meta =
        nlohmann::json::parse(b.substr(meta_start + 4, meta_end - meta_start - 4), nullptr, false);
    // The size test lets content be empty but not overlap the closing delimiter. Malformed
    // metadata does not throw: parse() returns a discarded value, which is not an object.
    if (data_start == std::string::npos || data_start + 4 + close.size() > b.size() ||
        !meta.is_object() || !meta.contains("name")) {
      return FakeResponse::json(400, R"({"error":"bad metadata"})");
    }
    Entry f;
    f.name = meta["name"].get<std::string>();
    // Off the lock: the content is the body without its framing, cut in place (the bytes
    // move within pages already touched, no fresh ones).
    const std::size_t data_at = data_start + 4;
    // Must come before received_body(), since b refers to the request's body, which that call may
    // empty. The tail goes first because data_end counts from the body's start: with 200 bytes, a
    // 12-byte close and content at 80, the resize leaves 188 and the erase 108.
    const std::size_t data_end = b.size() - close.size();
    std::string content = received_body(r);
    content.resize(data_end);
    content.erase(0, data_at);
    f.bytes = std::make_shared<const std::string>(std::move(content));
    std::lock_guard lock(mutex_);
    // The id is given out and the entry appended under one lock, which keeps files_ in creation
    // order; the search and files() rely on that.
    f.id = "f" + std::to_string(++next_id_);
    f.created = next_id_;
    const std::string id = f.id;
    files_.push_back(std::move(f));
    // The file is already stored when the 500 goes out, so a client that simply repeats the upload
    // leaves two files under one name, which count_named() shows.
    if (lost_answers_ > 0) {
      --lost_answers_;
      return FakeResponse::json(500, R"({"error":{"code":500,"message":"backendError"}})");
    }
    return FakeResponse::json(200, R"({"id":")" + id + "\"}");
  });
}

std::vector<FakeGoogleDrive::File> FakeGoogleDrive::files() const {
  std::vector<Entry> taken;
  {
    std::lock_guard lock(mutex_);
    // Copies ids, names and pointers only; the contents are copied below, off the lock.
    taken = files_;
  }
  std::vector<File> out;
  for (const Entry& e : taken) out.push_back({e.id, e.name, *e.bytes, e.created});
  return out;
}
std::size_t FakeGoogleDrive::count_named(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(files_.begin(), files_.end(), [&](const Entry& f) { return f.name == name; }));
}
std::string FakeGoogleDrive::add_file(const std::string& name, std::string bytes) {
  auto stored = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(mutex_);
  // Braced initializers run from left to right, so the increment happens first and `created` gets
  // the same number as the id: "f7" goes with 7.
  Entry f{"f" + std::to_string(++next_id_), name, std::move(stored), next_id_};
  files_.push_back(f);
  return f.id;
}
// n must be at least 1: with 0 a listing would return an empty page whose token leads back to the
// same offset.
void FakeGoogleDrive::set_page_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = n;
}
// Replaces the number still pending instead of adding to it, so 0 ends the failures.
void FakeGoogleDrive::lose_upload_answers(std::size_t n) {
  std::lock_guard lock(mutex_);
  lost_answers_ = n;
}
void FakeGoogleDrive::set_about_json(std::string json) {
  std::lock_guard lock(mutex_);
  about_json_ = std::move(json);
}

// ---- Dropbox -----------------------------------------------------------------

namespace {
// `what` starts the error summary: "path" gives "path/not_found/..". The status is 409 because
// Dropbox reports errors specific to an endpoint that way, a missing file included.
FakeResponse dropbox_not_found(const char* what) {
  return FakeResponse::json(409, std::string(R"({"error_summary":")") + what +
                                     R"(/not_found/..","error":{".tag":"path"}})");
}
// Malformed text, a non-object, and a missing or non-string member all give nullopt, so the
// handlers need one check for any bad argument.
std::optional<std::string> json_string(const std::string& text, const char* member) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains(member) || !j[member].is_string()) return std::nullopt;
  return j[member].get<std::string>();
}
}  // namespace

void FakeDropbox::route(const std::string& method, const std::string& pattern,
                        FakeHandler handler) {
  server_.route(method, pattern, [this, handler = std::move(handler)](const FakeRequest& r) {
    if (auto scripted = script_.take(r)) return *scripted;
    return handler(r);
  });
}

FakeDropbox::FakeDropbox() {
  route("POST", "/oauth2/token", [this](const FakeRequest& r) { return oauth_.token_endpoint(r); });
  route("GET", "/oauth2/authorize", [this](const FakeRequest& r) { return oauth_.authorize(r); });
  route("POST", "/2/files/download", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    // Download and upload carry their JSON argument in this header, as the body is kept for file
    // content; the other file routes read theirs from the body.
    auto path = json_string(r.header("Dropbox-API-Arg").value_or(""), "path");
    if (!path) return FakeResponse::json(400, R"({"error":"bad arg"})");
    auto bytes = take_stored(mutex_, [&]() -> StoredBytes {
      auto it = files_.find(*path);
      return it == files_.end() ? nullptr : it->second;
    });
    if (!bytes) return dropbox_not_found("path");
    return stored_answer(std::move(bytes));
  });
  route("POST", "/2/files/upload", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    auto path = json_string(r.header("Dropbox-API-Arg").value_or(""), "path");
    if (!path) return FakeResponse::json(400, R"({"error":"bad arg"})");
    // The received body is kept as it is, not copied (the log then has none for this
    // request); the old content is freed off the lock.
    store(mutex_, files_, *path, std::make_shared<const std::string>(r.take_body()));
    return FakeResponse::json(200, nlohmann::json{{"path_display", *path}}.dump());
  });
  route("POST", "/2/files/delete_v2", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    auto path = json_string(r.body, "path");
    if (!path) return FakeResponse::json(400, R"({"error":"bad body"})");
    std::lock_guard lock(mutex_);
    // Removes the file and everything below the path, in the same way as the OneDrive delete.
    bool any = files_.erase(*path) > 0;
    for (auto it = files_.lower_bound(*path + "/");
         it != files_.end() && it->first.starts_with(*path + "/");) {
      it = files_.erase(it);
      any = true;
    }
    if (!any) return dropbox_not_found("path_lookup");
    return FakeResponse::json(200, R"({"metadata":{}})");
  });
  route("POST", "/2/files/list_folder", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    auto path = json_string(r.body, "path");
    if (!path) return FakeResponse::json(400, R"({"error":"bad body"})");
    return list_page(*path, 0);
  });
  route("POST", "/2/files/list_folder/continue", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    auto cursor = json_string(r.body, "cursor");
    // A cursor is "<offset>|<folder>", as list_page() writes it. Splitting at the first bar keeps
    // any bar inside the folder name: "500|/a|b" continues "/a|b" at 500. A missing cursor also
    // counts as having no bar, so the return below comes before it is dereferenced.
    const auto bar = cursor ? cursor->find('|') : std::string::npos;
    if (bar == std::string::npos) return FakeResponse::json(409, R"({"error_summary":"reset/"})");
    return list_page(cursor->substr(bar + 1), to_size(cursor->substr(0, bar), 0));
  });
  route("POST", "/2/users/get_space_usage", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    return FakeResponse::json(200, usage_json_);
  });
  route("POST", "/2/users/get_current_account", [this](const FakeRequest& r) {
    if (!oauth_.authorized(r)) return unauthorized();
    std::lock_guard lock(mutex_);
    return FakeResponse::json(200, account_json_);
  });
}

// Lists files at any depth below the folder, with no entries for folders. With 1200 files and
// pages of 500 the cursors hold 500, 1000 and 1200, and has_more is false on the third. Takes the
// lock itself, so callers must not hold it.
FakeResponse FakeDropbox::list_page(const std::string& folder, std::size_t offset) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& [p, _] : files_) {
    if (folder.empty() || p.starts_with(folder + "/")) paths.push_back(p);
  }
  // An empty root is a valid, empty listing; any other folder exists only while a file lies below
  // it.
  if (!folder.empty() && paths.empty()) return dropbox_not_found("path");
  nlohmann::json entries = nlohmann::json::array();
  const std::size_t end = std::min(paths.size(), offset + page_size_);
  for (std::size_t i = offset; i < end; ++i) {
    // Lower case is only for the path_lower member. Lookups compare the stored path exactly, so
    // path_display is the one that finds the file again.
    std::string lower = paths[i];
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    entries.push_back({{".tag", "file"}, {"path_display", paths[i]}, {"path_lower", lower}});
  }
  return FakeResponse::json(200, nlohmann::json{{"entries", entries},
                                                {"cursor", std::to_string(end) + "|" + folder},
                                                {"has_more", end < paths.size()}}
                                     .dump());
}

std::map<std::string, std::string> FakeDropbox::files() const { return copy_files(mutex_, files_); }
void FakeDropbox::put_file(const std::string& path, std::string bytes) {
  store(mutex_, files_, path, std::make_shared<const std::string>(std::move(bytes)));
}
// n must be at least 1: with 0 and files present, has_more would stay true while the cursor never
// moved on.
void FakeDropbox::set_page_size(std::size_t n) {
  std::lock_guard lock(mutex_);
  page_size_ = n;
}
// This and set_account_json() take the complete answer body, which is sent unparsed, unlike the
// OneDrive setters, whose text becomes one member of the answer.
void FakeDropbox::set_usage_json(std::string json) {
  std::lock_guard lock(mutex_);
  usage_json_ = std::move(json);
}
void FakeDropbox::set_account_json(std::string json) {
  std::lock_guard lock(mutex_);
  account_json_ = std::move(json);
}

}  // namespace velmora::testing
