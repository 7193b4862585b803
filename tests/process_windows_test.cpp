// The program as a user starts it, on Windows (under Wine here): what it writes, and what it does
// with pipes, files, failing output and a key press waiting in its queue.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "expected_lines.h"

namespace {

constexpr std::string_view lineEnd = "\r\n";

// A program built beside this test.
std::string Sibling(const std::string& name) {
  char path[MAX_PATH];
  DWORD const length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, length);
  return dir.substr(0, dir.find_last_of("\\/") + 1) + name;
}

struct Pipe {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  Pipe() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    CreatePipe(&read, &write, &inherit, 1 << 16);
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

// Reads until `size` bytes have come, the writer has gone, or `timeoutMs` has passed.
std::string Read(HANDLE pipe, std::size_t size, DWORD timeoutMs = 20000) {
  std::string data;
  DWORD const start = GetTickCount();
  while (data.size() < size && GetTickCount() - start < timeoutMs) {
    DWORD available = 0;
    if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) == FALSE) {
      break;
    }
    if (available == 0) {
      Sleep(1);
      continue;
    }
    char buffer[65536];
    DWORD const wanted =
        static_cast<DWORD>(std::min({sizeof buffer, size - data.size(), std::size_t{available}}));
    DWORD got = 0;
    if (ReadFile(pipe, buffer, wanted, &got, nullptr) == FALSE) {
      break;
    }
    data.append(buffer, got);
  }
  return data;
}

// A started program, ended from outside when the test is done with it.
class Process {
 public:
  Process(const std::string& program, const std::string& arguments, HANDLE out,
          HANDLE err = nullptr, HANDLE in = nullptr, const char* environment = nullptr) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::string commandLine = "\"" + program + "\" " + arguments;
    if (CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                       const_cast<char*>(environment), nullptr, &startup, &info_) == FALSE) {
      ADD_FAILURE() << "cannot start " << program << ": error " << GetLastError();
      info_ = {};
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

  bool Running() const { return WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  DWORD MainThread() const { return info_.dwThreadId; }

 private:
  PROCESS_INFORMATION info_{};
};

struct StartCase {
  const char* name;
  std::string arguments;
  const char* environment;  // a block of NUL-ended "NAME=value" strings; null: ours
};

TEST(CounterExe, CountsFromOneWithCrLfWhateverTheArgumentsAndEnvironment) {
  static const char someEnvironment[] = "LANG=de_DE.UTF-8\0LC_ALL=de_DE\0COUNTER=5\0";
  static const char noEnvironment[] = "\0";
  const StartCase cases[] = {
      {"no arguments", "", nullptr},
      {"options and numbers", "--help /? -n 5 100", nullptr},
      {"odd arguments", "\"\" \" \" -", nullptr},
      {"another environment", "", someEnvironment},
      {"empty environment", "", noEnvironment},
  };
  std::string const expected = Lines(1, 3000, lineEnd);
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Process counter(Sibling("counter.exe"), c.arguments, out.write, nullptr, nullptr,
                    c.environment);
    out.CloseWrite();
    EXPECT_EQ(Read(out.read, expected.size()), expected);
  }
}

TEST(CounterExe, WritesCrLfLinesToAFile) {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0U);
  ASSERT_NE(GetTempFileNameA(dir, "cnt", 0, path), 0U);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE const file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    Process counter(Sibling("counter.exe"), "", file);
    DWORD const start = GetTickCount();
    while (GetFileSize(file, nullptr) < 20000 && GetTickCount() - start < 20000) {
      Sleep(10);
    }
  }
  CloseHandle(file);
  HANDLE const in = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  std::string output(GetFileSize(in, nullptr), '\0');
  DWORD got = 0;
  ReadFile(in, output.data(), static_cast<DWORD>(output.size()), &got, nullptr);
  CloseHandle(in);
  DeleteFileA(path);
  EXPECT_GE(output.size(), 20000U);
  EXPECT_TRUE(IsCountFromOne(output, lineEnd));
}

TEST(CounterExe, NeverReadsStandardInput) {
  Pipe in;
  Pipe out;
  std::string const waiting = "5\r\nstop\r\n";
  DWORD written = 0;
  ASSERT_NE(
      WriteFile(in.write, waiting.data(), static_cast<DWORD>(waiting.size()), &written, nullptr),
      FALSE);
  {
    Process counter(Sibling("counter.exe"), "", out.write, nullptr, in.read);
    out.CloseWrite();
    std::string const expected = Lines(1, 3000, lineEnd);
    EXPECT_EQ(Read(out.read, expected.size()), expected);
  }
  EXPECT_EQ(Read(in.read, 1000, 1000), waiting);
}

// A key press posted to the running program's main thread changes nothing: the count goes on.
TEST(CounterExe, KeyDownWaitingInItsQueueChangesNothing) {
  Pipe out;
  Process counter(Sibling("counter.exe"), "", out.write);
  out.CloseWrite();
  std::string output = Read(out.read, 3);
  ASSERT_EQ(output, "1\r\n");
  // Its thread has a queue once the first probe has run, after the first line.
  BOOL posted = FALSE;
  for (int attempt = 0; attempt < 1000 && posted == FALSE; ++attempt) {
    posted = PostThreadMessageA(counter.MainThread(), WM_KEYDOWN, 'A', 0x001E0001);
    if (posted == FALSE) Sleep(1);
  }
  ASSERT_NE(posted, FALSE) << "error " << GetLastError();
  output += Read(out.read, 200000);
  EXPECT_EQ(output.size(), 200003U);
  EXPECT_TRUE(IsCountFromOne(output, lineEnd));
  EXPECT_TRUE(counter.Running());
}

struct FailingCase {
  const char* name;
  bool brokenPipe;
};

// Failed writes, a broken pipe among them, leave it counting silently until ended from outside.
TEST(CounterExe, KeepsCountingSilentlyWhenOutputFails) {
  for (const FailingCase& c : {FailingCase{"broken pipe", true}, FailingCase{"no output", false}}) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Pipe err;
    Process counter(Sibling("counter.exe"), "", c.brokenPipe ? out.write : nullptr, err.write);
    out.CloseWrite();
    err.CloseWrite();
    if (c.brokenPipe) {
      ASSERT_EQ(Read(out.read, 3), "1\r\n");
      out.CloseRead();
    }
    Sleep(500);
    EXPECT_TRUE(counter.Running());
    EXPECT_EQ(Read(err.read, 1, 100), "");
  }
}

struct LoopCase {
  const char* name;
  std::string arguments;
  std::string expected;
};

TEST(CountingLoop, WrapsAndCrossesZero) {
  const LoopCase cases[] = {
      {"wrap", "2147483645", "2147483646\r\n2147483647\r\n-2147483648\r\n-2147483647\r\n"},
      {"through zero", "-3", "-2\r\n-1\r\n0\r\n1\r\n2\r\n"},
      {"key down waiting", "-3 key-down", "-2\r\n-1\r\n0\r\n1\r\n2\r\n"},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Process harness(Sibling("loop_harness.exe"), c.arguments, out.write);
    out.CloseWrite();
    EXPECT_EQ(Read(out.read, c.expected.size()), c.expected);
  }
}

}  // namespace
