#pragma once

// A pseudo-terminal with the settings a new one has (canonical input, echo, the interrupt keys,
// output flow control by Ctrl+S and Ctrl+Q, LF sent as CR LF). The test holds the master side,
// as a terminal emulator does; the program is started on the other side.
#include <poll.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "waits.h"

namespace suite {

class Terminal {
 public:
  Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() { Close(); }

  [[nodiscard]] const char* Path() const { return path_.c_str(); }

  // What the user types, as the terminal sends it.
  void Type(std::string_view keys) const;
  // Reads, for as long as the program keeps writing, until `done` holds of all read so far.
  template <typename Condition>
  bool ReadUntil(std::string& shown, Condition done) {
    return WaitUntil([&] {
      ReadWaiting(shown);
      return done(shown);
    });
  }
  // Like closing the terminal's window: the program's side is hung up.
  void Close();

 private:
  void ReadWaiting(std::string& shown);

  int master_ = -1;
  std::string path_;
};

}  // namespace suite
