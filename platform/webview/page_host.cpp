#include "platform/webview/page_host.hpp"

#include <glib.h>

#include <mutex>
#include <unordered_set>
#include <vector>
#include <nlohmann/json.hpp>

namespace velmora::platform::webview {

struct Responder::Call {
  Sink sink;
  std::atomic<bool> done{false};
  ~Call() {
    if (!done.exchange(true)) sink(false, "Nessuna risposta dal programma.");
  }
};

Responder::Responder(Sink sink) : call_(std::make_shared<Call>()) { call_->sink = std::move(sink); }

bool Responder::answered() const { return call_->done.load(); }

void Responder::answer(bool ok, std::string text) const {
  if (call_->done.exchange(true)) return;
  call_->sink(ok, std::move(text));
}

std::string answer_record(bool ok, const std::string& text) {
  if (!ok) return nlohmann::json{{"ok", false}, {"error", text}}.dump();
  if (!nlohmann::json::accept(text)) return R"({"ok":true,"value":null})";
  std::string out;
  out.reserve(text.size() + 24);
  out += R"({"ok":true,"value":)";
  out += text;
  out += '}';
  return out;
}

namespace {

// Work posted to the main loop and not run yet. Once the loop has ended
// nothing more is posted, and what waits is dropped unrun: its owners (a
// picker's promise, a call's responder) then answer as cancelled instead of
// waiting for a loop that will not run again.
struct Posted {
  std::function<void()> fn;
};
std::mutex g_posted_mu;
bool g_posting_stopped = false;
std::unordered_set<Posted*> g_posted;

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  std::function<void()> fn;
  {
    std::lock_guard lock(g_posted_mu);
    if (!g_posted.erase(posted)) return G_SOURCE_REMOVE;  // dropped at the stop
    fn = std::move(posted->fn);
  }
  fn();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  {
    std::lock_guard lock(g_posted_mu);
    g_posted.erase(posted);
  }
  delete posted;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  {
    std::lock_guard lock(g_posted_mu);
    if (!g_posting_stopped) {
      auto* posted = new Posted{std::move(fn)};
      g_posted.insert(posted);
      g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
      return;
    }
  }
  // The loop has ended: `fn` is dropped here, off the lock.
}

void stop_posting_to_main() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(g_posted_mu);
    g_posting_stopped = true;
    for (Posted* p : g_posted) dropped.push_back(std::move(p->fn));
    g_posted.clear();
  }
}

}  // namespace velmora::platform::webview
