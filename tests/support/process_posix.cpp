/*
 * Runs child processes and provides the pipes and temporary files their streams use, on POSIX
 * calls. A Process keeps its pid until WaitFor has reaped the child, because an unreaped pid
 * cannot be given to another process; signalling and the destructor rely on that. A program that
 * cannot be started throws, while a pipe or temporary file that cannot be made is recorded as a
 * test failure and the test goes on.
 */
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "child_process.h"
#include "proc_files.h"
#include "spawn_setup.h"

namespace suite {

namespace {

// `variable`'s value, else `program` in the folder of this test program (its tree's programs sit
// beside it).
std::string Named(const char* variable, const char* program) {
  char const* const given = std::getenv(variable);
  // An empty variable counts as unset.
  if (given != nullptr && *given != '\0') return given;
  std::string self(PATH_MAX, '\0');
  ssize_t const size = readlink("/proc/self/exe", self.data(), self.size());
  if (size <= 0) throw std::runtime_error(std::string("/proc/self/exe: ") + std::strerror(errno));
  // readlink writes no terminating null, so its count sets the length.
  self.resize(static_cast<std::size_t>(size));
  // From /build/tests/unit this keeps "/build/tests/" and appends the program's name.
  return self.substr(0, self.rfind('/') + 1) + program;
}

}  // namespace

std::string CounterPath() { return Named("COUNTER_UNDER_TEST", "counter"); }

std::string HarnessPath() { return Named("COUNTER_HARNESS", "loop_harness"); }

Process::Process(const Launch& launch) {
  Spawn spawn(launch, Spawn::As::Child);
  pid_t pid = 0;
  if (int const error = spawn.Start(pid); error != 0) {
    // Ends the test there, with this reason: nothing is left to wait for or to signal.
    throw std::runtime_error("cannot start " + launch.args.at(0) + ": " + std::strerror(error));
  }
  pid_ = pid;
}

Process::~Process() {
  if (pid_) {
    // Works on a stopped child too, and SIGKILL cannot be caught, so the wait that follows ends.
    kill(*pid_, SIGKILL);
    waitpid(*pid_, nullptr, 0);
  }
}

bool Process::Running() const {
  // Looked at without reaping it, so that its pid stays ours to signal.
  siginfo_t info{};
  // With WNOHANG, waitid also succeeds when nothing has ended, and si_pid then stays 0.
  return pid_ && waitid(P_PID, static_cast<id_t>(*pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

// False if the child had already exited by itself: the signal is still accepted for an unreaped
// child, but the status shows the exit.
bool Process::Kill() { return EndedBy(EndWith(SIGKILL), SIGKILL); }

bool Process::Signal(int signal) { return pid_ && kill(*pid_, signal) == 0; }

// The status is handed out once. After that pid_ is empty, and a further call returns nothing at
// once instead of waiting out the timeout.
std::optional<int> Process::WaitFor(std::chrono::milliseconds timeout) {
  std::optional<int> status;
  WaitUntil(
      [&] {
        int wstatus = 0;
        if (!pid_ || waitpid(*pid_, &wstatus, WNOHANG) != *pid_) {
          return !pid_;
        }
        pid_.reset();
        status = wstatus;
        return true;
      },
      timeout);
  return status;
}

std::optional<int> Process::EndWith(int signal) {
  if (!Signal(signal)) {
    return std::nullopt;
  }
  return WaitFor(deadline);
}

bool Process::Stop() {
  int status = 0;
  // kill may return before the stop has taken effect; waiting with WUNTRACED makes sure of it.
  return Signal(SIGSTOP) && waitpid(*pid_, &status, WUNTRACED) == *pid_ && WIFSTOPPED(status);
}

bool EndedBy(std::optional<int> status, int signal) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

// On Linux a wait status of 256 gives "exited with 1", and 9 gives "ended by Killed".
std::string Describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return std::string("ended by ") + strsignal(WTERMSIG(*status));
  return "exited with " + std::to_string(WEXITSTATUS(*status));
}

Pipe::Pipe() {
  int fds[2];
  // Close-on-exec keeps stray copies out of started programs: one holding the write end would keep
  // a reader from seeing end of file.
  if (pipe2(fds, O_CLOEXEC) == 0) {
    read = fds[0];
    write = fds[1];
  } else {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
  }
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

// Each write to this device fails with ENOSPC.
Fd AlwaysFullOutput() { return open("/dev/full", O_WRONLY | O_CLOEXEC); }

void Close(Fd fd) {
  if (fd >= 0) close(fd);
}

Launch IgnoringBrokenPipe(Launch launch) {
  // With SIGPIPE ignored, a write to a pipe without a reader fails with EPIPE and does not end the
  // writer.
  launch.ignored.push_back(SIGPIPE);
  return launch;
}

void Pipe::CloseRead() {
  if (read >= 0) close(read);
  // Forgetting the number keeps the destructor from closing it again, when it may already belong
  // to another descriptor.
  read = closedFd;
}

void Pipe::CloseWrite() {
  if (write >= 0) close(write);
  write = closedFd;
}

bool WriteAll(Fd fd, std::string_view data) {
  // A single write: a short count is reported as false and the rest is not retried.
  return ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
}

// Returns what has arrived on reaching `size`, at end of file, on an error, or when no data comes
// for `timeout`. A shorter result is therefore normal, and a timeout of zero reads nothing, even
// if bytes are waiting.
std::string Read(Fd fd, std::size_t size, std::chrono::milliseconds timeout) {
  std::string data;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (data.size() < size) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char buffer[65536];
    // Never takes more than asked, so later bytes stay for the next call: for 100000 bytes, after
    // a full 65536 the next read asks for 34464.
    ssize_t const got = ::read(fd, buffer, std::min(sizeof buffer, size - data.size()));
    if (got <= 0) {
      break;
    }
    data.append(buffer, static_cast<std::size_t>(got));
    // A deadline on progress, not on the whole: an emulated program on a busy machine is slow.
    until = std::chrono::steady_clock::now() + timeout;
  }
  return data;
}

namespace {

// A template for mkostemp or mkdtemp in TMPDIR, or /tmp.
std::string TempTemplate(std::string_view name) {
  char const* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr ? tmp : "/tmp") + "/" + std::string(name) + "-XXXXXX";
}

}  // namespace

// mkostemp replaces the X's inside path_ itself, so path_ must be declared before fd_ in the
// class.
TempFile::TempFile() : path_(TempTemplate("counter-test")), fd_(mkostemp(path_.data(), O_CLOEXEC)) {
  if (fd_ < 0) {
    ADD_FAILURE() << "mkostemp: " << std::strerror(errno);
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

std::optional<long long> TempFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) {
    return std::nullopt;
  }
  return st.st_size;
}

// Reads through the path, so the offset of fd_, which duplicates of it share, does not move.
std::string TempFile::Contents() const { return ReadFile(path_).value_or("<unreadable>"); }

TempDir::TempDir() : path_(TempTemplate("counter-dir")) {
  if (mkdtemp(path_.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    // An empty path makes the destructor and Entries do nothing.
    path_.clear();
  }
}

TempDir::~TempDir() {
  auto const remove = [](const char* path, const struct stat*, int, FTW*) {
    return std::remove(path);
  };
  // FTW_DEPTH visits a folder's contents before the folder, which must be empty to be removed;
  // FTW_PHYS removes symbolic links themselves and does not follow them out of the tree.
  if (!path_.empty()) nftw(path_.c_str(), remove, 16, FTW_DEPTH | FTW_PHYS);
}

// Names come in the order readdir gives, which is not sorted; a folder that cannot be opened looks
// empty.
std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  if (DIR* dir = path_.empty() ? nullptr : opendir(path_.c_str())) {
    while (dirent const* entry = readdir(dir)) {
      if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") {
        names.emplace_back(entry->d_name);
      }
    }
    closedir(dir);
  }
  return names;
}

}  // namespace suite
