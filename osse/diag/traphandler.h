// The crash handler: writes a trap file when the process dies of a fault, then lets it die.
//
// Installing:
//   - ossTrapInstallHandler(directory, options) by the program, or
//   - the environment at library start-up: "TARN_TRAP_DIR" names the directory (an empty or absent
//     variable installs nothing), and "TARN_TRAP_MEMORY_DUMP" set to anything but "" or "0" asks
//     for the memory dump as well (OSS_TRAP_HANDLER_MEMORY_DUMP).
//
// On SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT the handler writes <directory>/t<pid>.<tid>.trp
// (a file of that name left by an earlier process with the same ids is replaced) with the header,
// system information, environment, signal, registers, modules, the symbol layer's version, the
// stack and, when asked, the memory dump (OSSTrapFile, layout in traplayout.h). Then it restores
// the default action of the signal and sends it again to the thread, so the process still dies of
// its own signal (with a core dump where they are enabled) and a waiting parent sees WTERMSIG as
// it would without the handler.
//
// What the handler may do. It runs on a thread that may have died anywhere, holding the heap's
// lock, the trace latch or the loader's lock. So it allocates nothing, takes no lock, neither
// traces nor logs: the directory and the file name's room are copied at install time, the file is
// written through OSSPrimitiveFileOp (raw open, write, close), memory is read through the kernel,
// and the symbol names are not looked up at all (tarntrap does it afterwards from the module
// records and the files on the machine).
//
// A crash inside the handler must not loop:
//   - the action is installed with SA_RESETHAND, so the signal being handled is back at its
//     default action as soon as the handler is entered;
//   - without SA_NODEFER, and with all five signals in the action's mask, any of them raised while
//     the handler runs is blocked; a fault the handler itself causes cannot be blocked, so the
//     kernel ends the process with it at once (default action);
//   - one thread writes a trap at a time (an atomic claim): a second thread that faults meanwhile
//     waits, without spinning, for the first to end the process.
//
// Stacks. A fault by stack overflow leaves no stack to run a handler on, so the handler runs on an
// alternate signal stack (SA_ONSTACK). Such a stack belongs to one thread: ossTrapInstallHandler
// gives the calling thread one, and the library's thread start routine (OSSHThread) calls
// ossTrapPrepareThread for every thread it starts; the stack is freed when the thread ends. A
// thread the library did not start can call ossTrapPrepareThread itself; otherwise its handler runs
// on the thread's own stack, which works for every fault but an overflow of that stack (the
// process then dies of the signal without a trap file).
#pragma once

#include <cstdint>

// Options of ossTrapInstallHandler.
inline constexpr std::uint32_t OSS_TRAP_HANDLER_MEMORY_DUMP = 0x1;

// Size of the alternate signal stack given to each thread (a guard page below it is extra).
inline constexpr std::uint32_t OSS_TRAP_SIGNAL_STACK_SIZE = 128 * 1024;

// Installs the handler for the five signals; a later call replaces the directory and options.
// Returns 0, ECF_INVALID_PARAMETER for a null or empty directory, ECF_FILE_NAME_TOO_LONG when the
// trap file's path would pass PATH_MAX, or the code of a failed sigaction or signal stack.
std::uint32_t ossTrapInstallHandler(const char* directory, std::uint32_t options = 0) noexcept;

// Gives the calling thread an alternate signal stack when the handler is installed and the
// thread has none; 0 or an error code. Nothing happens (0) while no handler is installed.
std::uint32_t ossTrapPrepareThread() noexcept;

// Library start-up: installs the handler from "TARN_TRAP_DIR" and "TARN_TRAP_MEMORY_DUMP".
void ossTrapStartUp() noexcept;
