// Start-up: in process with hooks standing in for the desktop layer, and the
// real program as a child process with a control plane that records every
// connection.

#include "shells/desktop/program/startup.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "shells/desktop/state/app_state.hpp"
#include "shells/desktop/host/headless_framework.hpp"
#include "shells/desktop/state/settings.hpp"
#include "shells/desktop/testing/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "types/result.hpp"

extern char** environ;

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 60s;

bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Startup, InProcessStartsLockedAndCallsTheSetUpStepsInOrder) {
  velmora::testing::TempDir dir("velmora-start");
  testing::FakeEnv env;
  env.vars["LOCALAPPDATA"] = dir.path().string();
  env.vars["VELMORA_DIAG_FILE"] = (dir.path() / "diag.log").string();

  HeadlessFramework framework;
  std::vector<std::string> steps;  // only touched on the main (run) thread
  std::size_t context_stack = 0;
  std::thread::id context_thread, main_thread;
  DesktopHooks hooks;
  hooks.build_context = [&]() -> Result<void, std::string> {
    context_thread = std::this_thread::get_id();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &context_stack);
      pthread_attr_destroy(&attr);
    }
    return {};
  };
  hooks.build_tray = [&](App&) -> Result<void, std::string> {
    main_thread = std::this_thread::get_id();
    steps.push_back("tray");
    return {};
  };
  hooks.register_explorer_verbs = [&](App&) { steps.push_back("verbs"); };
  hooks.start_incident_watcher = [&](App&) { steps.push_back("watcher"); };
  hooks.register_suspend_notification = [&](App&) { steps.push_back("suspend"); };
  hooks.handle_switches = [&](App&, const std::vector<std::string>& args) {
    steps.push_back("switches:" + args.at(0) + "," + args.at(1));
  };

  auto run = std::async(std::launch::async, [&] {
    const auto id = std::this_thread::get_id();
    const int code = velmora_main(framework, hooks, {"velmora", "--versioni"}, env.lookup());
    EXPECT_EQ(main_thread, id);
    return code;
  });
  ASSERT_TRUE(wait_until([&] { return framework.running(); }));

  // Locked, nothing open, the default data space opened, the program's seams
  // in place before the first command.
  AppState& state = framework.state();
  EXPECT_EQ(state.config_path(), dir.path() / "Velmora" / "config.json");
  EXPECT_TRUE(state.drive_host);
  EXPECT_TRUE(state.opener);
  {
    std::lock_guard lock(state.session_mutex);
    EXPECT_FALSE(state.session.user_key || state.session.local || state.session.cloud);
    EXPECT_EQ(state.session.space_dir, dir.path() / "Velmora" / "space");
    EXPECT_TRUE(state.session.chunks);
    EXPECT_TRUE(state.session.meta);
  }
  {
    std::lock_guard lock(state.disks_mutex);
    EXPECT_TRUE(state.open_disks.empty());
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "Velmora" / "space"));

  // The page reaches the dispatcher through the framework.
  std::promise<Answer> version, unknown;
  framework.invoke("app_version", nlohmann::json::object(),
                   [&](Answer a) { version.set_value(std::move(a)); });
  framework.invoke("no_such_command", nlohmann::json::object(),
                   [&](Answer a) { unknown.set_value(std::move(a)); });
  auto v = version.get_future();
  auto u = unknown.get_future();
  ASSERT_EQ(v.wait_for(kDeadline), std::future_status::ready);
  ASSERT_EQ(u.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(v.get().json, "\"0.46.0\"");
  const Answer not_found = u.get();
  EXPECT_FALSE(not_found.ok);
  EXPECT_EQ(not_found.json, "\"Command no_such_command not found\"");

  framework.exit(0);
  ASSERT_EQ(run.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(steps, (std::vector<std::string>{"tray", "verbs", "watcher", "suspend",
                                             "switches:velmora,--versioni"}));
  EXPECT_NE(context_thread, main_thread);
  EXPECT_GE(context_stack, std::size_t{8} << 20);
}

TEST(Startup, InProcessFailuresEndTheStart) {
  velmora::testing::TempDir dir("velmora-start");
  testing::FakeEnv env;
  env.vars["LOCALAPPDATA"] = dir.path().string();
  env.vars["VELMORA_DIAG_FILE"] = (dir.path() / "diag.log").string();
  {
    // The tray is the one set-up step whose failure ends the start.
    HeadlessFramework framework;
    DesktopHooks hooks;
    bool later_step = false;
    hooks.build_tray = [](App&) -> Result<void, std::string> {
      return std::unexpected(std::string("nessun vassoio"));
    };
    hooks.register_explorer_verbs = [&](App&) { later_step = true; };
    EXPECT_EQ(velmora_main(framework, hooks, {"velmora"}, env.lookup()), kExitStartFailure);
    EXPECT_FALSE(later_step);
  }
  {
    // A context that cannot be built ends the start before the loop runs.
    HeadlessFramework framework;
    DesktopHooks hooks;
    bool tray = false;
    hooks.build_context = []() -> Result<void, std::string> {
      return std::unexpected(std::string("pagina mancante"));
    };
    hooks.build_tray = [&](App&) -> Result<void, std::string> {
      tray = true;
      return {};
    };
    EXPECT_EQ(velmora_main(framework, hooks, {"velmora"}, env.lookup()), kExitStartFailure);
    EXPECT_FALSE(tray);
  }
}

// A listener standing in for the vendor's service: it never accepts, so
// every connection attempt stays queued and can be counted afterwards.
class RecordingListener {
 public:
  RecordingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RecordingListener() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int connections() {
    int n = 0;
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The program as a child, its standard error read through a pipe; killed
// and reaped in every path.
class Program {
 public:
  explicit Program(const std::vector<std::string>& env_vars) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    err_ = pipe_fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv{const_cast<char*>(VELMORA_PROGRAM), nullptr};
    std::vector<std::string> env = env_vars;
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, VELMORA_PROGRAM, &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard output and error until `text` shows or the stream ends.
  bool wait_for_output(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the exit; the exit code, or -1.
  int wait_exit(std::chrono::seconds deadline = kDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(5ms);
    }
  }

  void terminate() { ::kill(pid_, SIGTERM); }
  const std::string& output() const { return output_; }
  // The rest of standard error after the exit.
  void drain() {
    char buf[512];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) output_.append(buf, static_cast<std::size_t>(n));
  }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string output_;
};

// With no display the program serves its page on loopback and prints where.
constexpr const char* kRunning = "Velmora: apri http://127.0.0.1:";

TEST(StartupProcess, StartsWithoutAnyNetworkAccess) {
  velmora::testing::TempDir dir("velmora-start");
  RecordingListener control_plane;
  {
    // The recorder sees a connection: a control for the count below.
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(control_plane.url().substr(17))));
    EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(probe);
    ASSERT_EQ(control_plane.connections(), 1);
  }
  // A linked account and an override both point at the recorder.
  const auto product = dir.path() / "Velmora";
  std::filesystem::create_directories(product);
  Config c = default_config([&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LOCALAPPDATA") return dir.path().string();
    return std::nullopt;
  });
  c.space_dir = (dir.path() / "dati").string();
  c.cloud = CloudLink{control_plane.url(), "anna@example.it"};
  c.cp_url_override = control_plane.url();
  ASSERT_TRUE(save_config(product / "config.json", c));

  // A runtime folder of its own: the single-instance socket is never another test's.
  Program program({"LOCALAPPDATA=" + dir.path().string(), "HOME=" + dir.path().string(),
                   "XDG_RUNTIME_DIR=" + dir.path().string(),
                   "VELMORA_CP_URL=" + control_plane.url(), "VELMORA_DBG_LOG="});
  ASSERT_TRUE(program.wait_for_output(kRunning)) << program.output();
  // The settings' data space was opened.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "dati"));
  program.terminate();
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_EQ(control_plane.connections(), 0);
}

// The program builds its application context on the start-up thread with
// the large stack, not on the main thread's.
TEST(StartupProcess, BuildsTheContextOnTheLargeStack) {
  velmora::testing::TempDir dir("velmora-start");
  const auto log = dir.path() / "diag.log";
  Program program({"LOCALAPPDATA=" + dir.path().string(), "HOME=" + dir.path().string(),
                   "XDG_RUNTIME_DIR=" + dir.path().string(), "VELMORA_DBG_LOG=",
                   "VELMORA_DIAG_FILE=" + log.string()});
  ASSERT_TRUE(program.wait_for_output(kRunning)) << program.output();
  program.terminate();
  EXPECT_EQ(program.wait_exit(), 0);
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::string_view kLine = "[shell] avvio.contesto stack=";
  const auto at = text.find(kLine);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(std::stoull(text.substr(at + kLine.size())), std::uint64_t{8} << 20) << text;
  EXPECT_NE(text.find(" thread=proprio\n", at), std::string::npos) << text;
}

// A browser tab left open keeps its connection to the page host between
// requests; a quit must not wait for it to time out.
TEST(StartupProcess, AQuitDoesNotWaitForAnOpenBrowserConnection) {
  velmora::testing::TempDir dir("velmora-start");
  Program program({"LOCALAPPDATA=" + dir.path().string(), "HOME=" + dir.path().string(),
                   "XDG_RUNTIME_DIR=" + dir.path().string(), "VELMORA_DBG_LOG="});
  ASSERT_TRUE(program.wait_for_output(kRunning)) << program.output();
  ASSERT_TRUE(program.wait_for_output("/index.html")) << program.output();
  const std::string& out = program.output();
  const int port = std::stoi(out.substr(out.find(kRunning) + std::string_view(kRunning).size()));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: keep-alive\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  // The whole answer arrives and the connection stays open, idle.
  std::string answer;
  std::size_t want = std::string::npos;
  while (want == std::string::npos || answer.size() < want) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 0);
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << answer;
    answer.append(buf, static_cast<std::size_t>(n));
    const auto head_end = answer.find("\r\n\r\n");
    const auto length_at = answer.find("Content-Length: ");
    if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end)
      want = head_end + 4 + std::stoul(answer.substr(length_at + 16));
  }
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 200);
  ASSERT_EQ(answer.find("Connection: close"), std::string::npos);

  program.terminate();
  // The host keeps an idle connection for 30 s; a clean quit takes well under
  // a second even on a slow machine, so 20 s tells the two apart.
  EXPECT_EQ(program.wait_exit(20s), 0) << program.output();
  ::close(fd);
}

TEST(StartupProcess, AnUnopenableDataSpaceEndsTheStartFirst) {
  velmora::testing::TempDir dir("velmora-start");
  const auto product = dir.path() / "Velmora";
  std::filesystem::create_directories(product);
  std::ofstream(dir.path() / "blocker") << "x";
  Config c;
  c.space_dir = (dir.path() / "blocker" / "spazio").string();
  ASSERT_TRUE(save_config(product / "config.json", c));

  Program program({"LOCALAPPDATA=" + dir.path().string(), "HOME=" + dir.path().string()});
  EXPECT_EQ(program.wait_exit(), kExitLocalBackend);
  program.drain();
  EXPECT_TRUE(program.output().starts_with("backend locale: ")) << program.output();
  EXPECT_EQ(program.output().find(kRunning), std::string::npos);
}

}  // namespace
}  // namespace velmora::shell
