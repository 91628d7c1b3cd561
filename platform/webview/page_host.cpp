#include "platform/webview/page_host.hpp"

#include <glib.h>

#include <mutex>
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
gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}
void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

}  // namespace velmora::platform::webview
