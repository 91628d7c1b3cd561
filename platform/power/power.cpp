/*
 * Holds a logind delay inhibitor while the machine is awake and closes it once the work before a
 * sleep is done or out of time. start connects to the bus, subscribes, takes the first inhibitor
 * and then runs a GLib loop on its own thread. That thread delivers PrepareForSleep to on_signal,
 * which runs the callback and lets go before sleep, and takes a new inhibitor after waking. The
 * destructor stops and joins the thread before it frees what the thread uses.
 */
#include "platform/power/power.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace velmora::platform::power {

namespace {

class LogindWatch final : public SleepWatch {
 public:
  LogindWatch(BeforeSleep cb, LogindOptions opt) : cb_(std::move(cb)), opt_(std::move(opt)) {}

  ~LogindWatch() override {
    if (thread_.joinable()) {
      // Quit from inside the loop, so a loop that has not started yet ends too.
      GSource* s = g_idle_source_new();
      g_source_set_callback(s, [](gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                            loop_, nullptr);
      g_source_attach(s, ctx_);
      g_source_unref(s);
      thread_.join();
    }
    // The loop thread has ended, so on_signal can no longer run on this object. The null tests
    // cover a start that failed partway.
    if (bus_ && sub_) g_dbus_connection_signal_unsubscribe(bus_, sub_);
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    release();
    if (bus_) g_object_unref(bus_);
  }

  bool start(std::string* error) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // GDBus delivers a signal to the context that was thread-default when it was subscribed.
    // Pushing ctx_ here makes on_signal run on the loop thread rather than the caller's.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    if (opt_.bus_address.empty()) {
      bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    } else {
      bus_ = g_dbus_connection_new_for_address_sync(
          opt_.bus_address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &err);
    }
    bool ok = bus_ != nullptr;
    if (ok) {
      // A connection from g_bus_get_sync ends the process by default when the bus closes it.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      sub_ = g_dbus_connection_signal_subscribe(bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                         "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
      ok = inhibit(&err);
    }
    g_main_context_pop_thread_default(ctx_);
    if (!ok) {
      if (error) *error = err ? err->message : "bus di sistema non disponibile";
      if (err) g_error_free(err);
      return false;
    }
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    return true;
  }

 private:
  // The inhibitor lasts as long as its descriptor stays open. The reply holds only an index into
  // the descriptor list; g_unix_fd_list_get duplicates the entry, so fd stays valid after the list
  // is released.
  bool inhibit(GError** err) {
    GUnixFDList* out_fds = nullptr;
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep", "Velmora", "Blocco della sessione prima della sospensione", "delay"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &out_fds, nullptr, err);
    if (!r) return false;
    gint32 index = -1;
    g_variant_get(r, "(h)", &index);
    g_variant_unref(r);
    int fd = out_fds ? g_unix_fd_list_get(out_fds, index, err) : -1;
    if (out_fds) g_object_unref(out_fds);
    if (fd < 0) return false;
    std::lock_guard lk(mu_);
    // The old descriptor is closed only after the new one has arrived, so replacing it leaves no
    // gap.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    return true;
  }

  void release() {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<LogindWatch*>(data);
    gboolean going = FALSE;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(params, "(b)", &going);
    if (going) {
      std::shared_future<void> work;
      if (self->cb_) work = self->cb_();
      // The bound covers the returned work, not the callback itself: with 4000 ms, work that needs
      // 6 s stops delaying sleep after 4 s. An invalid future means there is nothing to wait for.
      if (work.valid()) work.wait_for(self->opt_.drop_bound);
      self->release();  // sleep may go on
    } else {
      GError* err = nullptr;
      if (!self->inhibit(&err) && err) g_error_free(err);  // awake again: hold the next sleep
    }
  }

  BeforeSleep cb_;
  LogindOptions opt_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  int fd_ = -1;
  guint sub_ = 0;
};

}  // namespace

std::unique_ptr<SleepWatch> watch_logind(BeforeSleep before_sleep, LogindOptions options, std::string* error) {
  auto w = std::make_unique<LogindWatch>(std::move(before_sleep), std::move(options));
  if (!w->start(error)) return nullptr;
  return w;
}

}  // namespace velmora::platform::power
