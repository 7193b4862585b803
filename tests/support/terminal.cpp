/*
 * Opens the master side of a pseudo-terminal, keeps the path of its other side, and passes keys in
 * and screen output back through the master.
 */
#include "terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

namespace suite {

Terminal::Terminal() : master_(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
    return;
  }
  char name[64];
  if (ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "ptsname_r: " << std::strerror(errno);
    return;
  }
  path_ = name;
  winsize const size{25, 80, 0, 0};
  ioctl(master_, TIOCSWINSZ, &size);
}

void Terminal::Type(std::string_view keys) const {
  ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

void Terminal::ReadWaiting(std::string& shown) {
  pollfd pfd{master_, POLLIN, 0};
  char buffer[65536];
  // The zero timeout takes what is there now and leaves the waiting to ReadUntil.
  while (poll(&pfd, 1, 0) > 0) {
    ssize_t const got = read(master_, buffer, sizeof buffer);
    // On a hung-up terminal poll keeps reporting an event while read fails, so without this the
    // loop would spin.
    if (got <= 0) break;
    shown.append(buffer, static_cast<std::size_t>(got));
  }
}

void Terminal::Close() {
  if (master_ >= 0) close(master_);
  // Makes a second Close, as from the destructor, do nothing.
  master_ = -1;
}

}  // namespace suite
