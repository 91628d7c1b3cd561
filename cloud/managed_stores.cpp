/*
 * Stores and fetches chunks and blobs through the service's HTTP API, for RestChunkStore and for
 * CpSession as a blob store. Requests are built by keyed as a method, a path and one query pair,
 * then pass through detail::send, mostly by way of the list, get, put and delete helpers, which
 * decide what a 404 means. Base address, token, client and perf hooks come from a CpSession in
 * both cases. Chunk calls and the plain blob get and put also write a timing line when the perf
 * log is on; the other blob calls write none.
 */
#include "cloud/managed_stores.hpp"

#include <optional>

namespace velmora::cloud {
namespace {

// An empty result means the log is off, and then the clock is not read at all. Callers use it both
// as the start time and as the decision to log, so a log switched on during a request yields no
// line with a false duration.
std::optional<PerfInstant> start(const PerfHooks& p) {
  if (!p.log->enabled()) return std::nullopt;
  return p.now();
}

std::uint64_t elapsed_ms(const PerfHooks& p, std::optional<PerfInstant> t0) {
  return t0 ? perf_ms_between(*t0, p.now()) : 0;
}

// More query pairs can be appended afterwards, as put_checkpoint and get_at do.
detail::Call keyed(std::string method, std::string path, std::string_view name,
                   std::string_view value) {
  detail::Call c;
  c.method = std::move(method);
  c.path = std::move(path);
  c.query = {{std::string(name), std::string(value)}};
  return c;
}

StorageResult<std::vector<std::string>> list_keys(const CpHttpPtr& http, const std::string& base,
                                                  const std::string& token, const char* path,
                                                  std::string_view prefix) {
  auto call = keyed("GET", path, "prefix", prefix);
  // 256 << 20 is 268,435,456 bytes; the whole listing arrives in one answer, with no paging.
  call.max_body = detail::kMaxListAnswer;
  auto a = detail::send(http, base, token, call);
  if (!a) return std::unexpected(a.error());
  // Must come before decoding: the HTTP client reports an over-long answer with an empty body,
  // which would otherwise surface as a decoding error.
  if (a->body_too_large) return std::unexpected(detail::too_large_error());
  auto r = decode<ListResp>(to_string(a->body));
  if (!r) return std::unexpected(StorageError::backend("error decoding response body"));
  return std::move(r->keys);
}

// GET of a key where 404 means absent.
StorageResult<Bytes> get_object(const CpHttpPtr& http, const std::string& base,
                                const std::string& token, detail::Call call, bool& miss) {
  miss = false;
  // Passing 404 brings it back as an answer, so miss separates an absent key from a failure such
  // as a lost connection. The caller gets an error in both cases, and only the log treats them
  // differently.
  auto a = detail::send(http, base, token, call, {404});
  if (!a) return std::unexpected(a.error());
  if (a->status == 404) {
    miss = true;
    return std::unexpected(StorageError::not_found());
  }
  return std::move(a->body);
}

StorageResult<void> put_object(const CpHttpPtr& http, const std::string& base,
                               const std::string& token, detail::Call call, ByteView bytes) {
  // The body is borrowed, not copied, so the caller's bytes must stay valid until send returns.
  call.raw = bytes;
  call.read_body = false;
  auto a = detail::send(http, base, token, call);
  if (!a) return std::unexpected(a.error());
  return {};
}

StorageResult<void> delete_object(const CpHttpPtr& http, const std::string& base,
                                  const std::string& token, detail::Call call) {
  call.read_body = false;
  // With 404 accepted, deleting a key twice succeeds both times.
  auto a = detail::send(http, base, token, call, {404});
  if (!a) return std::unexpected(a.error());
  return {};
}

}  // namespace

// ---- chunk store ----

RestChunkStore::RestChunkStore(const CpSession& s)
    : base_url_(s.base_url()), token_(s.token()), http_(s.http()), perf_(s.options().perf) {}

StorageResult<void> RestChunkStore::put(std::string_view key, ByteView bytes) {
  auto t0 = start(perf_);
  auto r = put_object(http_, base_url_, token_, keyed("PUT", "/v1/chunk", "key", key), bytes);
  // Failed requests leave no line, so the timings describe completed uploads only.
  if (r && t0) {
    perf_.log->line(
        "rest.chunk.put",
        {{"key", perf_short_id(key)}, {"bytes", bytes.size()}, {"ms", elapsed_ms(perf_, t0)}});
  }
  return r;
}

StorageResult<Bytes> RestChunkStore::get(std::string_view key) {
  auto t0 = start(perf_);
  bool miss = false;
  auto r = get_object(http_, base_url_, token_, keyed("GET", "/v1/chunk", "key", key), miss);
  // A miss is a completed round trip and is logged with a word in place of the size; other
  // failures are not logged.
  if (t0 && (r || miss)) {
    const std::string id = perf_short_id(key);
    if (r) {
      perf_.log->line("rest.chunk.get",
                      {{"key", id}, {"bytes", r->size()}, {"ms", elapsed_ms(perf_, t0)}});
    } else {
      perf_.log->line("rest.chunk.get",
                      {{"key", id}, PerfField::word("miss"), {"ms", elapsed_ms(perf_, t0)}});
    }
  }
  return r;
}

StorageResult<void> RestChunkStore::remove(std::string_view key) {
  auto t0 = start(perf_);
  auto r = delete_object(http_, base_url_, token_, keyed("DELETE", "/v1/chunk", "key", key));
  // An already absent chunk is logged like a real deletion, since delete_object does not report
  // the difference.
  if (r && t0)
    perf_.log->line("rest.chunk.delete",
                    {{"key", perf_short_id(key)}, {"ms", elapsed_ms(perf_, t0)}});
  return r;
}

StorageResult<std::vector<std::string>> RestChunkStore::list(std::string_view prefix) {
  auto t0 = start(perf_);
  auto r = list_keys(http_, base_url_, token_, "/v1/chunks", prefix);
  if (r && t0) {
    perf_.log->line(
        "rest.chunk.list",
        {{"prefix", perf_short_id(prefix)}, {"keys", r->size()}, {"ms", elapsed_ms(perf_, t0)}});
  }
  return r;
}

// ---- blob store (the session itself) ----

StorageResult<Bytes> CpSession::get(std::string_view key) {
  // The hooks are those the session was created with, so blob and chunk lines from one session go
  // to the same log and clock.
  const PerfHooks& perf = options_.perf;
  auto t0 = start(perf);
  bool miss = false;
  auto r = get_object(http_, base_url_, token_, keyed("GET", "/v1/blob", "key", key), miss);
  if (t0 && (r || miss)) {
    const std::string id = perf_short_id(key);
    if (r) {
      perf.log->line("rest.blob.get",
                     {{"key", id}, {"bytes", r->size()}, {"ms", elapsed_ms(perf, t0)}});
    } else {
      perf.log->line("rest.blob.get",
                     {{"key", id}, PerfField::word("miss"), {"ms", elapsed_ms(perf, t0)}});
    }
  }
  return r;
}

StorageResult<void> CpSession::put(std::string_view key, ByteView bytes) {
  const PerfHooks& perf = options_.perf;
  auto t0 = start(perf);
  auto r = put_object(http_, base_url_, token_, keyed("PUT", "/v1/blob", "key", key), bytes);
  if (r && t0) {
    perf.log->line(
        "rest.blob.put",
        {{"key", perf_short_id(key)}, {"bytes", bytes.size()}, {"ms", elapsed_ms(perf, t0)}});
  }
  return r;
}

StorageResult<void> CpSession::put_checkpoint(std::string_view key, ByteView bytes) {
  auto call = keyed("PUT", "/v1/blob", "key", key);
  // The same request as a plain put apart from this pair: the query holds key=<key> and
  // checkpoint=1.
  call.query.emplace_back("checkpoint", "1");
  return put_object(http_, base_url_, token_, std::move(call), bytes);
}

StorageResult<void> CpSession::remove(std::string_view key) {
  return delete_object(http_, base_url_, token_, keyed("DELETE", "/v1/blob", "key", key));
}

StorageResult<void> CpSession::remove_prefix(std::string_view prefix) {
  auto keys = list_keys(http_, base_url_, token_, "/v1/blobs", prefix);
  if (!keys) return std::unexpected(keys.error());
  // Not atomic: keys are deleted one request at a time and the first failure ends the loop. If the
  // second of three fails, the first is gone and the third untouched; calling again lists what
  // remains. An empty listing succeeds, and keys added after the listing are not removed.
  for (const auto& k : *keys) {
    if (auto r = remove(k); !r) return r;
  }
  return {};
}

StorageResult<std::vector<std::uint64_t>> CpSession::history(std::string_view key) {
  auto call = keyed("GET", "/v1/history", "key", key);
  call.max_body = detail::kMaxListAnswer;
  // No status is passed through here, so a 404 is a failure and not an empty history.
  auto a = detail::send(http_, base_url_, token_, call);
  if (!a) return std::unexpected(a.error());
  if (a->body_too_large) return std::unexpected(detail::too_large_error());
  auto r = decode<HistoryResp>(to_string(a->body));
  if (!r) return std::unexpected(StorageError::backend("error decoding response body"));
  return std::move(r->versions);
}

StorageResult<Bytes> CpSession::get_at(std::string_view key, std::uint64_t at) {
  auto call = keyed("GET", "/v1/blob", "key", key);
  call.query.emplace_back("at", std::to_string(at));
  // Required by get_object but not used: a missing version reaches the caller as the not-found
  // error.
  bool miss = false;
  return get_object(http_, base_url_, token_, std::move(call), miss);
}

}  // namespace velmora::cloud
