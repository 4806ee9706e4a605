// Processes and anonymous pipes, as Windows' CreateProcess and CreatePipe give them.
//
// A command line is a Windows command line: one text that the started program splits itself.
// CreateProcess splits it here, by the rules of the Windows C run-time (CommandLineToArgv
// below), into the program and its arguments, and then:
//   - finds the program: a name with a '/' is a path (a relative one is taken from this
//     process's current directory, whatever directory the child is given); a bare name is looked
//     for in the directory of the running program first, then along PATH, as Windows looks in
//     the application's directory before the search path. Programs have no ".exe" here, so no
//     extension is added;
//   - runs a ".bat" or ".cmd" file (any letter case) with the POSIX shell, /bin/sh, the way
//     Windows hands batch files to its command processor; anything else is executed directly;
//   - gives the child the standard handles of the start-up information (STARTF_USESTDHANDLES)
//     or else this process's standard handles (GetStdHandle); a missing standard handle is
//     /dev/null, so that the child never finds descriptors 0 to 2 closed;
//   - starts it in the working directory given, or this process's when none is.
//
// The child starts as any Linux program expects to start, whatever this process has done to its
// own signals: SIGPIPE at its default disposition and an empty signal mask. A process that
// ignores SIGPIPE (so that its WriteFile fails on a pipe nobody reads, as on Windows) must not
// pass that on: the children are Linux programs and shells, and a writer such as
// `while :; do echo x; done | head -1` ends only by the signal once its reader is gone; with the
// signal ignored it would loop for ever. The platform's own WriteFile never raises SIGPIPE in the
// calling process (below), so nothing here needs the children to ignore it.
//
// The standard handles are a table of this process, as on Windows: SetStdHandle changes what
// GetStdHandle returns (and what a child gets by default), never this process's own descriptors
// 0 to 2, so nothing that the program prints meanwhile lands in a pipe by accident.
//
// A process nobody waits for any more is still reaped: when the last handle of a running child
// is closed, a thread of the platform collects its exit status, so no zombie stays behind.
#pragma once

#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/wintypes.h"

namespace tarn::platform {

struct SECURITY_ATTRIBUTES {
  DWORD nLength = sizeof(SECURITY_ATTRIBUTES);
  void* lpSecurityDescriptor = nullptr;  // not used: the pipes belong to this user
  BOOL bInheritHandle = 0;
};

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
inline constexpr WORD SW_HIDE = 0;  // there is no desktop: every window is hidden
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
// The child gets no console. Here: it starts a session of its own (setsid), so that it has no
// controlling terminal and the terminal's signals (interrupt, hang-up) do not reach it, while its
// standard handles are given to it as to any child.
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD STILL_ACTIVE = 259;

struct STARTUPINFO {
  DWORD cb = sizeof(STARTUPINFO);
  DWORD dwFlags = 0;
  WORD wShowWindow = 0;
  HANDLE hStdInput = nullptr;
  HANDLE hStdOutput = nullptr;
  HANDLE hStdError = nullptr;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess = nullptr;
  // The child's first thread. Linux gives no handle on another process's thread; this one waits
  // for the whole process, which is what the first thread's end means to a waiter.
  HANDLE hThread = nullptr;
  DWORD dwProcessId = 0;
  DWORD dwThreadId = 0;  // the first thread's id is the process id on Linux
};

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// CreatePipe: an anonymous pipe, read end in `*readEnd`, write end in `*writeEnd`, both
// inheritable when `attributes` says so. `size` is a hint for the pipe's buffer (0: the default).
// FALSE with the last error on failure.
BOOL CreatePipe(HANDLE* readEnd, HANDLE* writeEnd, const SECURITY_ATTRIBUTES* attributes,
                DWORD size);

// ReadFile on a pipe end or standard handle: up to `size` bytes into `buffer`, the count in
// `*bytesRead`; waits until there is something to read. When every write end is closed and the
// pipe is empty, FALSE with ERROR_BROKEN_PIPE (109), as Windows reports the end of a pipe.
BOOL ReadFile(HANDLE handle, void* buffer, DWORD size, DWORD* bytesRead);
// WriteFile on a pipe end or standard handle: all `size` bytes, the count in `*bytesWritten`.
// A pipe without a reader gives FALSE with ERROR_BROKEN_PIPE; the process is not signalled.
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD size, DWORD* bytesWritten);

// The standard handles of this process (STD_INPUT_HANDLE ...). At first they stand for
// descriptors 0, 1 and 2, which closing them leaves open. Unknown ids give INVALID_HANDLE_VALUE
// with ERROR_INVALID_HANDLE.
HANDLE GetStdHandle(DWORD which);
BOOL SetStdHandle(DWORD which, HANDLE handle);

// CreateProcess. `applicationName`, when given, is the program's path (not searched);
// `commandLine` is the command line (its first word is then only the child's argv[0]). With
// `inheritHandles`, the child also receives every inheritable handle of this process; without,
// only its standard handles. `creationFlags` carries the priority class (only the normal one
// exists here). The child inherits this process's environment. On success fills `*information`
// (both handles to be closed by the caller). FALSE with the last error on failure: 2 or 3 when
// the program is not there, 5 when it may not be executed, 193 when it is no program, 267 when
// the working directory is not a directory, 87 for a null or empty command line.
BOOL CreateProcess(const char* applicationName, const char* commandLine, BOOL inheritHandles,
                   DWORD creationFlags, const char* currentDirectory,
                   const STARTUPINFO* startupInfo, PROCESS_INFORMATION* information);
// The same with Windows' full argument list. The attributes of the process and of its first
// thread are accepted and carry nothing here: their objects are reachable only through this
// process's own handles. `environment` is a Windows environment block ("NAME=value\0...\0\0",
// an empty block being "\0\0") that the child gets as its whole environment, or null to inherit
// this process's. `creationFlags` may add DETACHED_PROCESS.
BOOL CreateProcess(const char* applicationName, const char* commandLine,
                   const SECURITY_ATTRIBUTES* processAttributes,
                   const SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles,
                   DWORD creationFlags, const char* environment, const char* currentDirectory,
                   const STARTUPINFO* startupInfo, PROCESS_INFORMATION* information);

// The path this program was started under, as Windows' GetModuleFileName(NULL) gives it: the
// directories on the way resolved (links, "." and ".."), the file's own name kept as it was
// started, so that a program started through a symbolic link (or under a second name) knows the
// name it was given. Linux's /proc/self/exe would name the link's target instead. The path is
// the one the kernel was asked to execute; a relative one is completed with the current
// directory, which is the directory it was started from as long as the program has not changed
// it since. A program started from a descriptor (fexecve) has no such path: it gets the path of
// its file. An empty text with the last error set when neither can be found.
std::string GetProgramPathAsStarted();

// Whether `path` (links followed) names the very file this process runs: the same device and
// file number, as Windows compares the volume serial number and file index of two handles. A
// second name of the file (a hard or symbolic link) is the same file; a copy is not. FALSE with
// the last error set when `path` cannot be examined.
BOOL IsRunningProgramFile(const char* path);

// GetExitCodeProcess: STILL_ACTIVE while the process runs, else its exit status; a process
// ended by a signal reports 128 plus the signal's number, as the shell does. FALSE with
// ERROR_INVALID_HANDLE for a handle that is not a process.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode);

// What Windows cannot tell and Linux can: the signal that ended the process, 0 when it exited
// (or still runs). FALSE with ERROR_INVALID_HANDLE for a handle that is not a process.
BOOL GetProcessEndSignal(HANDLE process, DWORD* signal);

// The process id behind a process handle (GetProcessId); 0 with ERROR_INVALID_HANDLE otherwise.
DWORD GetProcessId(HANDLE process);

// CommandLineToArgv: the words of a Windows command line, the program first. The program is
// everything up to the first blank or tab outside double quotes, the quotes removed (no escapes
// in it). Each following word ends at a blank or tab outside quotes; a double quote opens or
// closes quoting; inside quotes two double quotes give one; 2n backslashes before a double quote
// give n backslashes and the quote acts, 2n+1 give n backslashes and a literal double quote;
// backslashes before anything else are literal. An empty text gives no words.
std::vector<std::string> CommandLineToArgv(const char* commandLine);

// The quoted form of one word that CommandLineToArgv gives back unchanged: the word itself when
// it needs no quotes, else in double quotes with backslashes before quotes doubled.
std::string QuoteCommandLineArgument(const std::string& word);

}  // namespace tarn::platform
