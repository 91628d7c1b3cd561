#pragma once
// Child processes of the window tests (Xvfb, dbus-daemon, the mock logind,
// a second program): started with a pipe for what they print, killed with
// their process group and reaped in every path, and killed with the test if
// the test itself dies.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

class Child {
 public:
  // out_fd: the child's descriptor number that the pipe becomes (1 for its
  // output; Xvfb -displayfd and dbus-daemon --print-address take any).
  // cwd: the child's working folder (empty: ours).
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}, int out_fd = 1,
        const std::string& cwd = {}) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (p[1] == out_fd) fcntl(out_fd, F_SETFD, 0);
      else dup2(p[1], out_fd);
      if (out_fd != 1) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
      }
      for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The next line the child prints, waiting up to the deadline.
  std::optional<std::string> read_line(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd pf{out_, POLLIN, 0};
      if (poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[512];
      auto n = read(out_, tmp, sizeof tmp);
      if (n <= 0) {
        close(out_);
        out_ = -1;
        if (!buf_.empty()) {
          std::string rest = std::move(buf_);
          buf_.clear();
          return rest;
        }
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Waits for the child to end by itself; its exit status, or nothing.
  std::optional<int> wait_exit(std::chrono::seconds deadline = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      usleep(20000);
    }
    return std::nullopt;
  }

  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(10))) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// A private bus daemon; its address, or empty.
struct PrivateBus {
  Child daemon{{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"}, {}, 3};
  std::string address = daemon.read_line().value_or("");
};

// Xvfb on a display number it picks itself (-displayfd), so parallel tests
// never collide.
struct VirtualDisplay {
  Child server{{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, {}, 3};
  std::string display = [this] {
    auto n = server.read_line();
    return n ? ":" + *n : std::string();
  }();
};

}  // namespace velmora::testing
