/*
 * Lets the first start of the program listen on a Unix socket and later starts pass it their
 * arguments and working folder. claim first tries hand_over as a client; if nobody answers, it
 * binds the path and runs serve on a thread. serve decodes each message, replies "ok" and passes
 * it to the callback, or queues it in early_ until on_hand_over sets one; mu_ guards both. The
 * destructor wakes that thread through a pipe and joins it before closing the descriptors.
 */
#include "platform/single_instance/single_instance.hpp"

#include <expected>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora::platform::single_instance {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> runtime_folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset. The uid keeps users apart under /tmp: uid 1000 gets
  // /tmp/velmora-1000.
  fs::path dir = (xdg && *xdg) ? fs::path(xdg) / "velmora" : fs::path("/tmp") / ("velmora-" + std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cartella di esecuzione non creata: " + std::string(std::strerror(errno)));
  struct stat st{};
  // lstat does not follow links, so a symbolic link at this name is refused as not being a folder.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
    return std::unexpected("cartella di esecuzione non valida: " + dir.string());
  // 077 picks the group and other bits. An existing folder of ours with mode 0755 is narrowed to
  // 0700, and refused only if that fails.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("cartella di esecuzione non protetta: " + dir.string());
  return dir;
}

std::string encode_args(const Args& args) {
  // The arguments "a" and "bc" become "2\n1\na2\nbc": the count, then each length and its bytes
  // with no separator after them.
  std::string out = std::to_string(args.size()) + "\n";
  for (const auto& a : args) out += std::to_string(a.size()) + "\n" + a;
  return out;
}

std::optional<Args> decode_args(std::string_view data) {
  // Takes a decimal number and its newline off the front of data. At most 12 digits are accepted,
  // which keeps n from overflowing a 64-bit size_t.
  auto number = [&](std::size_t& n) {
    auto nl = data.find('\n');
    if (nl == std::string_view::npos || nl == 0 || nl > 12) return false;
    n = 0;
    for (char c : data.substr(0, nl)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    data.remove_prefix(nl + 1);
    return true;
  };
  std::size_t count = 0;
  // For a hand-over the working folder counts as one entry, which leaves room for 4095 arguments.
  if (!number(count) || count > 4096) return std::nullopt;
  Args out;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t len = 0;
    // substr would silently shorten a length past the end, so a cut-off message is caught here.
    if (!number(len) || len > data.size()) return std::nullopt;
    out.emplace_back(data.substr(0, len));
    data.remove_prefix(len);
  }
  if (!data.empty()) return std::nullopt;
  return out;
}

std::string encode_hand_over(const HandOver& message) {
  Args all;
  all.reserve(message.args.size() + 1);
  all.push_back(message.cwd);
  all.insert(all.end(), message.args.begin(), message.args.end());
  return encode_args(all);
}

std::optional<HandOver> decode_hand_over(std::string_view data) {
  auto all = decode_args(data);
  if (!all || all->empty()) return std::nullopt;
  HandOver out;
  out.cwd = std::move(all->front());
  out.args.assign(std::make_move_iterator(all->begin() + 1), std::make_move_iterator(all->end()));
  return out;
}

namespace {
sockaddr_un address_of(const fs::path& p, bool& fits) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Strictly less, to leave room for the closing zero: the 108 bytes of sun_path on Linux take a
  // path of up to 107.
  fits = p.native().size() < sizeof a.sun_path;
  if (fits) std::memcpy(a.sun_path, p.c_str(), p.native().size() + 1);
  return a;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // With MSG_NOSIGNAL a peer that has gone gives an error here instead of a SIGPIPE that could
    // end the process. send may take only part, hence the loop.
    auto n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its writing side, or limit bytes.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 10 s limit applies to each wait, not to the whole message. A timeout or too much data
    // gives nothing rather than a partial text.
    int r = ::poll(&p, 1, 10000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}
}  // namespace

SocketInstance::SocketInstance(fs::path folder) : folder_(std::move(folder)) {}

SocketInstance::~SocketInstance() {
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  // Set only in the instance that listens, so a start that handed over leaves the running one's
  // socket file in place.
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path().c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

bool SocketInstance::hand_over(const HandOver& message) {
  bool fits = false;
  auto addr = address_of(socket_path(), fits);
  if (!fits) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Closing the writing side marks the end of the message for the peer's read_all, while the reply
  // can still be read.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write_all(fd, encode_hand_over(message)) && ::shutdown(fd, SHUT_WR) == 0;
  if (ok) {
    auto reply = read_all(fd, 16);
    ok = reply && *reply == "ok";
  }
  ::close(fd);
  return ok;
}

std::expected<Role, std::string> SocketInstance::claim(const Args& args) {
  bool fits = false;
  auto addr = address_of(socket_path(), fits);
  if (!fits) return std::unexpected("percorso del socket troppo lungo");
  // The running instance resolves relative paths of ours against our folder.
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  const HandOver message{args, ec ? std::string() : here.string()};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (hand_over(message)) return Role::HandedOver;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::strerror(errno));
    // Bind under a restrictive mask so the socket is never reachable by others.
    mode_t old = ::umask(0177);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc == 0 && ::listen(fd, 16) == 0) {
      ::chmod(socket_path().c_str(), 0600);
      listen_fd_ = fd;
      if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected(std::strerror(errno));
      thread_ = std::thread([this] { serve(); });
      return Role::First;
    }
    int err = errno;
    ::close(fd);
    // Only a path already in use is worth another pass; other errors would just repeat.
    if (err != EADDRINUSE) return std::unexpected(std::strerror(err));
    // Nobody answered on it: a socket left by a program that ended. Another
    // start may be replacing it at the same time; the next pass sorts it out.
    if (!hand_over(message)) {
      struct stat st{};
      // Only a socket is removed. A plain file at this path stays, and claim gives up after its
      // three passes.
      if (::lstat(socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socket_path().c_str());
    } else {
      return Role::HandedOver;
    }
  }
  return std::unexpected("istanza in esecuzione non raggiungibile");
}

void SocketInstance::on_hand_over(std::function<void(HandOver)> callback) {
  std::vector<HandOver> early;
  {
    std::lock_guard lk(mu_);
    callback_ = callback;
    early.swap(early_);
  }
  // Queued hand-overs run on the caller's thread and outside mu_, so the callback may itself call
  // on_hand_over without deadlock.
  for (auto& a : early) callback(std::move(a));
}

void SocketInstance::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    // A byte in the wake pipe is the destructor's request to stop; the poll has no timeout of its
    // own.
    if (r < 0 || (p[1].revents & POLLIN)) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // Only the same user may hand over.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(c);
      continue;
    }
    auto data = read_all(c, 1 << 20);
    std::optional<HandOver> args = data ? decode_hand_over(*data) : std::nullopt;
    // "ok" says the message was received and decoded, not that the callback has run. Without it
    // the sender treats the hand-over as failed.
    if (args) write_all(c, "ok");
    ::close(c);
    if (!args) continue;
    std::function<void(HandOver)> cb;
    {
      std::lock_guard lk(mu_);
      if (!callback_) {
        early_.push_back(std::move(*args));
        continue;
      }
      // Copied so that the callback runs without holding mu_.
      cb = callback_;
    }
    cb(std::move(*args));
  }
}

}  // namespace velmora::platform::single_instance
