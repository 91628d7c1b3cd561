#include "shells/desktop/program/startup.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include "shells/desktop/text_format.hpp"
#include <memory>
#include <thread>

#include "shells/desktop/host/app_icon.hpp"
#include "shells/desktop/commands/register.hpp"
#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/dispatch/dispatcher.hpp"
#include "shells/desktop/state/local_backend.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/shell_log.hpp"
#include "platform/winfsp/winfsp.hpp"
#include "storage/executor.hpp"
#include "types/result.hpp"

namespace velmora::shell {

namespace {

void print_failure(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

// The command pool: bodies block (disk and network work), so it has more
// threads than cores, but a bounded number.
std::size_t command_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() * 2, 8, 32);
}

}  // namespace

bool run_on_big_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto* task = new std::function<void()>(fn);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete task;
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

int velmora_main(Framework& framework, const DesktopHooks& hooks, std::vector<std::string> args,
                 const EnvLookup& env) {
  // 1-2. Settings: a missing or invalid file gives the defaults.
  const std::filesystem::path settings = config_path(env);
  if (config_file_invalid(settings)) {
    timing_log(str_format("impostazioni non leggibili in {}: valori predefiniti in uso",
                           settings.string()),
               env);
  }
  const Config config = load_config(settings, env);
  const std::filesystem::path space_dir = config.space_dir;

  // A run killed with drives mounted leaves dead mounts holding their letters.
  winfsp::detach_dead_drive_mounts(winfsp::EnvReader(env));

  // 3. The local data space; nothing else has started when it fails.
  auto backend = open_local_backend(space_dir);
  if (!backend) {
    print_failure(str_format("backend locale: {}", backend.error()));
    return kExitLocalBackend;
  }

  // 4-5. The application state, locked: made once, here, before the first
  // command; everything after reaches it through the command context.
  auto state = std::make_shared<AppState>(settings);
  state->shell_env = env;
  state->session.space_dir = space_dir;
  state->session.chunks = std::move(backend->objects);
  state->session.meta = std::move(backend->blobs);
  commands::install_program_seams(*state, framework.app());

  // The command pool outlives the dispatcher, which waits for its tasks.
  Executor pool(command_threads());
  Dispatcher dispatcher(CommandContext{*state, framework.app()}, pool, env);
  commands::register_commands(dispatcher);

  // 6. The framework, in order.
  framework.register_single_instance(hooks.on_second_instance
                                         ? hooks.on_second_instance
                                         : SecondInstanceHandler([](App&, auto, auto) {}));
  framework.manage(state);
  framework.set_setup([&hooks, args](App& app) -> Result<void, std::string> {
    if (Window* window = app.main_window()) {
      (void)window->set_icon(app_icon_rgba(), kAppIconSize, kAppIconSize);
    }
    if (hooks.build_tray) {
      if (auto tray = hooks.build_tray(app); !tray) return tray;
    }
    if (hooks.register_explorer_verbs) hooks.register_explorer_verbs(app);
    if (hooks.start_incident_watcher) hooks.start_incident_watcher(app);
    if (hooks.register_suspend_notification) hooks.register_suspend_notification(app);
    if (hooks.handle_switches) hooks.handle_switches(app, args);
    return {};
  });
  if (hooks.on_main_window_event) framework.set_window_event_handler(hooks.on_main_window_event);
  framework.set_invoke_handler(dispatcher.handler());

  // 7. The application context on a big stack.
  if (hooks.build_context) {
    Result<void, std::string> built;
    if (!run_on_big_stack([&] { built = hooks.build_context(); })) {
      print_failure("errore di avvio di Velmora: impossibile creare il thread del contesto");
      return kExitStartFailure;
    }
    if (!built) {
      print_failure(str_format("errore di avvio di Velmora: {}", built.error()));
      return kExitStartFailure;
    }
  }

  // 8. The event loop, until the program exits.
  auto code = framework.run(std::move(args));

  // 9. Every way out (the quit, the tray's "Esci", a stop signal) ends the
  // loop and comes here: the one close, under one deadline.
  const bool closed = state->close(std::chrono::steady_clock::now() + kCloseLimit);
  if (!code) {
    print_failure(str_format("errore di avvio di Velmora: {}", code.error()));
    if (!closed) std::_Exit(kExitStartFailure);
    return kExitStartFailure;
  }
  // What still runs past the deadline holds the state; the process goes
  // without waiting for it (what it saved so far stays saved).
  if (!closed) {
    std::fflush(nullptr);
    std::_Exit(*code);
  }
  return *code;
}

}  // namespace velmora::shell
