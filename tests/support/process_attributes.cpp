/*
 * Reads attributes of a running process, from system calls or /proc, and writes them as text. Most
 * come in pairs: a function ending in Of asks about a pid, and one starting with Show writes an
 * expected value in the same form, so that a test can compare the two strings. A failed read
 * becomes text as well, through Unreadable, and so shows up in the comparison instead of stopping
 * it. DumpableOf is the one that changes the caller for a moment, by giving up a capability and
 * taking it back.
 */
#include "process_attributes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iterator>
#include <optional>
#include <sstream>

#include "proc_files.h"

namespace suite {

namespace {

std::string Unreadable(int error) { return std::string("unreadable: ") + std::strerror(error); }

std::string Proc(pid_t pid, const char* file) {
  return "/proc/" + std::to_string(pid) + "/" + file;
}

std::optional<std::string> Link(const std::string& path) {
  char target[4096];
  // readlink puts no null at the end, so the string is built from the size it returns.
  ssize_t const size = readlink(path.c_str(), target, sizeof target);
  if (size < 0) return std::nullopt;
  return std::string(target, static_cast<std::size_t>(size));
}

}  // namespace

std::string ProcessGroupOf(pid_t pid) {
  pid_t const group = getpgid(pid);
  return group < 0 ? Unreadable(errno) : std::to_string(group);
}

std::string SessionOf(pid_t pid) {
  pid_t const session = getsid(pid);
  return session < 0 ? Unreadable(errno) : std::to_string(session);
}

std::string NiceOf(pid_t pid) {
  // -1 is a valid nice value as well as the error result, so only errno, cleared first, tells them
  // apart.
  errno = 0;
  int const nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  return errno != 0 ? Unreadable(errno) : std::to_string(nice);
}

const std::vector<std::pair<int, const char*>>& ResourceLimits() {
  static const std::vector<std::pair<int, const char*>> limits = {
      {RLIMIT_CPU, "RLIMIT_CPU"},           {RLIMIT_FSIZE, "RLIMIT_FSIZE"},
      {RLIMIT_DATA, "RLIMIT_DATA"},         {RLIMIT_STACK, "RLIMIT_STACK"},
      {RLIMIT_CORE, "RLIMIT_CORE"},         {RLIMIT_RSS, "RLIMIT_RSS"},
      {RLIMIT_NPROC, "RLIMIT_NPROC"},       {RLIMIT_NOFILE, "RLIMIT_NOFILE"},
      {RLIMIT_MEMLOCK, "RLIMIT_MEMLOCK"},   {RLIMIT_AS, "RLIMIT_AS"},
      {RLIMIT_LOCKS, "RLIMIT_LOCKS"},       {RLIMIT_SIGPENDING, "RLIMIT_SIGPENDING"},
      {RLIMIT_MSGQUEUE, "RLIMIT_MSGQUEUE"}, {RLIMIT_NICE, "RLIMIT_NICE"},
      {RLIMIT_RTPRIO, "RLIMIT_RTPRIO"},     {RLIMIT_RTTIME, "RLIMIT_RTTIME"},
  };
  // Stops the build where the system headers know more or fewer limits than the 16 listed, so that
  // the list cannot fall behind unnoticed.
  static_assert(RLIM_NLIMITS == 16, "a resource limit is missing from the list");
  return limits;
}

std::string LimitOf(pid_t pid, int resource) {
  rlimit limit{};
  // With a null new limit prlimit only reads, and it can do so for another process, which
  // getrlimit cannot.
  if (prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &limit) != 0) {
    return Unreadable(errno);
  }
  return ShowLimit(limit);
}

std::string ShowLimit(const rlimit& limit) {
  auto const show = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
  };
  return "soft " + show(limit.rlim_cur) + ", hard " + show(limit.rlim_max);
}

std::string NameOf(pid_t pid) {
  std::optional<std::string> name = ReadFile(Proc(pid, "comm"));
  if (!name) return Unreadable(errno);
  // The kernel ends comm with a newline, which ShowName's text does not have.
  if (!name->empty() && name->back() == '\n') name->pop_back();
  return *name;
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken;
// "/opt/counter" gives "counter".
std::string ShowName(const std::string& executed) {
  // The kernel names it after the file it executed, cut to 15 bytes.
  return executed.substr(executed.rfind('/') + 1, 15);
}

std::string CommandLineOf(pid_t pid) {
  std::optional<std::string> const args = ReadFile(Proc(pid, "cmdline"));
  if (!args) return Unreadable(errno);
  std::string shown;
  // Each null is shown as the two characters \0, so the bounds between arguments stay visible: "a"
  // and "b c" give a\0b c\0, the form ShowCommandLine builds.
  for (char const c : *args) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
  return shown;
}

std::string ShowCommandLine(const std::vector<std::string>& args) {
  std::string shown;
  for (const std::string& arg : args) shown += arg + "\\0";
  return shown;
}

std::string SchedulingOf(pid_t pid) {
  int const policy = sched_getscheduler(pid);
  sched_param priority{};
  if (policy < 0 || sched_getparam(pid, &priority) != 0) return Unreadable(errno);
  return ShowScheduling(policy, priority.sched_priority);
}

std::string ShowScheduling(int policy, int priority) {
  const std::pair<int, const char*> names[] = {
      {SCHED_OTHER, "SCHED_OTHER"}, {SCHED_FIFO, "SCHED_FIFO"}, {SCHED_RR, "SCHED_RR"},
      {SCHED_BATCH, "SCHED_BATCH"}, {SCHED_IDLE, "SCHED_IDLE"}, {6, "SCHED_DEADLINE"}};
  // The reset flag comes joined to the policy number, so it is taken off before the lookup and
  // told apart afterwards. A policy that is not in the table keeps its number, as "policy N".
  int const base = policy & ~SCHED_RESET_ON_FORK;
  std::string shown = "policy " + std::to_string(base);
  for (const auto& [number, name] : names) {
    if (number == base) shown = name;
  }
  if ((policy & SCHED_RESET_ON_FORK) != 0) shown += " reset on fork";
  return shown + ", priority " + std::to_string(priority);
}

std::string UmaskOf(pid_t pid) {
  std::optional<std::string> const mask = ProcStatus(pid, "Umask");
  return mask ? *mask : Unreadable(errno);
}

std::string ShowUmask(mode_t mask) {
  char shown[8];
  // Four octal digits and the null always fit.
  [[maybe_unused]] int const length =
      std::snprintf(shown, sizeof shown, "%04o", static_cast<unsigned>(mask));
  return shown;
}

std::string FolderOf(pid_t pid) { return Link(Proc(pid, "cwd")).value_or(Unreadable(errno)); }

std::string DescriptorsOf(pid_t pid) {
  DIR* dir = opendir(Proc(pid, "fd").c_str());
  if (dir == nullptr) return Unreadable(errno);
  std::vector<std::pair<int, std::string>> fds;
  while (dirent const* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string const path = Proc(pid, "fd/") + entry->d_name;
    // A descriptor closed since the folder was listed has no link left and is shown as "?".
    fds.emplace_back(std::stoi(entry->d_name), Link(path).value_or("?"));
  }
  closedir(dir);
  // readdir promises no order, so both descriptor lists are sorted by number before they are
  // written out.
  std::sort(fds.begin(), fds.end());
  std::string shown;
  for (const auto& [fd, target] : fds) {
    shown += (shown.empty() ? "" : ", ") + std::to_string(fd) + " " + target;
  }
  return shown;
}

std::string ShowDescriptors(const std::vector<std::pair<int, int>>& givenAsOurs) {
  std::vector<std::pair<int, std::string>> fds;
  fds.reserve(givenAsOurs.size());
  for (const auto& [fd, ours] : givenAsOurs) {
    // The target is looked up under our own number but listed under the given one: the pair {1, 7}
    // shows what our 7 is open on, as descriptor 1.
    fds.emplace_back(fd, Link(Proc(getpid(), "fd/") + std::to_string(ours)).value_or("?"));
  }
  std::sort(fds.begin(), fds.end());
  std::string shown;
  for (const auto& [fd, target] : fds) {
    shown += (shown.empty() ? "" : ", ") + std::to_string(fd) + " " + target;
  }
  return shown;
}

std::string TerminalModesOf(int fd) {
  termios modes{};
  winsize size{};
  if (tcgetattr(fd, &modes) != 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return Unreadable(errno);
  std::ostringstream shown;
  shown << std::oct << "iflag " << modes.c_iflag << ", oflag " << modes.c_oflag << ", cflag "
        << modes.c_cflag << ", lflag " << modes.c_lflag << std::hex << ", cc";
  // The plus makes an int of cc_t, which would print as a character otherwise. The width lasts for
  // one value only, so it is set again for each.
  for (cc_t const c : modes.c_cc) shown << ' ' << std::setw(2) << std::setfill('0') << +c;
  // The number base stays in force on the stream, so decimal has to be asked for again.
  shown << std::dec << ", speed " << cfgetispeed(&modes) << '/' << cfgetospeed(&modes) << ", "
        << size.ws_row << 'x' << size.ws_col;
  return shown.str();
}

std::string TracerOf(pid_t pid) {
  std::optional<std::string> const tracer = ProcStatus(pid, "TracerPid");
  return tracer ? *tracer : Unreadable(errno);
}

std::string DumpableOf(pid_t pid) {
  // Without CAP_SYS_PTRACE in effect, its owner may open its /proc/PID/mem, as a tracer would,
  // only while it is dumpable (as root, only if it lacks that capability too).
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct ours[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, ours) != 0) return Unreadable(errno);
  __user_cap_data_struct without[_LINUX_CAPABILITY_U32S_3]{};
  std::copy(std::begin(ours), std::end(ours), std::begin(without));
  // Only the effective bit goes. The permitted one stays, and that is what lets the later capset
  // raise the capability again.
  without[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective &= ~CAP_TO_MASK(CAP_SYS_PTRACE);
  if (syscall(SYS_capset, &header, without) != 0) return Unreadable(errno);
  int const fd = open(Proc(pid, "mem").c_str(), O_RDONLY | O_CLOEXEC);
  // Kept before the capset below, which could overwrite errno.
  int const error = errno;
  // Put back before any return from here on, or the rest of the test program would run without the
  // capability.
  syscall(SYS_capset, &header, ours);
  if (fd >= 0) {
    close(fd);
    return "yes";
  }
  // Only a refusal means "no"; another error, such as ENOENT for a process that is gone, says
  // nothing about the flag.
  return error == EACCES || error == EPERM ? "no" : Unreadable(error);
}

}  // namespace suite
