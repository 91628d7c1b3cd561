/*
 * Runs the shell without a display by working through a queue on the thread that called run.
 * run_on_main, invoke and exit may come from other threads; they change the shared state under one
 * mutex and wake the loop. Emitted events are stored under that mutex until take_events collects
 * them. The state must be managed before run, and the set-up hook finishes before the first queued
 * work starts.
 */
#include "shells/desktop/host/headless_framework.hpp"
#include "types/result.hpp"

#include <csignal>
#include <cstdio>

#include <atomic>
#include <chrono>

namespace velmora::shell {

namespace {

// Process-wide because a signal handler receives no object pointer; it does no more than store the
// number here for the loop to find.
std::atomic<int> g_signal{0};

extern "C" void on_stop_signal(int sig) { g_signal.store(sig, std::memory_order_relaxed); }

}  // namespace

Result<void, std::string> NoOpener::open_path(const std::filesystem::path&) {
  return std::unexpected(std::string("nessun programma disponibile per aprire i file"));
}

Result<void, std::string> NoOpener::open_url(const std::string&) {
  return std::unexpected(std::string("nessun programma disponibile per aprire gli indirizzi"));
}

HeadlessFramework::HeadlessFramework(std::shared_ptr<SystemOpener> opener, bool announce)
    : opener_(std::move(opener)), announce_(announce) {}

HeadlessFramework::~HeadlessFramework() = default;

void HeadlessFramework::register_single_instance(SecondInstanceHandler) {
  // One instance per product folder is the desktop layer's business; the
  // headless run has no window to hand over to.
}

void HeadlessFramework::manage(std::shared_ptr<AppState> state) { state_ = std::move(state); }
void HeadlessFramework::set_setup(SetupHook hook) { setup_ = std::move(hook); }
void HeadlessFramework::set_window_event_handler(WindowEventHandler handler) {
  window_handler_ = std::move(handler);
}
void HeadlessFramework::set_invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
}

Result<int, std::string> HeadlessFramework::run(std::vector<std::string>) {
  if (!state_) return std::unexpected(std::string("stato dell'applicazione mancante"));
  if (setup_) {
    if (auto ok = setup_(*this); !ok) return std::unexpected(ok.error());
  }
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // The previous signal actions are kept and put back after the loop, so the caller's own handling
  // returns.
  struct sigaction old_int {}, old_term {};
  sigaction(SIGINT, &sa, &old_int);
  sigaction(SIGTERM, &sa, &old_term);
  std::unique_lock lock(mu_);
  running_ = true;
  if (announce_) {
    std::fputs("velmora: in esecuzione senza finestra (Ctrl+C per uscire)\n", stderr);
  }
  for (;;) {
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The lock is released during the work because a queued function may itself call emit,
      // run_on_main or exit, which take the same mutex and would deadlock.
      lock.unlock();
      fn();
      lock.lock();
    }
    // Tested only once the queue is empty: if a queued function calls exit(3), the functions
    // behind it still run, and then run returns 3. A requested exit also wins over a signal, which
    // gives 0.
    if (exit_requested_) break;
    if (g_signal.load(std::memory_order_relaxed) != 0) {
      exit_code_ = 0;
      break;
    }
    // A signal cannot notify the condition variable: look again now and then.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  running_ = false;
  const int code = exit_code_;
  lock.unlock();
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  return code;
}

void HeadlessFramework::emit(std::string_view event, const nlohmann::json& payload) {
  std::lock_guard lock(mu_);
  events_.emplace_back(std::string(event), payload);
}

void HeadlessFramework::run_on_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void HeadlessFramework::exit(int code) {
  {
    std::lock_guard lock(mu_);
    exit_requested_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

void HeadlessFramework::invoke(std::string name, nlohmann::json args, Responder::Reply reply) {
  // The call holds a move-only responder, but std::function needs a copyable target, so the lambda
  // shares a pointer instead. If the queue is destroyed before the call runs, the responder's
  // destructor rejects it.
  auto call = std::make_shared<InvokeCall>();
  call->name = std::move(name);
  call->args = std::move(args);
  call->responder = Responder(std::move(reply));
  run_on_main([this, call] { deliver_invoke(invoke_handler_, std::move(*call)); });
}

std::vector<std::pair<std::string, nlohmann::json>> HeadlessFramework::take_events() {
  std::lock_guard lock(mu_);
  // Swapping in an empty list under the lock means an event emitted meanwhile lands in this batch
  // or the next, not in both.
  return std::exchange(events_, {});
}

bool HeadlessFramework::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace velmora::shell
