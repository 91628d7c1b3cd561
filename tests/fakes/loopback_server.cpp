/*
 * Runs real server programs as child processes on loopback ports and takes them down again. A
 * start() function builds its object, whose constructor makes a temporary folder, then prepares
 * what the server needs, picks a port and calls launch(), which relies on port_ and dir_ being
 * set. launch() returns once the port answers, the child has exited or time is up. A server that
 * can't be started still yields an object, with the reason in error_, so callers check that before
 * using it. A positive pid_ means there is a child that still has to be reaped.
 */
#include "tests/fakes/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/fakes/fake_http_server.hpp"

// Passed on by launch(), so the servers inherit the test's environment, PATH included.
extern char** environ;

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

// A completed connect shows that something is listening; the connection is closed at once without
// sending a request.
bool port_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string sha1_base64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr);
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. A 20-byte SHA-1 gives 4 *
  // (22 / 3) = 28 characters, and the resize below drops the NUL.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A null pw, meaning the user doesn't exist here, leaves the owner alone. So does a chown that
// fails, as it does without the privilege.
void chown_to(const fs::path& p, const passwd* pw) {
  if (pw != nullptr) [[maybe_unused]]
    int r = ::chown(p.c_str(), pw->pw_uid, pw->pw_gid);
}

}  // namespace

LoopbackProcess::LoopbackProcess(std::string tag) {
  std::string tmpl = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
  // Replaces the six X's in place, so tmpl holds the real name afterwards. dir_ is set only on
  // success, which is how the destructor knows whether there is a folder to remove.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  // The server may drop to another user: it must reach its files.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

LoopbackProcess::~LoopbackProcess() {
  // The server has to be gone before its folder is, or it could still be writing there during the
  // removal.
  stop();
  // Takes the error of a failed removal, so that nothing is thrown from the destructor.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void LoopbackProcess::launch(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // These pointers borrow the strings in argv, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (dir_ / "server.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added. Standard error joins server.out because
  // descriptor 1 already points there; the other way round it would keep the test's own output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return;
  }
  // Set before the wait, so stop() can reach the child from here on.
  pid_ = pid;
  // Bounded, but generous: a server's start-up on a loaded machine (or under a
  // sanitizer's slow-down of our side) can take far longer than on an idle one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    if (port_accepts(port_)) return;
    int status = 0;
    // Gives 0 while the child runs and its pid once it has exited, which also reaps it. Without
    // this check a bad configuration would cost the full 90 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The number may now be reused by another process, so stop() must not signal it.
      pid_ = -1;
      std::ifstream in(out);
      std::stringstream ss;
      ss << in.rdbuf();
      error_ = argv[0] + " exited before listening: " + ss.str();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // stop() leaves error_ as it is, so running() stays false and the reason survives.
  error_ = argv[0] + " did not listen on 127.0.0.1:" + std::to_string(port_);
  stop();
}

void LoopbackProcess::stop() {
  // Also keeps kill() from getting -1 or 0, which would signal every process it may reach or the
  // whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Bounded wait, then force.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::unique_ptr<ApacheDav> ApacheDav::start(std::string user, std::string password) {
  std::unique_ptr<ApacheDav> s(new ApacheDav());
  if (!s->error_.empty()) return s;
  const fs::path d = s->dir_;
  const passwd* pw = ::getpwnam("www-data");
  fs::create_directories(d / "data");
  fs::create_directories(d / "lock");
  fs::create_directories(d / "run");
  // Workers running as www-data write uploads to data and the lock database to lock, so both
  // folders must belong to that user.
  chown_to(d / "data", pw);
  chown_to(d / "lock", pw);
  // The htpasswd form is name, colon, {SHA} and the base64 digest. The password may hold a colon,
  // since just its digest is written, but the user name may not.
  write_file(d / "htpasswd", user + ":{SHA}" + sha1_base64(password) + "\n");
  s->port_ = FakeHttpServer::unused_port();
  const std::string m = "/usr/lib/apache2/modules/";
  std::string conf;
  conf += "ServerRoot \"" + d.string() + "\"\n";
  conf += "ServerName 127.0.0.1\n";
  conf += "Listen 127.0.0.1:" + std::to_string(s->port_) + "\n";
  conf += "PidFile \"" + (d / "run/httpd.pid").string() + "\"\n";
  conf += "DefaultRuntimeDir \"" + (d / "run").string() + "\"\n";
  conf += "Mutex file:" + (d / "run").string() + " default\n";
  conf += "ErrorLog \"" + (d / "error.log").string() + "\"\n";
  conf += "LogLevel warn\n";
  if (pw != nullptr) conf += "User www-data\nGroup www-data\n";
  // "dav" turns into "LoadModule dav_module /usr/lib/apache2/modules/mod_dav.so". dav_fs builds on
  // dav and therefore follows it.
  for (const char* mod : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user",
                          "auth_basic", "alias", "dav", "dav_fs"}) {
    conf += std::string("LoadModule ") + mod + "_module " + m + "mod_" + mod + ".so\n";
  }
  // %U is the path without its query string, and %>s the final status after any internal redirect.
  conf += "LogFormat \"%m %U %>s\" velmora\n";
  conf += "CustomLog \"" + (d / "access.log").string() + "\" velmora\n";
  // A limit of 0 means unlimited requests per connection, so a reused connection isn't ended by a
  // request count.
  conf += "KeepAlive On\nMaxKeepAliveRequests 0\nKeepAliveTimeout 30\n";
  conf += "StartServers 1\nThreadsPerChild 64\nMaxRequestWorkers 128\n";
  conf += "DavLockDB \"" + (d / "lock/DavLock").string() + "\"\n";
  // Both sides end in a slash, so /dav/a.txt maps to a.txt inside data.
  conf += "Alias /dav/ \"" + (d / "data").string() + "/\"\n";
  conf += "<Directory \"" + (d / "data").string() + "\">\n";
  conf += "  Dav On\n  AuthType Basic\n  AuthName velmora\n  AuthBasicProvider file\n";
  conf += "  AuthUserFile \"" + (d / "htpasswd").string() + "\"\n";
  conf += "  Require valid-user\n</Directory>\n";
  write_file(d / "httpd.conf", conf);
  write_file(d / "access.log", "");
  // FOREGROUND keeps Apache from detaching. Otherwise the spawned process would exit at once,
  // launch() would take that for a failure, and pid_ would not be the server's.
  s->launch({"/usr/sbin/apache2", "-f", (d / "httpd.conf").string(), "-DFOREGROUND"});
  return s;
}

std::string ApacheDav::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/dav/";
}

// Goes down one level at a time so that the server's user gets each folder on the way, not just
// the last: "a/b" hands over data/a and then data/a/b.
void ApacheDav::make_folder(const std::string& relative) const {
  const passwd* pw = ::getpwnam("www-data");
  fs::path p = data_dir();
  std::stringstream parts(relative);
  std::string piece;
  while (std::getline(parts, piece, '/')) {
    // Leading, doubled and trailing slashes give empty pieces, so "/a//b/" means the same as
    // "a/b".
    if (piece.empty()) continue;
    p /= piece;
    fs::create_directories(p);
    chown_to(p, pw);
  }
}

// Reads the file afresh on each call, so a later call can return more lines. A missing file gives
// an empty list.
std::vector<std::string> ApacheDav::access_log() const {
  std::ifstream in(dir_ / "access.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::unique_ptr<S3rver> S3rver::start(const std::vector<std::string>& buckets) {
  std::unique_ptr<S3rver> s(new S3rver());
  if (!s->error_.empty()) return s;
  const fs::path bin = fs::path(VELMORA_TEST_SERVERS_DIR) / "node_modules/s3rver/bin/s3rver.js";
  // Checked here because node's own complaint about a missing script would not say how to install
  // it.
  if (!fs::exists(bin)) {
    s->error_ = "s3rver is not installed in " + std::string(VELMORA_TEST_SERVERS_DIR) +
                ": run scripts/setup";
    return s;
  }
  fs::create_directories(s->dir_ / "data");
  s->port_ = FakeHttpServer::unused_port();
  // s3rver makes its continuation tokens with a cipher OpenSSL 3 keeps in its legacy
  // provider.
  std::vector<std::string> argv = {"node",
                                   "--openssl-legacy-provider",
                                   bin.string(),
                                   "--directory",
                                   (s->dir_ / "data").string(),
                                   "--address",
                                   "127.0.0.1",
                                   "--port",
                                   std::to_string(s->port_),
                                   "--silent"};
  // The option is repeated for each bucket: a and b give "--configure-bucket a --configure-bucket
  // b".
  for (const auto& b : buckets) {
    argv.push_back("--configure-bucket");
    argv.push_back(b);
  }
  s->launch(argv);
  return s;
}

std::string S3rver::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::unique_ptr<SigV4Front> SigV4Front::start(std::uint16_t upstream_port, std::string access_key,
                                              std::string secret_key, std::string region) {
  std::unique_ptr<SigV4Front> s(new SigV4Front());
  if (!s->error_.empty()) return s;
  const fs::path script = fs::path(VELMORA_TEST_SERVERS_DIR) / "sigv4_front.py";
  // Debian's interpreter, with Debian's python3-botocore (scripts/setup).
  const std::string python = "/usr/bin/python3";
  if (!fs::exists(python)) {
    s->error_ = python + " is missing: run scripts/setup";
    return s;
  }
  s->port_ = FakeHttpServer::unused_port();
  // The script's presence isn't checked beforehand. If it is missing, Python exits before
  // listening and its message ends up in error().
  s->launch({python, script.string(), "--port", std::to_string(s->port_), "--upstream-port",
             std::to_string(upstream_port), "--access-key", std::move(access_key), "--secret-key",
             std::move(secret_key), "--region", std::move(region)});
  return s;
}

std::unique_ptr<SelfSignedTls> SelfSignedTls::start() {
  std::unique_ptr<SelfSignedTls> s(new SelfSignedTls());
  if (!s->error_.empty()) return s;
  const std::string key = (s->dir_ / "key.pem").string();
  const std::string cert = (s->dir_ / "cert.pem").string();
  // The folder is ours (mkdtemp), so its path needs no quoting beyond the quotes.
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
      " -addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' >/dev/null 2>&1";
  // Blocks until openssl is done, so both files exist before the server is told to load them. Its
  // output is discarded, so the error names the step and not the cause.
  if (std::system(make.c_str()) != 0) {
    s->error_ = "openssl could not make a certificate: run scripts/setup";
    return s;
  }
  s->port_ = FakeHttpServer::unused_port();
  // With -www, s_server answers requests with a status page of its own instead of taking replies
  // from standard input.
  s->launch({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(s->port_), "-cert",
             cert, "-key", key, "-www", "-quiet"});
  return s;
}

std::string SelfSignedTls::base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string SigV4Front::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace velmora::testing
