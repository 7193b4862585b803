/*
 * Runs the programs under test on Windows and gives the tests their pipes, temporary files and
 * temporary folders. A Process keeps the handles of its child in info_ until it is destroyed, even
 * after Kill, so Running and the destructor can still ask about a program that has ended. A
 * program that cannot start throws; a pipe, file or folder that cannot be made records a test
 * failure. A null handle or an empty path marks what was not made, and the destructors skip it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "child_process.h"

namespace suite {

namespace {

// The code a test's Kill ends a program with, which it could not exit with by itself.
constexpr UINT killedCode = 0xDEAD;

// A program built beside this test.
std::string Sibling(const std::string& name) {
  char path[MAX_PATH];
  DWORD const length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string dir(path, length);
  return dir.substr(0, dir.find_last_of("\\/") + 1) + name;
}

// An argument as the C run time splits a command line: quoted where it has blanks or is empty,
// with its quotes, and the backslashes before them, escaped.
std::string Quoted(const std::string& arg) {
  // An argument with no blank or quote goes out as it is, its backslashes too: with no quote after
  // them they stand for themselves.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    return arg;
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char const c : arg) {
    if (c == '\\') {
      ++backslashes;
    } else {
      quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
      backslashes = 0;
    }
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

}  // namespace

std::string CounterPath() {
  // The one that ships, built by the win32 preset, which the windows tree builds first and names
  // to each test.
  char const* path = std::getenv("COUNTER_UNDER_TEST");
  if (path == nullptr || *path == '\0') {
    throw std::runtime_error(
        "COUNTER_UNDER_TEST names no counter.exe: run cmake --workflow --preset windows, which "
        "builds the win32 preset's and names it");
  }
  return path;
}

std::string HarnessPath() { return Sibling("loop_harness.exe"); }

Process::Process(const Launch& launch) {
  std::string const& program = launch.args.at(0);
  std::vector<HANDLE> handles;
  for (HANDLE handle : {launch.streams.in, launch.streams.out, launch.streams.err}) {
    // Output and errors may share one handle, which is listed once; a null handle is left out.
    if (handle != nullptr && std::find(handles.begin(), handles.end(), handle) == handles.end()) {
      handles.push_back(handle);
    }
  }
  // It inherits its standard handles and nothing else, whatever else of ours is inheritable at
  // the time.
  SIZE_T listSize = 0;
  // This first call is there to fail: it only reports how many bytes the list needs, and its
  // result is not looked at.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &listSize);
  std::vector<char> list(listSize);
  STARTUPINFOEXA startup{};
  // The size of the extended structure, not of the plain one inside it, as
  // EXTENDED_STARTUPINFO_PRESENT requires.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = launch.streams.in;
  startup.StartupInfo.hStdOutput = launch.streams.out;
  startup.StartupInfo.hStdError = launch.streams.err;
  startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  // The attribute list points at the handles without copying them, so the vector has to stay alive
  // and unchanged until the list is deleted.
  if (InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &listSize) == FALSE ||
      (!handles.empty() &&
       UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                 nullptr) == FALSE)) {
    throw std::runtime_error("no handle list for " + program + ": error " +
                             std::to_string(GetLastError()));
  }
  // The program's own name is quoted whatever it holds, since a folder in its path may have
  // blanks.
  std::string commandLine = "\"" + program + "\"";
  for (std::size_t i = 1; i < launch.args.size(); ++i) {
    commandLine += ' ';
    commandLine += Quoted(launch.args[i]);
  }
  // A block of NUL-ended "NAME=value" strings, then a NUL; an empty one is two NULs.
  std::string environment;
  if (launch.env) {
    // "A=1" and "B=2" give A=1, NUL, B=2, NUL, and the line below adds the NUL that ends the
    // block.
    for (const std::string& var : *launch.env) environment += var + '\0';
    environment += launch.env->empty() ? std::string(2, '\0') : std::string(1, '\0');
  }
  // Inheritance is switched on only when there are handles to list, since a handle list needs it.
  // Without launch.env the null block gives the program our own environment.
  BOOL const started =
      CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, !handles.empty(),
                     EXTENDED_STARTUPINFO_PRESENT, launch.env ? environment.data() : nullptr,
                     launch.directory, &startup.StartupInfo, &info_);
  // Taken at once, before deleting the list can change the last error.
  DWORD const error = GetLastError();
  DeleteProcThreadAttributeList(startup.lpAttributeList);
  if (started == FALSE) {
    // Ends the test there, with this reason: nothing is left to wait for or to end.
    throw std::runtime_error("cannot start " + program + ": error " + std::to_string(error));
  }
}

Process::~Process() {
  if (info_.hProcess != nullptr) {
    TerminateProcess(info_.hProcess, 1);
    // TerminateProcess only asks for the end and returns; the wait makes sure that the program is
    // gone before its handles are closed.
    WaitForSingleObject(info_.hProcess, INFINITE);
    CloseHandle(info_.hProcess);
    CloseHandle(info_.hThread);
  }
}

bool Process::Running() const {
  // A wait of zero milliseconds just looks: a timeout means the process has not ended yet.
  return info_.hProcess != nullptr && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT;
}

bool Process::Kill() {
  DWORD code = 0;
  // False for a program that had already ended. The exit code is compared as well, so a program
  // that exits by itself just before the kill does not pass for a killed one.
  return Running() && TerminateProcess(info_.hProcess, killedCode) != FALSE &&
         WaitForSingleObject(info_.hProcess, static_cast<DWORD>(deadline.count())) ==
             WAIT_OBJECT_0 &&
         GetExitCodeProcess(info_.hProcess, &code) != FALSE && code == killedCode;
}

Pipe::Pipe() {
  // Both ends can be inherited, yet a program gets only those that its Process puts in the handle
  // list.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (CreatePipe(&read, &write, &inherit, 1 << 16) == FALSE) {
    ADD_FAILURE() << "CreatePipe: error " << GetLastError();
  }
}

Pipe::~Pipe() {
  CloseRead();
  CloseWrite();
}

// Opens nothing here, where the POSIX side opens /dev/full, so a caller has to allow for closedFd.
Fd AlwaysFullOutput() { return closedFd; }

void Close(Fd fd) {
  if (fd != nullptr) CloseHandle(fd);
}

// There is no SIGPIPE on Windows to ignore, so the launch goes back unchanged.
Launch IgnoringBrokenPipe(Launch launch) { return launch; }

void Pipe::CloseRead() {
  if (read != nullptr) CloseHandle(read);
  read = nullptr;
}

void Pipe::CloseWrite() {
  if (write != nullptr) CloseHandle(write);
  write = nullptr;
}

bool WriteAll(Fd fd, std::string_view data) {
  DWORD written = 0;
  // A single WriteFile: fewer bytes written than given counts as a failure.
  return WriteFile(fd, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) != FALSE &&
         written == data.size();
}

std::string Read(Fd fd, std::size_t size, std::chrono::milliseconds timeout) {
  std::string data;
  // The timeout counts from the last data, or from the start if none came. With 100 ms, data
  // arriving every 50 ms keeps the read going until it has its size.
  auto lastData = std::chrono::steady_clock::now();
  // No deadline of its own: it lasts while data keeps coming.
  auto const done = [&] {
    DWORD available = 0;
    // ReadFile would block on an empty pipe, so the pipe is looked at first. The look fails once
    // the write ends are closed and the data is used up, which ends the read.
    if (PeekNamedPipe(fd, nullptr, 0, nullptr, &available, nullptr) == FALSE) {
      return true;
    }
    if (available > 0) {
      char buffer[65536];
      // Bounded by the buffer, by what is still wanted and by what is there: with 10 bytes wanted
      // and 300 available it takes 10 and leaves 290.
      auto const wanted =
          static_cast<DWORD>(std::min({sizeof buffer, size - data.size(), std::size_t{available}}));
      DWORD got = 0;
      if (ReadFile(fd, buffer, wanted, &got, nullptr) == FALSE) {
        return true;
      }
      data.append(buffer, got);
      lastData = std::chrono::steady_clock::now();
    }
    return data.size() >= size || std::chrono::steady_clock::now() - lastData >= timeout;
  };
  while (!done()) std::this_thread::sleep_for(1ms);
  return data;
}

TempFile::TempFile() {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "cnt", 0, path) == 0) {
    ADD_FAILURE() << "no temporary file name: error " << GetLastError();
    return;
  }
  // GetTempFileNameA has already created the file, so the path is kept before it is opened: the
  // destructor then deletes it even if the opening fails.
  path_ = path;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Shared for reading and writing, so that Contents can open the file while this handle is still
  // open; inheritable, so that a program can write to it.
  fd_ = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (fd_ == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot create " << path_ << ": error " << GetLastError();
    // CreateFileA reports failure with INVALID_HANDLE_VALUE, but the other methods test for null.
    fd_ = nullptr;
  }
}

TempFile::~TempFile() {
  // Closed before the deletion: the handle does not share deletion, so DeleteFileA would fail
  // while it is open.
  if (fd_ != nullptr) CloseHandle(fd_);
  if (!path_.empty()) DeleteFileA(path_.c_str());
}

std::optional<long long> TempFile::Size() const {
  LARGE_INTEGER size{};
  if (fd_ == nullptr || GetFileSizeEx(fd_, &size) == FALSE) {
    return std::nullopt;
  }
  return size.QuadPart;
}

std::string TempFile::Contents() const {
  // It has to share writing, or the opening would fail while fd_ is open for it.
  HANDLE const in = CreateFileA(path_.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot read " << path_ << ": error " << GetLastError();
    return "<unreadable>";
  }
  std::string data;
  char buffer[65536];
  DWORD got = 0;
  // The end of the file is a read that succeeds with no bytes.
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) != FALSE && got > 0) {
    data.append(buffer, got);
  }
  CloseHandle(in);
  return data;
}

TempDir::TempDir() {
  char dir[MAX_PATH];
  char path[MAX_PATH];
  // A unique name, made a folder in place of the empty file that reserved it.
  if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "cnd", 0, path) == 0 ||
      DeleteFileA(path) == FALSE || CreateDirectoryA(path, nullptr) == FALSE) {
    ADD_FAILURE() << "no temporary folder: error " << GetLastError();
    return;
  }
  path_ = path;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // RemoveDirectoryA takes only an empty folder, so the files go first.
  for (const std::string& name : Entries()) DeleteFileA((path_ + "\\" + name).c_str());
  RemoveDirectoryA(path_.c_str());
}

std::vector<std::string> TempDir::Entries() const {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found{};
  HANDLE const search =
      path_.empty() ? INVALID_HANDLE_VALUE : FindFirstFileA((path_ + "\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    // FindFirstFileA has already filled in the first entry, so it is used before the next one is
    // asked for.
    do {
      std::string_view const name = found.cFileName;
      if (name != "." && name != "..") names.emplace_back(name);
    } while (FindNextFileA(search, &found) != FALSE);
    FindClose(search);
  }
  return names;
}

}  // namespace suite
