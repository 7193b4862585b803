/*
 * Makes a standard input of the requested form, to be handed to a program, and later tells whether
 * the program left it alone. The constructor fills pipes, sockets and files with known bytes and
 * keeps a copy in waiting_, cleared for forms that hold nothing. Unread then compares what is left
 * with that copy, or looks at the offset. It uses up what it checks, so it is called once, after
 * the program is done.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "standard_input.h"

namespace suite {

namespace {

// A file holding `data`, its offset at 0; its path.
std::string FileOf(const std::string& data) {
  char const* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/counter-input-XXXXXX";
  // mkostemp writes the name it chose over the X's in place, so path is the real name from here
  // on.
  int const fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0 || !WriteAll(fd, data)) ADD_FAILURE() << "cannot write " << path;
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

Input::Input(InputForm form) : form_(form), waiting_("5\nstop\n\x04q\n") {
  switch (form) {
    case InputForm::WaitingPipe:
    case InputForm::EndedPipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      given_ = fds[0];
      ours_ = fds[1];
      if (form == InputForm::WaitingPipe && !WriteAll(ours_, waiting_)) ADD_FAILURE();
      if (form == InputForm::EndedPipe) {
        // With no write end left open here, the reader meets end of file at once.
        close(ours_);
        ours_ = closedFd;
        waiting_.clear();
      }
      break;
    }
    case InputForm::None:
      waiting_.clear();
      break;
    case InputForm::NullDevice:
      given_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
      waiting_.clear();
      break;
    case InputForm::File:
    case InputForm::ReadWriteFile:
      path_ = FileOf(waiting_);
      // Opened afresh, so the offset starts at 0 and not at 10, where writing left the other
      // descriptor; Unread relies on that 0.
      given_ = open(path_.c_str(), (form == InputForm::File ? O_RDONLY : O_RDWR) | O_CLOEXEC);
      break;
    case InputForm::Directory: {
      char const* tmp = std::getenv("TMPDIR");
      path_ = std::string(tmp != nullptr ? tmp : "/tmp") + "/counter-input-XXXXXX";
      if (mkdtemp(path_.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      given_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      waiting_.clear();
      break;
    }
    case InputForm::Socket: {
      int fds[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      }
      given_ = fds[0];
      ours_ = fds[1];
      if (!WriteAll(ours_, waiting_)) ADD_FAILURE();
      break;
    }
  }
  // None has no descriptor by design; for the other forms a failed call shows up here.
  if (form != InputForm::None && given_ < 0) ADD_FAILURE() << "cannot make its standard input";
}

Input::~Input() {
  if (given_ >= 0) close(given_);
  if (ours_ >= 0) close(ours_);
  if (form_ == InputForm::Directory) rmdir(path_.c_str());
  if (!path_.empty() && form_ != InputForm::Directory) unlink(path_.c_str());
}

testing::AssertionResult Input::Unread() {
  switch (form_) {
    case InputForm::WaitingPipe:
    case InputForm::Socket: {
      // What we wrote waits at its end, which is ours too: read back to the end we now give.
      if (form_ == InputForm::WaitingPipe) {
        // A read past the waiting bytes would block while a write end is open; closing ours lets
        // it end.
        close(ours_);
        ours_ = closedFd;
      } else {
        // A socket goes both ways: this ends only our sending, which gives the other end its end
        // of file.
        shutdown(ours_, SHUT_WR);
      }
      // One byte more than was written is asked for, 11 for the 10 here, so that anything extra
      // shows too.
      std::string const left = Read(given_, waiting_.size() + 1);
      if (left != waiting_) return testing::AssertionFailure() << "left waiting: " << left;
      return testing::AssertionSuccess();
    }
    case InputForm::File:
    case InputForm::ReadWriteFile:
    case InputForm::Directory:
    case InputForm::NullDevice: {
      // Our descriptor shares its offset with the program's, as /proc/PID/fdinfo/0 shows it.
      off_t const at = lseek(given_, 0, SEEK_CUR);
      // Checked before the contents are read back, since that read moves the same offset.
      if (at != 0) return testing::AssertionFailure() << "its input's offset moved to " << at;
      if (!path_.empty() && form_ != InputForm::Directory) {
        std::string const left = Read(given_, waiting_.size() + 1);
        if (left != waiting_) return testing::AssertionFailure() << "the file now holds: " << left;
      }
      return testing::AssertionSuccess();
    }
    case InputForm::EndedPipe:
    case InputForm::None:
      break;
  }
  return testing::AssertionSuccess();
}

}  // namespace suite
