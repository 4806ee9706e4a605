// Processes. See process.h.
#include "osse/sys/process.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/syserror.h"
#include "osse/sys/fsinternal.h"
#include "osse/sys/security.h"
#include "platform/process.h"
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace tp = tarn::platform;

namespace {

// The accepted flag values: 0 to 7, and the reserved bit only with the wait.
bool acceptedFlags(std::uint32_t flags) noexcept { return flags <= 7 || flags == (OSS_PROCESS_RESERVED | OSS_PROCESS_WAIT); }

// The command line of the child in a block of the run-time heap (the caller frees it), or null
// with errno set. See process.h for its form.
char* buildCommandLine(const char* program, const char* arguments) noexcept {
  // A program that already begins with a double quote is copied as it stands; any other gets a
  // pair of quotes, so the count below adds 2 only in that case.
  const bool quoted = program[0] == '"';
  // Counts every byte but the NUL. For an unquoted "/bin/t" with arguments "-x\0two words\0" the
  // count is 6 + 2, then 1 + 2 and 1 + 9 for the two arguments, which is 21. The walk stops at the
  // empty string that ends the list.
  std::size_t length = std::strlen(program) + (quoted ? 0 : 2);
  if (arguments != nullptr)
    for (const char* a = arguments; *a != '\0'; a += std::strlen(a) + 1) length += 1 + std::strlen(a);
  // The extra byte holds the NUL that ends the line.
  auto* line = static_cast<char*>(std::malloc(length + 1));
  if (line == nullptr) return nullptr;
  char* out = line;
  // Copies `n` bytes and moves the write position past them. No NUL is written here; it is added
  // once at the end.
  auto put = [&out](const char* text, std::size_t n) {
    std::memcpy(out, text, n);
    out += n;
  };
  if (!quoted) *out++ = '"';
  put(program, std::strlen(program));
  if (!quoted) *out++ = '"';
  // Walks the arguments exactly as the counting loop did. The bytes written, one space and the
  // text per argument, therefore equal `length`.
  if (arguments != nullptr)
    for (const char* a = arguments; *a != '\0'; a += std::strlen(a) + 1) {
      *out++ = ' ';
      put(a, std::strlen(a));
    }
  *out = '\0';
  return line;
}

}  // namespace

// Checks the parameter object and the flags, then hands the work to createProcess. A failure there
// is logged once more here, with the program's name.
std::uint32_t OSSHProcess::create(OSSProcessParam* param, std::uint32_t* processId, OSSProcessStatus* status) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHProcess_create;
  return fs::traced(fn, [&]() -> std::uint32_t {
    // The version check comes first and receives 0 as the version for a null param, so nothing
    // below reads a null param.
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    if (param->program == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 10, nullptr);
    // The accepted values are 0 to 7, and 10 (reserved plus wait). Anything else is logged with
    // the flags in hex and refused.
    if (!acceptedFlags(param->flags)) {
      ossLog(nullptr, fn, ECF_INVALID_PARAMETER, 20, fs::kErrorLevel, 1, &param->flags, 4u, OSS_LOG_TYPE_HEX);
      return fs::failed(fn, 20, ECF_INVALID_PARAMETER);
    }
    // Without DETACHED or WAIT the flags are cleared in the caller's object too. For example, 4
    // (inherit only) becomes 0, so handles are not inherited.
    if ((param->flags & (OSS_PROCESS_DETACHED | OSS_PROCESS_WAIT)) == 0) param->flags = 0;
    m_flags = param->flags;
    const std::uint32_t rc = createProcess(param, processId, status);
    if (rc != 0) {
      ossLogRC(nullptr, fn, ECF_FN_OSSHProcess_createProcess, rc, rc, 30, fs::kErrorLevel, 1, param->program,
               static_cast<std::uint32_t>(std::strlen(param->program)), OSS_LOG_TYPE_STRING);
      return fs::failed(fn, 30, rc);
    }
    return 0;
  });
}

std::uint32_t OSSHProcess::createProcess(const OSSProcessParam* param, std::uint32_t* processId,
                                         OSSProcessStatus* status) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHProcess_createProcess;
  return fs::traced(fn, [&]() -> std::uint32_t {
    // The line is freed on every path below, after its last use.
    char* commandLine = buildCommandLine(param->program, param->arguments);
    if (commandLine == nullptr) {
      // The heap's own report: a lack of memory maps to ECF_NO_MEMORY.
      const tp::DWORD error = errno == ENOMEM ? tp::ERROR_NOT_ENOUGH_MEMORY : tp::WinErrorFromErrno(errno);
      // Maps a lack of memory to the Windows out-of-memory error before the handler maps that to a
      // return code.
      return fs::failed(fn, 10,
                        ossSystemErrorHandler(fn, ECF_FN_malloc, error, 10, fs::kErrorLevel, OSS_ERROR_HANDLER_NO_ANALYSIS,
                                              nullptr, 1, param->program,
                                              static_cast<std::uint32_t>(std::strlen(param->program)),
                                              OSS_LOG_TYPE_STRING));
    }
    // `descriptor` must live until CreateProcess returns. The attributes may point into it when no
    // attributes were installed with ossSetSecurityAttributesForOSS.
    OSSSecurityDescriptor descriptor;
    OSSSecurityAttributes attributes;
    std::uint32_t rc = ossInitSecurityAttributes(&descriptor, &attributes);
    if (rc != 0) {
      std::free(commandLine);
      return fs::failed(fn, 20, rc);
    }

    const tp::BOOL inherit = (param->flags & OSS_PROCESS_INHERIT_HANDLES) != 0 ? 1 : 0;
    // The child always gets normal priority. DETACHED adds the detached-process flag.
    const tp::DWORD creationFlags =
        tp::NORMAL_PRIORITY_CLASS | ((param->flags & OSS_PROCESS_DETACHED) != 0 ? tp::DETACHED_PROCESS : 0);
    tp::STARTUPINFO startup;
    startup.dwFlags = tp::STARTF_USESHOWWINDOW;
    startup.wShowWindow = tp::SW_HIDE;
    tp::PROCESS_INFORMATION information;
    // With no application name, the program is the first token of the command line. With no
    // directory, the child starts in this process's current directory.
    if (!tp::CreateProcess(nullptr, commandLine, &attributes, &attributes, inherit, creationFlags, param->environment,
                           nullptr, &startup, &information)) {
      // The error is read at once, before any other call can overwrite it.
      const tp::DWORD error = tp::GetLastError();
      const auto inheritValue = static_cast<std::uint32_t>(inherit);
      rc = ossSystemErrorHandler(fn, ECF_FN_CreateProcessA, error, 30, fs::kErrorLevel, 0, nullptr, 3, commandLine,
                                 static_cast<std::uint32_t>(std::strlen(commandLine)), OSS_LOG_TYPE_STRING,
                                 &inheritValue, 4u, OSS_LOG_TYPE_UNSIGNED, &creationFlags, 4u, OSS_LOG_TYPE_HEX);
      // Freed only after the handler has logged the command line that it was handed.
      std::free(commandLine);
      return fs::failed(fn, 30, rc);
    }
    std::free(commandLine);

    // Only the process handle is kept; the thread handle has no further use.
    tp::CloseHandle(information.hThread);
    // wait reads m_hProcess and refuses to run unless m_bCreated is set, so both must be set
    // before the call.
    m_hProcess = information.hProcess;
    m_bCreated = true;
    if ((param->flags & OSS_PROCESS_WAIT) != 0) {
      m_bWaiting = true;
      rc = wait(0, status);
      // After a failed wait the id is not written, even though the child was started.
      if (rc == 0 && processId != nullptr) *processId = information.dwProcessId;
    } else if (processId != nullptr) {
      *processId = information.dwProcessId;
    }
    // The handle goes in every case: the child cannot be waited for later through this object.
    tp::CloseHandle(m_hProcess);
    m_hProcess = tp::INVALID_HANDLE_VALUE;
    // A failed wait returns its code, which has already been traced inside wait; this adds the
    // trace point of createProcess.
    if (rc != 0) fs::traceError(fn, 40, rc);
    return rc;
  });
}

std::uint32_t OSSHProcess::wait(std::uint32_t /*unused*/, OSSProcessStatus* status) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHProcess_wait;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (!m_bCreated) return fs::argumentFailure(fn, ECF_PROCESS_NOT_CREATED, 10, nullptr);
    OSSProcessStatus ignored;
    // A null status is allowed; the result then goes to a local that is discarded.
    OSSProcessStatus& out = status != nullptr ? *status : ignored;
    // Zero-filling makes the default answer "ended by exit" with signal 0. Only a non-zero end
    // signal changes `ended`.
    out = {};
    std::uint32_t rc = 0;
    const tp::DWORD result = tp::WaitForSingleObject(m_hProcess, tp::INFINITE);
    if (result == tp::WAIT_OBJECT_0) {
      m_bWaiting = false;
    } else if (result == tp::WAIT_FAILED) {
      rc = fs::failed(fn, 20,
                      ossSystemErrorHandler(fn, ECF_FN_WaitForSingleObject, tp::GetLastError(), 20, fs::kErrorLevel,
                                            OSS_ERROR_HANDLER_NO_ANALYSIS, nullptr, 0));
    } else {
      // Any result other than signalled or failed counts as a plain failure. The raw wait result
      // is logged in hex.
      rc = ECF_FAILED;
      ossLog(nullptr, fn, rc, 30, fs::kErrorLevel, 1, &result, 4u, OSS_LOG_TYPE_HEX);
      fs::traceError(fn, 30, rc);
    }
    // The exit code is read in every case, as the Windows build reads it.
    tp::DWORD exitCode = 0;
    tp::DWORD signal = 0;
    // A failure of either read is reported under the exit-code call's id, with its trace point 40.
    if (!tp::GetExitCodeProcess(m_hProcess, &exitCode) || !tp::GetProcessEndSignal(m_hProcess, &signal)) {
      const std::uint32_t readRc =
          fs::failed(fn, 40,
                     ossSystemErrorHandler(fn, ECF_FN_GetExitCodeProcess, tp::GetLastError(), 40, fs::kErrorLevel,
                                           OSS_ERROR_HANDLER_NO_ANALYSIS, nullptr, 0));
      // A failure of the wait itself takes precedence over a failure to read the exit code.
      return rc != 0 ? rc : readRc;
    }
    out.exitCode = exitCode;
    if (signal != 0) {
      out.ended = OSS_PROCESS_ENDED_BY_SIGNAL;
      out.signal = signal;
    }
    // Even when the wait failed, the status holds whatever exit code and signal could be read, and
    // rc still reports the failure.
    return rc;
  });
}

std::uint32_t ossProcessID() noexcept { return static_cast<std::uint32_t>(::getpid()); }

std::uint32_t ossProcessParentID() noexcept { return static_cast<std::uint32_t>(::getppid()); }

void ossProcessExit(std::uint32_t exitCode) noexcept {
  GTRACE_ENTRY(ECF_FN_ossProcessExit);
  // The entry is traced, but no return trace follows, because exit does not return.
  std::exit(static_cast<int>(exitCode));
}
