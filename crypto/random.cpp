/*
 * Fills buffers from the system's generator and ends the process when that is impossible.
 * fill_random tries getrandom first and /dev/urandom only after a failure; both helpers return 0
 * or an errno, so the fatal message can name both causes.
 */
#include "crypto/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace velmora {

namespace {

// Reads the whole span with getrandom(2); returns 0 or the errno that stopped it.
int fill_getrandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // May deliver less than asked, so the loop continues from done. A return of 0 becomes EIO
    // below, which keeps the loop from spinning.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 ? errno : EIO;
    }
  }
  return 0;
}

// The second source, for kernels or sandboxes without getrandom(2).
int fill_urandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  std::size_t done = 0;
  // Kept in a variable so that the close below cannot overwrite the errno being reported.
  int err = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      err = n < 0 ? errno : EIO;
      break;
    }
  }
  ::close(fd);
  return err;
}

}  // namespace

void crypto_fatal(std::string_view message, std::string_view status) {
  // A string_view need not end in NUL, so the lengths are passed explicitly.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
               static_cast<int>(status.size()), status.data());
  std::fflush(stderr);
  std::abort();
}

void require_key32(std::span<const std::uint8_t> key) {
  if (key.size() != 32)
    crypto_fatal("chiave di lunghezza non valida",
                 std::to_string(key.size()) + " byte invece di 32");
}

void fill_random(std::span<std::uint8_t> out) {
  int first = fill_getrandom(out);
  if (first == 0) return;
  // Starts again at the front of the span, replacing whatever getrandom had written before it
  // failed.
  int second = fill_urandom(out);
  if (second == 0) return;
  crypto_fatal("OS CSPRNG non disponibile",
               "getrandom: " + std::system_category().message(first) +
                   "; /dev/urandom: " + std::system_category().message(second));
}

}  // namespace velmora
