/*
 * Opens a pseudo-terminal in a fixed order: the master, its number, the unlock, then the slave by
 * that number; the first step to fail ends the call with an error naming it.
 */
#include "jobs/pty_linux.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/core.h>

namespace kiv::jobs {
namespace {

Error PtyErrno(int code) { return Error(std::strerror(code)).WithPayload(OsErrno{code}); }

}  // namespace

Result<PtyPair> OpenPTY() {
  PtyPair p;
  p.master.Reset(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master) {
    // errno is captured before the message is built, since later library calls may overwrite it.
    Error c = PtyErrno(errno);
    return Fail(Wrap("jobs: open /dev/ptmx", c));
  }
  unsigned int n = 0;
  if (::ioctl(p.master.get(), TIOCGPTN, &n) != 0) {
    Error c = PtyErrno(errno);
    return Fail(Wrap("jobs: TIOCGPTN on /dev/ptmx", c));
  }
  // Linux creates the slave locked, and opening it fails with EIO until this zero clears the lock.
  int unlock = 0;
  if (::ioctl(p.master.get(), TIOCSPTLCK, &unlock) != 0) {
    Error c = PtyErrno(errno);
    return Fail(Wrap(fmt::format("jobs: unlock pty {}", n), c));
  }
  // The number belongs to this master, so n = 3 means its slave is /dev/pts/3.
  std::string slave = fmt::format("/dev/pts/{}", n);
  p.slave.Reset(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.slave) {
    Error c = PtyErrno(errno);
    return Fail(Wrap(fmt::format("jobs: open /dev/pts/{}", n), c));
  }
  p.slave_path = std::move(slave);
  return p;
}

}  // namespace kiv::jobs
