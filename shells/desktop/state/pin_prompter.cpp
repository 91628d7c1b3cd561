/*
 * Lets a blocking caller wait for a PIN that another thread delivers. ask numbers each request in
 * asked_, and answer closes it by raising answered_ to that number under the mutex.
 */
#include "shells/desktop/state/pin_prompter.hpp"

namespace velmora::commands {

PinPrompter::PinPrompter(Emit emit, std::chrono::milliseconds limit) : emit_(std::move(emit)), limit_(limit) {}

std::optional<std::string> PinPrompter::ask(bool retry) {
  std::unique_lock lock(mutex_);
  const std::uint64_t mine = ++asked_;
  waiting_ = true;
  pin_.reset();
  lock.unlock();
  if (emit_) emit_("passkey-pin-request", retry ? Json{{"ritentativo", true}} : Json::object());
  lock.lock();
  // The lock is free during the emit, so an answer may already have come; the predicate sees that
  // and returns at once.
  cv_.wait_for(lock, limit_, [&] { return answered_ >= mine; });
  waiting_ = false;
  // After a timeout this closes the request, so a late answer is refused.
  answered_ = asked_;
  std::optional<std::string> pin = std::move(pin_);
  pin_.reset();
  return pin;
}

void PinPrompter::touch(bool on) {
  if (emit_) emit_("passkey-touch", Json{{"attivo", on}});
}

bool PinPrompter::answer(std::optional<std::string> pin) {
  {
    std::lock_guard lock(mutex_);
    if (!waiting_ || answered_ >= asked_) return false;
    pin_ = std::move(pin);
    answered_ = asked_;
  }
  cv_.notify_all();
  return true;
}

void PinPrompter::abandon() { (void)answer(std::nullopt); }

bool PinPrompter::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_ && answered_ < asked_;
}

}  // namespace velmora::commands
