// The forms cmd cannot give are left out (shared_cases.cpp), so they are never made here.
#include "standard_input.h"

namespace suite {

namespace {

// TRUE makes the handles created with it inheritable, which a child needs to use one as its
// standard input.
SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};

}  // namespace

Input::Input(InputForm form) : form_(form), waiting_("5\r\nstop\r\n\x04q\r\n") {
  switch (form) {
    case InputForm::WaitingPipe:
    case InputForm::EndedPipe:
      // The buffer asked for, 65536 bytes, is far more than the 13 written below, which have to
      // fit while nobody reads yet.
      if (CreatePipe(&given_, &ours_, &inherit, 1 << 16) == FALSE) {
        ADD_FAILURE() << "CreatePipe: error " << GetLastError();
      }
      if (form == InputForm::WaitingPipe && !WriteAll(ours_, waiting_)) ADD_FAILURE();
      // Without a writer the pipe is at its end from the start.
      if (form == InputForm::EndedPipe) {
        CloseHandle(ours_);
        ours_ = closedFd;
      }
      break;
    case InputForm::NullDevice:
      given_ = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
    case InputForm::File: {
      char dir[MAX_PATH];
      char path[MAX_PATH];
      if (GetTempPathA(MAX_PATH, dir) == 0 || GetTempFileNameA(dir, "cin", 0, path) == 0) {
        ADD_FAILURE() << "no temporary file: error " << GetLastError();
        break;
      }
      path_ = path;
      // GetTempFileNameA has already created the file, so this opens it over again, empty. Share
      // mode 0 keeps others out while it is open, so it is closed before the file is opened for
      // reading.
      HANDLE const write = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
      if (write == INVALID_HANDLE_VALUE || !WriteAll(write, waiting_)) ADD_FAILURE();
      if (write != INVALID_HANDLE_VALUE) CloseHandle(write);
      given_ = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
      break;
    }
    default:
      break;
  }
  // CreateFileA reports failure with INVALID_HANDLE_VALUE; turning it into closedFd leaves the
  // destructor one value to test for.
  if (given_ == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "cannot make its standard input: error " << GetLastError();
    given_ = closedFd;
  }
}

Input::~Input() {
  if (given_ != closedFd) CloseHandle(given_);
  if (ours_ != closedFd) CloseHandle(ours_);
  // Deleted last: the handle was opened without delete sharing, so the file could not be deleted
  // while it was open.
  if (!path_.empty()) DeleteFileA(path_.c_str());
}

testing::AssertionResult Input::Unread() {
  if (form_ == InputForm::WaitingPipe) {
    // Our write end goes first, so the read below ends after the 13 waiting bytes and does not
    // wait for a 14th. This uses up the pipe, so the check works once.
    CloseHandle(ours_);
    ours_ = closedFd;
    std::string const left = Read(given_, waiting_.size() + 1);
    if (left != waiting_) return testing::AssertionFailure() << "left waiting: " << left;
  }
  if (form_ == InputForm::File) {
    // Our handle shares the file's position with the program's.
    LARGE_INTEGER at{};
    if (SetFilePointerEx(given_, LARGE_INTEGER{}, &at, FILE_CURRENT) == FALSE) {
      return testing::AssertionFailure() << "no offset: error " << GetLastError();
    }
    if (at.QuadPart != 0) {
      return testing::AssertionFailure() << "its input's offset moved to " << at.QuadPart;
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace suite
