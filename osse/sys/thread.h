// Threads: OSSHThread (a thread started on a caller's function), OSSHThreadSpecificData (one
// thread-local slot), and the thread id that every trace record and log record carries.
//
//     OSSThreadParam param = {OSS_VERSION_STAMP, OSS_THREAD_JOINABLE, 0};   // 0: default stack
//     OSSHThread thread;
//     std::uint32_t id = 0;
//     thread.create(work, &data, &param, &id);   // work(&data) runs on the new thread
//     thread.wait();                             // a joinable thread is waited for once,
//     thread.close();                            // and only then closed
//
// A thread created without OSS_THREAD_JOINABLE can be closed at once (it runs on and ends on its
// own); waiting for it gives ECF_THREAD_CANNOT_WAIT. The thread's function returns nothing: the
// thread's exit code is 0, whether the function returns or calls ossThreadExit.
//
// Thread-specific data is a slot of the POSIX thread-specific keys. As a Windows slot, it has no
// destructor: a value left in it when its thread ends is the caller's to release, and destroying
// the slot releases nothing either. Reading a slot that holds nothing on the calling thread
// (never set there, or set to null) gives ECF_INVALID_INVOCATION_SEQUENCE and a null value.
//
// ossThreadID is the kernel's thread id (what gettid returns), the Linux counterpart of the
// Windows thread id: distinct among the live threads of the machine, and the process id for a
// process's first thread. It is asked of the kernel once per thread and then read from a
// thread-local cache, inline at the call site, because every trace point reads it. A forked
// child's thread has an id of its own: the library's fork handler (osse/diag/forksafety.h) clears
// the cache of the forking thread in the child, so the child asks again.
#pragma once

#include <cstdint>

#include "platform/handle.h"

// ---- The thread id --------------------------------------------------------------------------

// The calling thread's id once asked, 0 before. The initial-exec model reads it at a fixed offset
// from the thread pointer (the library is loaded with the program, or fits the static TLS space
// the C library keeps for libraries loaded later), so a read is one load after the first call.
extern __thread std::uint32_t g_ossThreadID __attribute__((tls_model("initial-exec")));

// Asks the kernel for the calling thread's id and caches it. Called by ossThreadID on a thread's
// first call.
std::uint32_t ossThreadIDAsk() noexcept;

// The calling thread's id. Never traces: the trace points call it.
inline std::uint32_t ossThreadID() noexcept {
  const std::uint32_t id = g_ossThreadID;
  return __builtin_expect(id != 0, 1) ? id : ossThreadIDAsk();
}

// The fork handler's part: forgets the forking thread's cached id in the child.
void ossThreadForkChild() noexcept;

// Ends the calling thread with exit code 0; does not return. A thread started by OSSHThread (or by
// the platform's CreateThread) leaves at once, without unwinding the frames between its function
// and this call (no destructor of theirs runs, as with Windows' ExitThread). Any other thread ends
// through pthread_exit, which unwinds: that is why this function is not noexcept.
[[noreturn]] void ossThreadExit();

// ---- OSSHThread -----------------------------------------------------------------------------

inline constexpr std::uint32_t OSS_THREAD_JOINABLE = 0x1;

struct OSSThreadParam {
  std::uint32_t version;    // OSS_VERSION_STAMP
  std::uint32_t options;    // OSS_THREAD_JOINABLE
  std::uint32_t stackSize;  // bytes; 0 takes the default
};

using OSSThreadFunction = void (*)(void* argument);

class OSSHThread {
 public:
  OSSHThread() noexcept = default;
  // Closes a created thread (the result is dropped: a joinable thread not yet waited for stays
  // open and runs on).
  ~OSSHThread();
  OSSHThread(const OSSHThread&) = delete;
  OSSHThread& operator=(const OSSHThread&) = delete;

  // Starts function(argument) on a new thread of param->stackSize bytes of stack. The thread's id
  // goes to *threadId when threadId is not null. ECF_THREAD_ALREADY_CREATED for a second create.
  std::uint32_t create(OSSThreadFunction function, void* argument, const OSSThreadParam* param,
                       std::uint32_t* threadId) noexcept;
  // Waits without limit for a joinable thread to end; once only.
  std::uint32_t wait() noexcept;
  // Gives the thread back (it runs on when it has not ended); the object is idle again.
  std::uint32_t close() noexcept;

  std::uint32_t m_threadId = 0;
  tarn::platform::HANDLE m_hThread = nullptr;
  bool m_bCreated = false;
  bool m_bJoinable = false;
};

// ---- OSSHThreadSpecificData -----------------------------------------------------------------

inline constexpr std::uint32_t OSS_TLS_NO_INDEX = 0xFFFFFFFFu;

class OSSHThreadSpecificData {
 public:
  // Neither allocates nor frees the slot: an object may be copied or go while the slot lives on.
  OSSHThreadSpecificData() noexcept = default;
  ~OSSHThreadSpecificData() = default;

  std::uint32_t create() noexcept;
  std::uint32_t set(void* value) noexcept;
  // Writes no log record: an empty slot is a normal answer to many callers.
  std::uint32_t get(void** value) noexcept;
  std::uint32_t destroy() noexcept;

  // No slot until create: an index that names none (Windows' TLS_OUT_OF_INDEXES), so that set
  // and get on an object never created fail (87) instead of reaching a slot of someone else.
  std::uint32_t m_tlsIndex = OSS_TLS_NO_INDEX;
};
