// Fork safety of the diagnostics' process-wide state. Not part of the library's interface.
//
// The libraries live inside host programs that fork while other threads run. fork copies the
// whole memory of the process but only the thread that called it: whatever another thread held at
// that moment is held for ever in the child, and whatever the calling thread kept about itself
// describes the parent. So, as the C library does for its heap, the library registers three
// handlers with pthread_atfork once, when it is loaded (forksafety.cpp):
//
//   prepare  (in the parent, before the copy) makes every latch free of other threads, taking in
//            this fixed order, which is the order in which a thread may nest them:
//              1. the logging gate: waits until no other thread is inside any log facility
//                 (a record being written, a facility being opened, closed or re-levelled) and
//                 keeps new ones out. A record may allocate (the file destination), so the gate
//                 comes before the allocator's latch; the allocator never logs under its latch.
//              2. the allocator's latch (its settings and the FULL-mode list of live blocks);
//                 its settings are read first, so that the latch is the one they live under.
//   parent   releases them in the reverse order.
//   child    sets the latches up free again (the threads that would have released them do not
//            exist there), and forgets what the calling thread cached about its parent: its thread
//            id (ossThreadID, osse/sys/thread.h, which every trace and log record carries), and
//            the process id the trace records carry when it was the parent's own.
//
// What needs nothing: the in-progress flag of a log record is the thread's own (the calling
// thread is never inside a record when it forks, unless it forks from a destination, and then
// the child goes on with that record as the parent would have). The allocator's per-thread cache
// of freed blocks belongs to its thread: the calling thread's cache is intact in the child, and
// the blocks cached by the other threads stay unused there (at most 32 KiB per thread), as does
// every other block those threads owned. The trace ring buffer is not the process's: its control
// latch lives in the block the host placed, normally memory shared with other processes, where the
// holder in the parent releases it; the child must not touch it. Trace points take no latch.
//
// A fork from inside a log destination (the only section whose holder calls out) cannot close the
// gate: another thread inside may be waiting for the very latch the calling thread holds. It
// takes nothing there, and the child goes on with the calling thread's section.
#pragma once

#define TARN_FORK_HIDDEN __attribute__((visibility("hidden")))

// The logging facility (log.cpp).
TARN_FORK_HIDDEN void ossLogForkPrepare() noexcept;
TARN_FORK_HIDDEN void ossLogForkParent() noexcept;
TARN_FORK_HIDDEN void ossLogForkChild() noexcept;

// The allocator (memory.cpp).
TARN_FORK_HIDDEN void ossMemForkPrepare() noexcept;
TARN_FORK_HIDDEN void ossMemForkParent() noexcept;
TARN_FORK_HIDDEN void ossMemForkChild() noexcept;

// The trace facility (trace.cpp).
TARN_FORK_HIDDEN void gtraceForkPrepare() noexcept;
TARN_FORK_HIDDEN void gtraceForkChild() noexcept;
