/*
 * Decides the outcome of a fake store's calls. begin() counts the call in flight, logs it, waits
 * out the latency, asks the hook, then tries the rules in the order they were added, and returns a
 * span that carries the error, if there is one. The rules, hook, latencies and log share one
 * mutex; the in-flight figures are atomics.
 */
#include "tests/support/fake_script.hpp"

#include <algorithm>
#include <thread>

namespace velmora::testing {

void FakeScript::fail(FakeOp op, std::string key_prefix, StorageError error, int times) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{op, std::move(key_prefix), std::move(error), times});
}

void FakeScript::clear_rules() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  // Latencies and the log stay as they are.
  hook_ = nullptr;
}

void FakeScript::set_hook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void FakeScript::set_latency(std::chrono::nanoseconds d, FakeOp op) {
  std::lock_guard lock(mutex_);
  latency_[op] = d;
}

std::vector<FakeCall> FakeScript::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FakeScript::count(FakeOp op) const { return count(op, ""); }

std::size_t FakeScript::count(FakeOp op, std::string_view key_prefix) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& c : calls_) {
    // Narrower than matches(): a Put count leaves out PutCheckpoint, and a Get count leaves out
    // GetAt.
    bool same = c.op == op || (op == FakeOp::Put && c.op == FakeOp::PutLocated) ||
                (op == FakeOp::Get && c.op == FakeOp::GetLocated) || op == FakeOp::Any;
    if (same && c.key.compare(0, key_prefix.size(), key_prefix) == 0) ++n;
  }
  return n;
}

void FakeScript::clear_log() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

bool FakeScript::matches(FakeOp rule, FakeOp call) {
  if (rule == FakeOp::Any || rule == call) return true;
  // Works one way only: a Put rule also hits PutLocated, but a PutLocated rule does not hit Put.
  if (rule == FakeOp::Put) return call == FakeOp::PutLocated || call == FakeOp::PutCheckpoint;
  if (rule == FakeOp::Get) return call == FakeOp::GetLocated || call == FakeOp::GetAt;
  return false;
}

FakeScript::Span FakeScript::begin(FakeOp op, std::string_view key) {
  int now = in_flight_.fetch_add(1) + 1;
  int seen = max_in_flight_.load();
  // A failed exchange reloads seen, so the loop ends once the maximum is at least now.
  while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
  }
  Span span(*this);
  std::chrono::nanoseconds sleep{0};
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(FakeCall{op, std::string(key)});
    // The operation's own latency, else that of the operation whose rules
    // it follows (a Put latency holds for PutLocated too), else Any's.
    if (auto it = latency_.find(op); it != latency_.end()) {
      sleep = it->second;
    } else if (auto wider = std::find_if(latency_.begin(), latency_.end(),
                                         [&](const auto& l) { return l.first != FakeOp::Any && matches(l.first, op); });
               wider != latency_.end()) {
      sleep = wider->second;
    } else if (auto any = latency_.find(FakeOp::Any); any != latency_.end()) {
      sleep = any->second;
    }
    // Copied so that it runs without the mutex and may itself call the script's methods.
    hook = hook_;
  }
  if (sleep.count() > 0) std::this_thread::sleep_for(sleep);
  if (hook) {
    if (auto e = hook(op, key)) {
      span.error = std::move(e);
      return span;
    }
  }
  std::lock_guard lock(mutex_);
  for (auto& r : rules_) {
    // A count of 2 fails two matching calls, then the search moves on to later rules; a negative
    // count is not used up.
    if (r.remaining == 0 || !matches(r.op, op)) continue;
    if (key.compare(0, r.prefix.size(), r.prefix) != 0) continue;
    if (r.remaining > 0) --r.remaining;
    span.error = r.error;
    break;
  }
  return span;
}

}  // namespace velmora::testing
