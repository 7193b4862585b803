#pragma once

// Standard input in each form a shell can give a program that must leave it alone, and how a test
// sees that it did. A form one platform cannot give is left out in shared_cases.cpp's list.
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace suite {

// Standard input as a shell gives it: `cmd | counter` with lines waiting, `true | counter`,
// `counter 0<&-`, `< /dev/null`, `< file`, `<> file`, a directory (`0< .` through a descriptor),
// a socket. The terminal has its own suite.
enum class InputForm {
  WaitingPipe,
  EndedPipe,
  None,
  NullDevice,
  File,
  ReadWriteFile,
  Directory,
  Socket
};

class Input {
 public:
  explicit Input(InputForm form);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input();
  [[nodiscard]] Fd Handle() const { return given_; }
  // Nothing of it was read: what was waiting still is, a file's offset is where it was.
  testing::AssertionResult Unread();

 private:
  InputForm form_;
  Fd given_ = closedFd;  // its standard input
  Fd ours_ = closedFd;   // where we read back what was waiting (a pipe's or socket's other end)
  std::string path_;     // a file's or a folder's
  std::string waiting_;
};

}  // namespace suite
