#pragma once

// Scripted outcomes, a call log and an in-flight gauge shared by the fake stores.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/error.hpp"

namespace velmora::testing {

enum class FakeOp : std::uint8_t {
  Any,  // matches every operation in a rule
  Put,
  PutLocated,
  Get,
  GetLocated,
  Delete,
  Usage,
  List,
  RemovePrefix,
  RemovePrefixSecure,
  Flush,
  PutCheckpoint,
  History,
  GetAt,
};

struct FakeCall {
  FakeOp op;
  std::string key;  // key or prefix; empty for usage and flush
};

class FakeScript {
 public:
  // Called before the rules; an error it returns is the call's outcome.
  using Hook = std::function<std::optional<StorageError>(FakeOp, std::string_view key)>;

  // The next `times` calls of `op` on keys beginning with `key_prefix` fail with `error`
  // (times < 0: every such call). A rule for Put also matches PutLocated and
  // PutCheckpoint, one for Get also GetLocated and GetAt. Rules apply in the order added.
  void fail(FakeOp op, std::string key_prefix, StorageError error, int times = 1);
  void fail_always(FakeOp op, std::string key_prefix, StorageError error) {
    fail(op, std::move(key_prefix), std::move(error), -1);
  }
  void clear_rules();
  void set_hook(Hook hook);

  // Real sleeps added to each call of the operation (FakeOp::Any: every call); 0 by default.
  // A latency for Put also holds for PutLocated and PutCheckpoint, one for Get
  // for GetLocated and GetAt, unless those have their own.
  void set_latency(std::chrono::nanoseconds d, FakeOp op = FakeOp::Any);

  std::vector<FakeCall> calls() const;
  // Calls of the operation; Put counts PutLocated too and Get counts GetLocated.
  std::size_t count(FakeOp op) const;
  std::size_t count(FakeOp op, std::string_view key_prefix) const;
  void clear_log();

  int in_flight() const { return in_flight_.load(); }
  int max_in_flight() const { return max_in_flight_.load(); }
  void reset_max_in_flight() { max_in_flight_.store(in_flight_.load()); }

  // Logs the call, counts it in flight, sleeps its latency and returns its scripted error.
  // The returned guard ends the in-flight span when destroyed.
  class Span {
   public:
    explicit Span(FakeScript& s) : s_(&s) {}
    Span(Span&& o) noexcept : s_(o.s_), error(std::move(o.error)) { o.s_ = nullptr; }
    Span(const Span&) = delete;
    ~Span() {
      if (s_) s_->in_flight_.fetch_sub(1);
    }
    FakeScript* s_;
    std::optional<StorageError> error;
  };
  Span begin(FakeOp op, std::string_view key);

 private:
  struct Rule {
    FakeOp op;
    std::string prefix;
    StorageError error;
    int remaining;
  };
  static bool matches(FakeOp rule, FakeOp call);

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  Hook hook_;
  std::map<FakeOp, std::chrono::nanoseconds> latency_;
  std::vector<FakeCall> calls_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
};

}  // namespace velmora::testing
