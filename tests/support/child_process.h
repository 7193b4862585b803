#pragma once

// What the tests start, feed and read the program and the loop harness with, on either platform:
// one interface, with a POSIX and a Windows implementation. A helper that cannot do its part
// fails the test and does nothing else; a program that cannot start ends the test with the
// reason.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <sys/types.h>
#endif

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "waits.h"

namespace suite {

// A descriptor or handle of ours that a program can have as a standard stream.
#ifdef _WIN32
using Fd = HANDLE;
constexpr Fd closedFd = nullptr;
// How a line reaches a file or pipe: msvcrt's text mode makes each line feed CR LF.
constexpr std::string_view lineEnd = "\r\n";
#else
using Fd = int;
constexpr Fd closedFd = -1;
constexpr std::string_view lineEnd = "\n";
#endif

// The program (what COUNTER_UNDER_TEST names, where it is set: the one that ships) and the loop
// harness (COUNTER_HARNESS: the lane's); else those beside this test program, of its own tree.
std::string CounterPath();
std::string HarnessPath();

// What the program's standard streams are: ours unless given (on Windows: none unless given),
// or closedFd.
struct Streams {
#ifdef _WIN32
  Fd in = closedFd;
  Fd out = closedFd;
  Fd err = closedFd;
#else
  Fd in = 0;
  Fd out = 1;
  Fd err = 2;
#endif
};

struct Launch {
  std::vector<std::string> args{};  // the program's path, then its arguments
  Streams streams{};
  std::optional<std::vector<std::string>> env{};  // each "NAME=value"; nothing: ours
  const char* directory = nullptr;                // its working folder; null: ours
#ifndef _WIN32
  // What it finds as a launcher may leave it: these ignored (as nohup leaves SIGHUP), these
  // blocked. Every other signal has its default action and none is blocked.
  std::vector<int> ignored{};
  std::vector<int> blocked{};
  // A program of this machine (a tool such as localedef), not of the lane's: never started
  // through its emulator.
  bool native = false;
#endif
};

// A started program, ended from outside and waited for when the test is done with it. It gets
// its standard streams and nothing else of ours.
class Process {
 public:
  explicit Process(const Launch& launch);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // It has not ended.
  [[nodiscard]] bool Running() const;
  // Ends it from outside, as a kill or Task Manager does; true once it has ended by that.
  bool Kill();

#ifdef _WIN32
  [[nodiscard]] HANDLE Handle() const { return info_.hProcess; }
  [[nodiscard]] DWORD MainThread() const { return info_.dwThreadId; }
#else
  // Only a process it started and has not yet reaped is ever signalled.
  [[nodiscard]] pid_t Pid() const { return pid_.value_or(-1); }
  // Sends a signal; false, and nothing sent, if the process is not ours to signal.
  bool Signal(int signal);
  // Its wait status once it has ended, or nothing if it still runs after `timeout`.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);
  // Sends `signal` and tells the wait status it ended with (nothing: it did not end).
  std::optional<int> EndWith(int signal);
  // Stops it and waits until the kernel reports it stopped.
  bool Stop();
#endif

 private:
#ifdef _WIN32
  PROCESS_INFORMATION info_{};
#else
  std::optional<pid_t> pid_;
#endif
};

#ifndef _WIN32
// Ours, for a launch to give changed.
std::vector<std::string> CurrentEnvironment();

bool EndedBy(std::optional<int> status, int signal);
std::string Describe(std::optional<int> status);
#endif

// Either end can be a program's standard stream; an end we close is left only in the program we
// handed it to.
struct Pipe {
  Fd read = closedFd;
  Fd write = closedFd;
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe();
  void CloseRead();
  void CloseWrite();
};

// Writes all of `data`; false if it could not.
bool WriteAll(Fd fd, std::string_view data);

// An output every write to fails for want of room, to close once handed on; Windows has none
// (LeftOut::AlwaysFullDevice of shared_cases.h), and gives closedFd.
Fd AlwaysFullOutput();
void Close(Fd fd);

// The launch, its program's write to a pipe whose reader has gone failing rather than ending it:
// on Linux with SIGPIPE ignored; on Windows such a write fails anyway.
Launch IgnoringBrokenPipe(Launch launch);

// Reads until `size` bytes have come, the writer has gone, or none has come for `timeout`.
std::string Read(Fd fd, std::size_t size, std::chrono::milliseconds timeout = deadline);

// A temporary file that a program can write while we read it; removed afterwards.
class TempFile {
 public:
  TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  [[nodiscard]] Fd Handle() const { return fd_; }
  // Its size; nothing if it cannot be read.
  [[nodiscard]] std::optional<long long> Size() const;
  [[nodiscard]] bool HasAtLeast(long long size) const { return Size().value_or(-1) >= size; }
  [[nodiscard]] std::string Contents() const;

 private:
  std::string path_;
  Fd fd_ = closedFd;
};

// An empty folder, removed with what is left in it afterwards.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const char* Path() const { return path_.c_str(); }
  [[nodiscard]] std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

}  // namespace suite
