#pragma once
// What the shell sees of the page: commands arrive by name with one JSON
// argument object and are answered exactly once; events go out by name with a
// JSON payload. Two hosts implement it: the WebKitGTK window and the loopback
// HTTP host for a browser.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace velmora::platform::webview {

// The one answer of one command call. Copies share the call: whichever
// answers first wins, later answers are dropped, and a call whose last copy
// goes away unanswered is rejected, so the page never waits forever.
class Responder {
 public:
  // resolve gets the JSON text of the result; reject the plain error text.
  using Sink = std::function<void(bool ok, std::string text)>;
  explicit Responder(Sink sink);
  void resolve(std::string json) const { answer(true, std::move(json)); }
  void reject(std::string text) const { answer(false, std::move(text)); }
  bool answered() const;

 private:
  struct Call;
  void answer(bool ok, std::string text) const;
  std::shared_ptr<Call> call_;
};

using CommandHandler =
    std::function<void(const std::string& name, const std::string& args_json, Responder reply)>;

class PageHost {
 public:
  virtual ~PageHost() = default;
  // Set before the page loads; called on the main thread.
  virtual void set_command_handler(CommandHandler handler) = 0;
  // From any thread; delivered on the main thread. Events sent before the page
  // listens are held until it does.
  virtual void emit(const std::string& event, const std::string& payload_json) = 0;
};

// The page's record of one answer: {"ok":true,"value":…} with the result's
// JSON text taken as it is (null when it is not JSON), or {"ok":false,
// "error":"…"}. The result is checked, not rebuilt: a large listing is not
// parsed into a tree and written out again on its way to the page.
std::string answer_record(bool ok, const std::string& text);

// Queues fn to run on the main thread's GLib context (the default one), also
// when called from the main thread itself.
void post_to_main(std::function<void()> fn);
// Called once the main loop has ended for good: later posts are dropped
// unrun, and so is every post still waiting.
void stop_posting_to_main();

}  // namespace velmora::platform::webview
