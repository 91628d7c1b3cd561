/*
 * Shows the page in a GTK window and carries JSON between it and the program. A call from the page
 * reaches on_message, which checks its origin and secret, hands it to the command handler and
 * settles the page's promise through a Responder. Events travel the other way through emit,
 * deliver and send, and wait in a queue until the injected script reports that it is ready. Both
 * directions share one Impl, which the GTK and WebKit callbacks get as a raw pointer and queued
 * events as a weak one. The command handler belongs in place before load, since calls made without
 * one are rejected.
 */
#include "platform/webview/window_host.hpp"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "platform/webview/json_guard.hpp"
#include "platform/webview/loopback_host.hpp"  // random_token

namespace velmora::platform::webview {

std::string window_bridge_script(const std::string& secret) {
  std::string js = R"JS((() => {
  'use strict';
  const secret = '@SECRET@';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!channel) return;
  const post = (msg) => channel.postMessage(JSON.stringify(Object.assign({ s: secret }, msg)));
  const listeners = new Map();
  const held = new Map();
  function invoke(cmd, args) {
    return post({ k: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }).then(
      (reply) => {
        const r = JSON.parse(reply);
        if (r.ok) return r.value;
        throw String(r.error);
      },
      () => { throw 'Collegamento con il programma non disponibile.'; });
  }
  function deliver(event, payload) {
    const hs = listeners.get(event);
    if (!hs || hs.size === 0) {
      if (!held.has(event)) held.set(event, []);
      held.get(event).push(payload);
      return;
    }
    for (const h of Array.from(hs)) {
      try { h({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }
  function listen(event, handler) {
    event = String(event);
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    const waiting = held.get(event);
    if (waiting) {
      held.delete(event);
      setTimeout(() => { for (const p of waiting) deliver(event, p); });
    }
    return Promise.resolve(() => { const hs = listeners.get(event); if (hs) hs.delete(handler); });
  }
  Object.defineProperty(window, '__VELMORA__', {
    value: Object.freeze({ invoke, listen, __emit: (e, p) => deliver(e, JSON.parse(p)) }),
    writable: false, configurable: false, enumerable: false,
  });
  post({ k: 'ready' });
})();
)JS";
  // 8 is the length of the placeholder, which occurs once in the script.
  js.replace(js.find("@SECRET@"), 8, secret);
  return js;
}

// Held by a shared_ptr so that an event still queued when the window goes can find out through a
// weak_ptr. Apart from the atomic counter, the fields have no locking and belong to the main
// thread once the window is in use.
struct WindowHost::Impl {
  const PageSource* pages = nullptr;
  WindowConfig config;
  std::string secret = random_token();
  GtkWidget* window = nullptr;
  // Null again after destroy, which is how send, deliver and load know to do nothing.
  WebKitWebView* view = nullptr;
  // Holds a reference of its own, released in destroy.
  WebKitUserContentManager* content = nullptr;
  CommandHandler handler;
  std::function<void()> on_close;
  bool ready = false;  // the bridge of the current document is up
  // Event name and payload, oldest first, waiting for the ready message.
  std::deque<std::pair<std::string, std::string>> held;
  std::atomic<int> queued{0};  // events posted to the main thread, not yet delivered

  // The payload is JSON text and is dumped once more as a string, which yields a quoted literal
  // for the script; __emit parses it back. Event x with payload {"a":1} becomes
  // __emit("x","{\"a\":1}"). Both texts must be valid UTF-8, or dump throws.
  void send(const std::string& event, const std::string& payload) {
    if (!view) return;
    std::string js = "window.__VELMORA__ && window.__VELMORA__.__emit(" + nlohmann::json(event).dump() +
                     "," + nlohmann::json(payload).dump() + ");";
    // -1 means the script ends at its null byte. No callback is given, so the result of the script
    // is not looked at.
    webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  // Main thread only. Before the page's bridge is up, events wait for it.
  void deliver(const std::string& event, const std::string& payload) {
    if (!view) return;
    if (!ready) {
      held.emplace_back(event, payload);
      return;
    }
    send(event, payload);
  }
  bool from_our_page() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri && std::string_view(uri).starts_with("velmora://app/");
  }
};

namespace {

using Impl = WindowHost::Impl;

// Answers one request for the page's scheme, either with an error or with the file and its
// headers.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  // Despite its name this holds the whole URI, so the prefix test below covers both scheme and
  // host.
  std::string_view host = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  std::optional<LoadedFile> file;
  if (host.starts_with("velmora://app/") && impl->pages) file = impl->pages->load(path);
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Non trovato.");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The body moves to the heap because WebKit may read the stream after this function has
  // returned. The GBytes points into that string without copying and deletes it when its last
  // reference goes.
  auto* bytes = new std::string(std::move(file->body));
  GBytes* gb = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                          [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gb)));
  // Only the part before the parameters: "text/html; charset=utf-8" gives "text/html". Without a
  // semicolon find returns npos and the whole text is kept.
  std::string ctype = file->content_type.substr(0, file->content_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, ctype.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (file->is_html)
    soup_message_headers_append(headers, "Content-Security-Policy",
                                std::string(kContentSecurityPolicy).c_str());
  // The headers given here replace the content type set above: repeat it,
  // or a script under nosniff is refused.
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds what it still needs, so the references made here are dropped.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gb);
}

// Handles one message from the page and returns TRUE on every path, as the reply is dealt with
// here. Refusals are sent as ordinary replies with ok false, so the page's invoke throws their
// error text. Refusals and the ready message are answered before returning; an invoke is answered
// whenever its Responder is used.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  JSCContext* ctx = jsc_value_get_context(value);
  auto answer = [reply, ctx](const std::string& text) {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  };
  auto refuse = [&] {
    answer(nlohmann::json{{"ok", false}, {"error", "Richiesta rifiutata."}}.dump());
    return TRUE;
  };
  // The sender's page is checked before the text is even copied out.
  if (!jsc_value_is_string(value) || !impl->from_our_page()) return refuse();
  char* raw = jsc_value_to_string(value);
  const std::string_view text(raw);
  // Checked before any JSON code recurses into it (see json_guard.hpp).
  const bool bounded = text.size() <= kMaxCallBytes && json_depth_within(text);
  // With exceptions turned off, malformed text gives a discarded value, the same one used here for
  // text over the limits.
  auto msg = bounded ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
  ::explicit_bzero(raw, text.size());
  // text points into raw and must not be used from here on.
  g_free(raw);
  if (!bounded) {
    answer(nlohmann::json{{"ok", false}, {"error", "Richiesta non valida."}}.dump());
    return TRUE;
  }
  // The order matters: indexing a value that is neither object nor null throws, and get throws on
  // a value of another type, so each test guards the ones after it.
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("s") || !msg["s"].is_string() ||
      msg["s"].get<std::string>() != impl->secret || !msg.contains("k"))
    return refuse();
  // A kind that is not a string becomes empty, matches neither known kind and is refused below.
  const std::string kind = msg["k"].is_string() ? msg["k"].get<std::string>() : "";
  if (kind == "ready") {
    // From here deliver sends directly. The events held so far follow in the order they came; each
    // is moved out of the queue before it is sent.
    impl->ready = true;
    answer("{\"ok\":true,\"value\":null}");
    while (!impl->held.empty()) {
      auto [e, p] = std::move(impl->held.front());
      impl->held.pop_front();
      impl->send(e, p);
    }
    return TRUE;
  }
  if (kind != "invoke" || !msg.contains("cmd") || !msg["cmd"].is_string()) return refuse();
  const std::string name = msg["cmd"].get<std::string>();
  // Arguments travel on as JSON text; a call without any gets an empty object.
  std::string args = msg.contains("args") ? msg["args"].dump() : "{}";
  // name and args are taken out first, since nothing may be read from msg after this.
  wipe_json(msg);
  // The answer may come after this callback has returned, so reply and context are kept alive by a
  // reference each. Sending the answer releases both, which makes one answer per call the rule.
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  // The answer may come from any thread; it goes back to the page on the main
  // one, at once when it is given there (no extra turn of the main loop).
  Responder responder([reply, ctx](bool ok, std::string text) {
    // Mutable so that the captured text can be wiped once the record is built; the record in turn
    // is wiped once its JavaScript string exists.
    auto send = [reply, ctx, ok, text = std::move(text)]() mutable {
      std::string record = answer_record(ok, text);
      wipe(text);
      JSCValue* jv = jsc_value_new_string(ctx, record.c_str());
      wipe(record);
      webkit_script_message_reply_return_value(reply, jv);
      g_object_unref(jv);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    if (g_main_context_is_owner(g_main_context_default())) send();
    else post_to_main(std::move(send));
  });
  // Without a handler the call is rejected at once, so the page's promise does not stay pending.
  if (!impl->handler) {
    responder.reject("Command " + name + " not found");
  } else {
    // A handler that finishes its work later needs its own copy of args, because this string is
    // wiped as soon as the call returns.
    impl->handler(name, args, responder);
  }
  wipe(args);  // the handler took what it needs
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // A missing address counts as a foreign one and is ignored.
    if (!uri || !std::string_view(uri).starts_with("velmora://app/")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// A new document starts without a bridge. Clearing ready makes events wait for its ready message
// instead of being lost during a reload.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Impl*>(data)->ready = false;
}

// TRUE keeps GTK from destroying the window, its default for this event. With no close handler
// set, the request therefore has no effect.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->on_close) impl->on_close();
  return TRUE;  // the window stays; the handler decides
}

}  // namespace

// Builds from the inside out: the scheme and the injected script are set up before the view that
// uses them, and the view before its window. Nothing is loaded or shown yet; load and show do
// that.
WindowHost::WindowHost(const PageSource& pages, WindowConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->pages = &pages;
  impl_->config = std::move(config);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, std::string(kScheme).c_str(), serve_scheme, impl_.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Pages of the scheme count as a secure context, as those over HTTPS do.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  impl_->content = webkit_user_content_manager_new();
  // This name must match messageHandlers.velmora in the bridge script, which gives up silently
  // when it finds no such channel.
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, "velmora",
                                                                         nullptr);
  g_signal_connect(impl_->content, "script-message-with-reply-received", G_CALLBACK(on_message),
                   impl_.get());
  std::string js = window_bridge_script(impl_->secret);
  // Document start puts the bridge in place before the page's own scripts run. The two null lists
  // mean no filter by address, so on_message checks the page's address itself.
  WebKitUserScript* script =
      webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);

  // Context and content manager can only be given while the view is being created, hence
  // g_object_new with properties. The view keeps its own reference to the context, so ours can go.
  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", impl_->content, nullptr));
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(impl_->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(on_load_changed), impl_.get());

  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(impl_->window), impl_->config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), impl_->config.width, impl_->config.height);
  GdkGeometry hints{};
  hints.min_width = impl_->config.min_width;
  hints.min_height = impl_->config.min_height;
  // Only the minimum size is flagged, so GTK ignores the other zeroed fields of hints.
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The window takes over the view's floating reference, so destroying the window also disposes of
  // the view.
  gtk_container_add(GTK_CONTAINER(impl_->window), GTK_WIDGET(impl_->view));
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(on_delete), impl_.get());
}

WindowHost::~WindowHost() { destroy(); }

// Can be called more than once: the window pointer marks whether there is anything left to do.
// Signals are disconnected while their objects still exist, and the pointers are cleared before
// the widget is destroyed, so code that runs during the teardown sees a closed window.
void WindowHost::destroy() {
  if (impl_->window) {
    g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
    g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
    GtkWidget* w = impl_->window;
    impl_->window = nullptr;
    impl_->view = nullptr;
    gtk_widget_destroy(w);
    g_object_unref(impl_->content);
    impl_->content = nullptr;
  }
}

void WindowHost::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

void WindowHost::set_close_handler(std::function<void()> handler) { impl_->on_close = std::move(handler); }

// The payload must be valid JSON, as the page parses it. Once the view is gone, the event is
// dropped.
void WindowHost::emit(const std::string& event, const std::string& payload_json) {
  // On the main thread the event goes to the page at once instead of waiting
  // for another turn of the loop, unless events from other threads are still
  // queued: those were sent first and keep their place.
  if (g_main_context_is_owner(g_main_context_default()) && impl_->queued.load() == 0) {
    impl_->deliver(event, payload_json);
    return;
  }
  // Counted before posting, so an emit on the main thread sees it and queues behind. If a worker
  // has queued A and the main thread then emits B, the count is 1 and B is posted after A. The
  // order rests on post_to_main running its tasks in the order given.
  impl_->queued.fetch_add(1);
  // A queued event does not keep Impl alive; if the host is gone when its turn comes, it is
  // dropped.
  std::weak_ptr<Impl> weak = impl_;
  post_to_main([weak, event, payload_json] {
    auto impl = weak.lock();
    if (!impl) return;
    impl->queued.fetch_sub(1);
    impl->deliver(event, payload_json);
  });
}

void WindowHost::load() {
  if (impl_->view) webkit_web_view_load_uri(impl_->view, impl_->config.start_uri.c_str());
}

void WindowHost::show() {
  if (!impl_->window) return;
  // Child widgets start hidden in GTK 3, so the view has to be shown along with the window.
  gtk_widget_show_all(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

void WindowHost::hide() {
  if (impl_->window) gtk_widget_hide(impl_->window);
}

bool WindowHost::visible() const { return impl_->window && gtk_widget_get_visible(impl_->window); }

// Borrowed, not owned by the caller, and null after destroy.
GtkWidget* WindowHost::window() const { return impl_->window; }

WebKitWebView* WindowHost::view() const { return impl_->view; }

}  // namespace velmora::platform::webview
