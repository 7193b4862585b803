// GoogleTest on Windows keeps each thread's own state (its traces, where its results go) in a
// map, and for each thread starts one of its own that waits for it to end and then clears its
// entry: for the main thread, at a case's first trace or result, a skip among them. A case that
// skips at once ends the process a moment later, that thread still in Wine's start of a thread;
// killed there, before any code of ours runs on it, it faults in Wine's own signal handling,
// which ends the whole process by SIGSEGV after the case's verdict (a few runs in a thousand on
// a busy machine). So every test program has that thread started, and begun, before its first
// case: one that has begun is ended cleanly with the process.
#include <gtest/gtest.h>
#include <windows.h>
// Declared in terms of windows.h.
#include <tlhelp32.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "waits.h"

namespace suite {

namespace {

// The threads that have begun and not yet ended: the loader calls every TLS callback on each
// thread as it begins, before its start routine, and as it ends.
SRWLOCK begunLock = SRWLOCK_INIT;
std::set<DWORD>* begun = nullptr;  // never freed: threads begin and end until the process does

void NTAPI OnThreadEvent(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason != DLL_THREAD_ATTACH && reason != DLL_THREAD_DETACH) return;
  AcquireSRWLockExclusive(&begunLock);
  if (begun == nullptr) begun = new std::set<DWORD>;
  if (reason == DLL_THREAD_ATTACH) {
    begun->insert(GetCurrentThreadId());
  } else {
    begun->erase(GetCurrentThreadId());
  }
  ReleaseSRWLockExclusive(&begunLock);
}

// Where the loader finds the callbacks it calls on each thread: between the C run time's first
// and last (.CRT$XLA, .CRT$XLZ).
[[gnu::section(".CRT$XLY"), gnu::used]] const PIMAGE_TLS_CALLBACK threadEvent = OnThreadEvent;

bool Begun(const std::set<DWORD>& threads) {
  AcquireSRWLockShared(&begunLock);
  bool const all = begun != nullptr
                       ? std::includes(begun->begin(), begun->end(), threads.begin(), threads.end())
                       : threads.empty();
  ReleaseSRWLockShared(&begunLock);
  return all;
}

// This process's threads, by id.
std::set<DWORD> OurThreads() {
  std::set<DWORD> threads;
  HANDLE const snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CreateToolhelp32Snapshot: error " << GetLastError();
    return threads;
  }
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE;
       more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) threads.insert(entry.th32ThreadID);
  }
  CloseHandle(snapshot);
  return threads;
}

class WatcherBegun : public testing::Environment {
 public:
  void SetUp() override {
    std::set<DWORD> const before = OurThreads();
    // Its first trace on this thread has GoogleTest start the thread that watches this one.
    { testing::ScopedTrace const first(__FILE__, __LINE__, "the main thread's first trace"); }
    std::set<DWORD> const now = OurThreads();
    std::set<DWORD> started;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::inserter(started, started.end()));
    ASSERT_TRUE(WaitUntil([&] { return Begun(started); }))
        << "of the " << started.size() << " threads GoogleTest started, not all have begun";
  }
};

testing::Environment* const watcherBegun = testing::AddGlobalTestEnvironment(new WatcherBegun);

}  // namespace

}  // namespace suite
