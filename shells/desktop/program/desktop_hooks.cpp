/*
 * Ties the window, the tray, the sleep watch and the switches to one WindowControl and to the
 * application state. desktop_hooks makes a Desktop that the hooks share, and start-up calls them
 * in its own order, after it has handed the state to the framework. The control is made on first
 * use, whichever hook comes first, and then kept, so a close, a tray click, a hand-over and a
 * suspend go through the same object and its pending-lock flag.
 */
#include "shells/desktop/program/desktop_hooks.hpp"

#include "platform/power/power.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/tray/tray.hpp"
#include "platform/verbs/verbs.hpp"
#include "shells/desktop/host/app_icon.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/commands/reports/diagnostics.hpp"
#include "shells/desktop/commands/account/account.hpp"
#include "shells/desktop/commands/history/versions.hpp"
#include "shells/desktop/host/desktop_framework.hpp"
#include "shells/desktop/dispatch/dispatcher.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/shell_log.hpp"
#include "shells/desktop/host/window_control.hpp"
#include "types/result.hpp"

namespace velmora::shell {

namespace {

// What lives as long as the program: the control, the tray, the sleep watch.
struct Desktop {
  // Borrowed, and to be set before the first control_of, since ports_for dereferences it.
  DesktopFramework* fw = nullptr;
  std::shared_ptr<WindowControl> control;
  std::unique_ptr<platform::tray::IndicatorTray> tray;
  std::unique_ptr<platform::power::SleepWatch> sleep_watch;
  std::unique_ptr<commands::IncidentWatchTask> incident_watch;
};

WindowPorts ports_for(Desktop& d) {
  DesktopFramework& fw = *d.fw;
  WindowPorts p;
  p.close_action = [&fw] { return read_close_action(fw.state().config_path()); };
  p.copies_in_progress = [&fw]() -> std::uint64_t { return commands::copies_in_progress(fw.state()); };
  // The sign-out: the keys go, every disk is unmounted and saved.
  p.close_session = [&fw]() -> Result<void, std::string> { return commands::close_session(fw.state()); };
  // Read from the settings file at each suspend, so a changed setting counts without a restart.
  p.lock_on_suspend = [&fw] { return load_config(fw.state().config_path()).lock_on_suspend; };
  p.clear_keys = [&fw] { return fw.state().clear_keys().was_open; };
  p.drop_disks = [&fw] {
    AppState& state = fw.state();
    return state.drop_disks(state.take_open_disks());
  };
  p.emit = [&fw](std::string_view e, const nlohmann::ordered_json& v) { fw.emit_ordered(e, v); };
  p.show_window = [&fw] {
    fw.run_on_main([&fw] {
      if (Window* w = fw.main_window()) {
        w->unminimize();
        w->show();
        w->set_focus();
      }
    });
  };
  p.hide_window = [&fw] {
    if (Window* w = fw.main_window()) w->hide();
  };
  p.destroy_window = [&fw] { fw.destroy_window(); };
  p.exit = [&fw](int code) { fw.exit(code); };
  p.timing_log = [](const std::string& line) { timing_log(line); };
  p.spawn = [&fw](std::function<void()> fn) { fw.state().tasks.spawn(std::move(fn)); };
  // The other ports reach the state when called; this one takes the flag's address at once, so
  // ports_for needs a state already managed, and that state must outlive the control's use of the
  // flag.
  p.lock_pending = &fw.state().lock_pending;
  return p;
}

Resolve resolver(Desktop& d) {
  // The function borrows d, so it is made anew for each call and must not be kept longer than d
  // lives.
  return [&d](const std::string& path) -> std::optional<ResolvedFile> {
    auto found = commands::resolve_mounted_path(d.fw->state(), path);
    if (!found) return std::nullopt;
    return ResolvedFile{found->space, found->name, found->path};
  };
}

WindowControl& control_of(Desktop& d) {
  if (!d.control) d.control = std::make_shared<WindowControl>(ports_for(d));
  return *d.control;
}

}  // namespace

DesktopHooks desktop_hooks(DesktopFramework& framework) {
  auto d = std::make_shared<Desktop>();
  d->fw = &framework;
  DesktopHooks h;

  h.on_main_window_event = [d](App& app, WindowEvent& ev) {
    if (ev.kind != WindowEvent::Kind::CloseRequested) return;
    // Set for every close request, also when the action is "quit": the window then goes through
    // destroy_window, after the check for running copies.
    ev.prevent_close = true;
    (void)app;
    control_of(*d).on_close_request();
  };
  h.build_context = [d]() { return d->fw->build_context(); };
  h.build_tray = [d](App&) -> Result<void, std::string> {
    (void)control_of(*d);
    // Success, not an error: start-up ends its setup at an error from this hook, and the
    // file-manager actions, the incident watch and the sleep watch would not be started.
    if (!d->fw->desktop()) return {};  // no display: nowhere to show a tray
    auto folder = platform::single_instance::runtime_folder();
    std::string icon;
    if (folder) {
      icon = (*folder / "velmora-icon.png").string();
      // A failed icon write only empties the path; the tray is built all the same.
      if (!platform::tray::write_icon_png(icon, app_icon_rgba(), static_cast<int>(kAppIconSize))) icon.clear();
    }
    auto tray = std::make_unique<platform::tray::IndicatorTray>();
    std::string error;
    if (!tray->build({"velmora", "Velmora", icon, {{"show", "Apri Velmora"}, {"quit", "Esci"}}}, &error))
      return std::unexpected(error);
    // d->control can be used directly, as control_of ran at the top of this hook.
    tray->on_menu([d](const std::string& id) { d->control->on_tray_menu(id); });
    d->tray = std::move(tray);
    return {};
  };
  h.start_incident_watcher = [d](App& app) { d->incident_watch = commands::start_incident_watcher(app); };
  h.register_explorer_verbs = [](App&) {
    (void)platform::verbs::write_file_manager_actions(platform::verbs::default_locations(),
                                                      platform::verbs::running_program());
  };
  h.register_suspend_notification = [d](App&) {
    std::string error;
    (void)control_of(*d);
    auto control = d->control;
    d->sleep_watch = platform::power::watch_logind(
        [control]() -> std::shared_future<void> {
          if (!control) return {};
          return control->lock_before_suspend();
        },
        {}, &error);
    // A failure is only logged: the program goes on without the lock before sleep.
    if (!d->sleep_watch) timing_log("sospensione: registrazione della notifica fallita (blocco non attivo)");
  };
  h.handle_switches = [d](App&, const std::vector<std::string>& args) {
    auto emit = [d](std::string_view e, const nlohmann::ordered_json& v) { d->fw->emit_ordered(e, v); };
    handle_versions_arg(args, resolver(*d), emit);
    handle_offline_pin_args(args, resolver(*d), emit);
  };
  h.on_second_instance = [d](App&, std::vector<std::string> args, std::string cwd) {
    auto emit = [d](std::string_view e, const nlohmann::ordered_json& v) { d->fw->emit_ordered(e, v); };
    // The window comes up through the same call as the tray's "show", so a hand-over also cancels
    // a lock still waiting for copies.
    on_second_instance(args, [d] { control_of(*d).show_main_window(); }, resolver(*d), emit, cwd);
  };
  return h;
}

}  // namespace velmora::shell
