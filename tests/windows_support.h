#pragma once

// What the Windows process tests start, feed and read the program with. Every wait has a
// deadline; a helper that cannot do its part fails the test and does nothing else.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace windows {

// How long a wait goes on with nothing happening: long enough for a loaded machine under Wine,
// whose server round trips starve there. Waits on a program's output last while it keeps coming.
constexpr DWORD deadlineMs = 60000;

// A case's label as the last part of its test's name: letters and digits, the rest underscores.
inline std::string TestName(std::string_view label) {
  std::string name(label);
  std::replace_if(
      name.begin(), name.end(),
      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) == 0; }, '_');
  return name;
}

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return TestName(info.param.name);
}

// Polls `done` until it holds or the deadline passes; tells whether it held.
template <typename Condition>
bool WaitUntil(Condition done, DWORD timeoutMs = deadlineMs) {
  DWORD const start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start >= timeoutMs) {
      return false;
    }
    Sleep(1);
  }
  return true;
}

// The counter.exe every test runs, the one place that says where it is: the one that ships, built
// by the win32 preset, which the windows tree builds first and names to each test.
inline std::string CounterExe() {
  char const* path = std::getenv("COUNTER_UNDER_TEST");
  if (path == nullptr || *path == '\0') {
    throw std::runtime_error(
        "COUNTER_UNDER_TEST names no counter.exe: run cmake --workflow --preset windows, which "
        "builds the win32 preset's and names it");
  }
  return path;
}

// Polls `size` until it reaches `target`; gives up only when it has not grown for `idleMs`, so a
// program slowed down by a loaded machine passes and a stalled one fails.
template <typename Size>
bool WaitUntilGrownTo(Size size, long long target, DWORD idleMs = deadlineMs) {
  long long last = -1;
  DWORD lastGrowth = GetTickCount();
  WaitUntil(
      [&] {
        long long const now = size();
        if (now > last) {
          last = now;
          lastGrowth = GetTickCount();
        }
        return now >= target || GetTickCount() - lastGrowth >= idleMs;
      },
      INFINITE);
  return last >= target;
}

// A program built beside this test.
inline std::string Sibling(const std::string& name) {
  char path[MAX_PATH];
  DWORD const length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, length);
  return dir.substr(0, dir.find_last_of("\\/") + 1) + name;
}

// Either end can be a child's standard handle. A child gets only the handles it is started with
// (see Process), so an end we close is left only in the child we handed it to.
struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (CreatePipe(&read, &write, &inherit, 1 << 16) == FALSE) {
      ADD_FAILURE() << "CreatePipe: error " << GetLastError();
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (read != nullptr) CloseHandle(read);
    read = nullptr;
  }
  void CloseWrite() {
    if (write != nullptr) CloseHandle(write);
    write = nullptr;
  }
};

// Reads until `size` bytes have come, the writer has gone, or none has come for `idleMs`.
inline std::string Read(HANDLE pipe, std::size_t size, DWORD idleMs = deadlineMs) {
  std::string data;
  DWORD lastData = GetTickCount();
  WaitUntil(
      [&] {
        DWORD available = 0;
        if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) == FALSE) {
          return true;
        }
        if (available > 0) {
          char buffer[65536];
          DWORD const wanted = static_cast<DWORD>(
              std::min({sizeof buffer, size - data.size(), std::size_t{available}}));
          DWORD got = 0;
          if (ReadFile(pipe, buffer, wanted, &got, nullptr) == FALSE) {
            return true;
          }
          data.append(buffer, got);
          lastData = GetTickCount();
        }
        return data.size() >= size || GetTickCount() - lastData >= idleMs;
      },
      INFINITE);
  return data;
}

// A temporary file that a program can write while we read it; removed afterwards.
class TempFile {
 public:
  TempFile() {
    char dir[MAX_PATH];
    char path[MAX_PATH];
    if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "cnt", 0, path) == 0) {
      ADD_FAILURE() << "no temporary file name: error " << GetLastError();
      return;
    }
    path_ = path;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    handle_ = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot create " << path_ << ": error " << GetLastError();
      handle_ = nullptr;
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (handle_ != nullptr) CloseHandle(handle_);
    if (!path_.empty()) DeleteFileA(path_.c_str());
  }
  HANDLE Handle() const { return handle_; }
  // Its size; -1 if it cannot be read.
  long long Size() const {
    LARGE_INTEGER size{};
    return handle_ != nullptr && GetFileSizeEx(handle_, &size) != FALSE ? size.QuadPart : -1;
  }
  std::string Contents() const {
    HANDLE const in = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot read " << path_ << ": error " << GetLastError();
      return {};
    }
    std::string data;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
      data.append(buffer, got);
    }
    CloseHandle(in);
    return data;
  }

 private:
  std::string path_;
  HANDLE handle_ = nullptr;
};

struct Launch {
  std::string program{};
  std::string arguments{};
  HANDLE out = nullptr;
  HANDLE err = nullptr;
  HANDLE in = nullptr;
  const char* environment = nullptr;  // a block of NUL-ended "NAME=value" strings; null: ours
};

// A started program, ended from outside when the test is done with it; one that cannot start
// ends the test with the reason. It inherits its standard handles and nothing else, whatever
// else of ours is inheritable at the time.
class Process {
 public:
  explicit Process(const Launch& launch) {
    std::vector<HANDLE> handles;
    for (HANDLE handle : {launch.in, launch.out, launch.err}) {
      if (handle != nullptr && std::find(handles.begin(), handles.end(), handle) == handles.end()) {
        handles.push_back(handle);
      }
    }
    SIZE_T listSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
    std::vector<char> list(listSize);
    STARTUPINFOEXA startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = launch.in;
    startup.StartupInfo.hStdOutput = launch.out;
    startup.StartupInfo.hStdError = launch.err;
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
    if (InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &listSize) == FALSE ||
        (!handles.empty() &&
         UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                   nullptr) == FALSE)) {
      throw std::runtime_error("no handle list for " + launch.program + ": error " +
                               std::to_string(GetLastError()));
    }
    std::string commandLine = "\"" + launch.program + "\" " + launch.arguments;
    BOOL const started = CreateProcessA(launch.program.c_str(), commandLine.data(), nullptr,
                                        nullptr, !handles.empty(), EXTENDED_STARTUPINFO_PRESENT,
                                        const_cast<char*>(launch.environment), nullptr,
                                        &startup.StartupInfo, &info_);
    DWORD const error = GetLastError();
    DeleteProcThreadAttributeList(startup.lpAttributeList);
    if (started == FALSE) {
      // Ends the test there, with this reason: nothing is left to wait for or to end.
      throw std::runtime_error("cannot start " + launch.program + ": error " +
                               std::to_string(error));
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (info_.hProcess != nullptr) {
      TerminateProcess(info_.hProcess, 1);
      WaitForSingleObject(info_.hProcess, INFINITE);
      CloseHandle(info_.hProcess);
      CloseHandle(info_.hThread);
    }
  }

  bool Running() const {
    return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
  }
  HANDLE Handle() const { return info_.hProcess; }
  DWORD MainThread() const { return info_.dwThreadId; }

 private:
  PROCESS_INFORMATION info_{};
};

}  // namespace windows
