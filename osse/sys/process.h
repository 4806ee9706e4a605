// Processes: OSSHProcess (starting a child program, optionally waiting for it) and the plain
// functions that name and end this process.
//
//     OSSProcessParam param = {OSS_VERSION_STAMP, "/opt/tarn/bin/tool", "-x\0two words\0",
//                              nullptr, OSS_PROCESS_WAIT};
//     OSSHProcess process;
//     std::uint32_t pid = 0;
//     OSSProcessStatus status;
//     process.create(&param, &pid, &status);       // status.exitCode: the child's exit code
//
// The command line is built as a Windows command line: the program in double quotes (unless it
// already begins with one), then every argument string in order, separated by single spaces,
// with no quoting of its own. The platform's process creation (platform/process.h) splits it by
// the Windows rules, so the child sees what a Windows child would: an argument "two words" comes
// as two words, and one written "\"two words\"" as one. `arguments` is a list of NUL-terminated
// strings ending with an empty string ("a\0b c\0" as a literal, whose own terminator is the
// empty string), or null for none. `environment` is a Windows environment block
// ("NAME=value\0...\0\0") given to the child unchanged as its whole environment, or null to
// inherit this process's.
//
// Flags (the only accepted values are 0 to 7 and 10; when neither 0x1 nor 0x2 is set they are
// treated as 0 and 0 is written back into the parameter object):
//   OSS_PROCESS_DETACHED         the child gets no console: here it starts a session of its own,
//                                without a controlling terminal, out of reach of the terminal's
//                                interrupt and hang-up
//   OSS_PROCESS_WAIT             create waits until the child ends and fills the status
//   OSS_PROCESS_INHERIT_HANDLES  the child inherits this process's inheritable handles (open
//                                descriptors without close-on-exec); without it only its standard
//                                handles
//   OSS_PROCESS_RESERVED         accepted only together with OSS_PROCESS_WAIT (10); it has no
//                                effect here either: 10 starts and waits exactly as 2 does. The
//                                status already says how the child ended, so there is nothing a
//                                second way of waiting would add on Linux.
//
// The status of a child waited for: `exitCode` is the child's exit status. A child that a signal
// ended (Windows knows no such end) reports it: `ended` is OSS_PROCESS_ENDED_BY_SIGNAL, `signal`
// the signal's number and `exitCode` 128 plus that number, as the shell shows it. A child that
// exited has `ended` OSS_PROCESS_ENDED_BY_EXIT and `signal` 0.
//
// The process handle is closed before create returns, whatever happens: a child that is not
// waited for cannot be waited for later through the object (the platform collects it when it
// ends, so it leaves no zombie), and a second create on the same object is allowed.
//
// ossProcessParentID gives the parent's process id (getppid): Linux knows it, where the Windows
// build answered 0xFFFFFFFF. ossProcessExit ends the process as exit() does: the handlers
// registered with atexit run and the C library's streams are flushed.
#pragma once

#include <cstdint>

#include "platform/handle.h"

inline constexpr std::uint32_t OSS_PROCESS_DETACHED = 0x1;
inline constexpr std::uint32_t OSS_PROCESS_WAIT = 0x2;
inline constexpr std::uint32_t OSS_PROCESS_INHERIT_HANDLES = 0x4;
inline constexpr std::uint32_t OSS_PROCESS_RESERVED = 0x8;

// OSSProcessStatus::ended.
inline constexpr std::uint32_t OSS_PROCESS_ENDED_BY_EXIT = 0;
inline constexpr std::uint32_t OSS_PROCESS_ENDED_BY_SIGNAL = 1;

struct OSSProcessParam {
  std::uint32_t version;        // OSS_VERSION_STAMP
  const char* program;          // required
  const char* arguments;        // "a\0b c\0\0", or null
  const char* environment;      // "NAME=value\0\0", or null to inherit
  std::uint32_t flags;          // OSS_PROCESS_*; may be rewritten to 0
};

struct OSSProcessStatus {
  std::uint32_t ended;     // OSS_PROCESS_ENDED_BY_EXIT or OSS_PROCESS_ENDED_BY_SIGNAL
  std::uint32_t exitCode;  // the exit status; 128 + the signal's number for a child a signal ended
  std::uint32_t signal;    // the signal that ended the child, else 0
};
static_assert(sizeof(OSSProcessStatus) == 12);

class OSSHProcess {
 public:
  OSSHProcess() noexcept = default;
  OSSHProcess(const OSSHProcess&) = delete;
  OSSHProcess& operator=(const OSSHProcess&) = delete;

  // Starts the child. The process id goes to *processId (when not null): at once without
  // OSS_PROCESS_WAIT, after a successful wait with it. The status (when not null) is filled by
  // the wait. ECF_INVALID_PARAMETER for a missing program or flags outside the accepted set.
  std::uint32_t create(OSSProcessParam* param, std::uint32_t* processId, OSSProcessStatus* status) noexcept;

  bool m_bWaiting = false;
  bool m_bCreated = false;
  std::uint32_t m_flags = 0;
  tarn::platform::HANDLE m_hProcess = tarn::platform::INVALID_HANDLE_VALUE;

 private:
  std::uint32_t createProcess(const OSSProcessParam* param, std::uint32_t* processId, OSSProcessStatus* status) noexcept;
  std::uint32_t wait(std::uint32_t unused, OSSProcessStatus* status) noexcept;
};

std::uint32_t ossProcessID() noexcept;
std::uint32_t ossProcessParentID() noexcept;
[[noreturn]] void ossProcessExit(std::uint32_t exitCode) noexcept;
