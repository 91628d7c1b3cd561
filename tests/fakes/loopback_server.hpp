#pragma once

// Real servers the store tests start on 127.0.0.1 on a free port: Apache httpd with mod_dav
// (Debian apache2) and s3rver (npm). Each runs from a fresh temporary folder that holds its
// configuration and data, is started by the fixture and stopped by it (by pid) when the
// fixture ends, also when a test fails.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing {

class LoopbackProcess {
 public:
  ~LoopbackProcess();
  LoopbackProcess(const LoopbackProcess&) = delete;
  LoopbackProcess& operator=(const LoopbackProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // Why the start failed (empty when it did not).
  const std::string& error() const { return error_; }
  bool running() const { return pid_ > 0 && error_.empty(); }
  // Stops the server (SIGTERM, then waits for it). Idempotent.
  void stop();

 protected:
  LoopbackProcess(std::string tag);
  // Starts argv with the temporary folder as working folder and waits (bounded) until the
  // port accepts connections.
  void launch(const std::vector<std::string>& argv);

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// Apache httpd serving WebDAV under /dav/ with Basic authentication. The access log records
// one line per request: "METHOD PATH STATUS".
class ApacheDav final : public LoopbackProcess {
 public:
  static std::unique_ptr<ApacheDav> start(std::string user = "velmora",
                                          std::string password = "pa:ss wörd");
  // "http://127.0.0.1:<port>/dav/"
  std::string base_url() const;
  // Where /dav/ lives on disk.
  std::filesystem::path data_dir() const { return dir_ / "data"; }
  // Creates a folder below /dav/ (owned by the server's user), for a store's base.
  void make_folder(const std::string& relative) const;
  // "METHOD PATH STATUS" per request, in the order Apache logged them (after each answer).
  std::vector<std::string> access_log() const;

 private:
  ApacheDav() : LoopbackProcess("velmora-dav") {}
};

// s3rver with the given buckets; it does not check object lock.
class S3rver final : public LoopbackProcess {
 public:
  static std::unique_ptr<S3rver> start(const std::vector<std::string>& buckets);
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;

 private:
  S3rver() : LoopbackProcess("velmora-s3") {}
};

// A front of ours before s3rver (tests/servers/sigv4_front.py) that recomputes every
// request's AWS Signature Version 4 with botocore and answers 403 SignatureDoesNotMatch
// (or RequestTimeTooSkewed, outside a 15-minute window of its own clock) before anything
// reaches s3rver. Its control address moves that clock on and hands out the last request
// that passed, so a test can replay it.
class SigV4Front final : public LoopbackProcess {
 public:
  static std::unique_ptr<SigV4Front> start(std::uint16_t upstream_port, std::string access_key,
                                           std::string secret_key,
                                           std::string region = "us-east-1");
  // "http://127.0.0.1:<port>"
  std::string endpoint() const;

 private:
  SigV4Front() : LoopbackProcess("velmora-sigv4") {}
};

// A TLS server on 127.0.0.1 whose certificate is self-signed (openssl s_server with a key
// and certificate made for the run): every verified client must refuse it.
class SelfSignedTls final : public LoopbackProcess {
 public:
  static std::unique_ptr<SelfSignedTls> start();
  // "https://127.0.0.1:<port>"
  std::string base_url() const;

 private:
  SelfSignedTls() : LoopbackProcess("velmora-tls") {}
};

}  // namespace velmora::testing
