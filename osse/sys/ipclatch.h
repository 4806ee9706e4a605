// Owned latches: the latches of objects shared between processes that must survive the death of
// a holder (the queue's put, get and state latches).
//
// A plain one-byte latch (osse/sys/latch.h) cannot tell who holds it: a process killed while
// holding one in shared memory blocks every other process for ever. An owned latch pairs the
// one-byte latch with a 32-bit owner word:
//
//     owner word   0 free; else the holder's process id, with bit 31 set once a waiter sleeps
//     latch byte   0x80 while held, 0 while free: the one-byte latch of the object's layout,
//                  kept in step with the owner word so that the layout reads as it always did
//
// Taking the latch is one compare-and-swap of the owner word from 0 to this process's id, so the
// lock and the knowledge of its holder are one atomic step (no instant where the latch is held by
// nobody known). A taker that finds the word taken spins briefly, then sleeps on the word's futex
// for at most kOwnedLatchCheckMs at a time; after each sleep it asks whether the holder's process
// still exists (kill(pid, 0), and /proc/<pid>/stat for a zombie that nobody reaped yet). When it
// does not, the taker replaces the dead id with its own by compare-and-swap and is told so
// (OSSOwnedLatchTaken::FromDead): what the dead holder was doing is the taker's to repair, which
// only the object knows how to do.
//
// Threads of one process share its id: an owned latch excludes them from each other like any
// other latch, but a thread never takes it over from a live sibling. A process id reused by a new
// process before anyone noticed the death keeps the latch "held" until that process ends: the
// price of a 32-bit owner word.
//
// Release clears the byte, then swaps the owner word to 0 and wakes the sleepers when bit 31 was
// set. The uncontended take (one compare-and-swap) and release (one exchange) are inline and make
// no system call: the queue takes its state latch on every put and get, and a call into the
// library for each would cost as much again as the locked instructions themselves.
#pragma once

#include <cstdint>

#include "osse/sys/latch.h"

enum class OSSOwnedLatchTaken { Free, FromDead };

inline constexpr std::uint32_t kOwnedLatchCheckMs = 20;
inline constexpr std::uint32_t kOwnedLatchWaiters = 0x80000000u;

// True when process `pid` no longer runs (it never existed, ended, or is a zombie).
bool ossProcessIsGone(std::uint32_t pid) noexcept;

// This process's id as the owner words hold it: asked of the system once per process (getpid is
// a system call), forgotten by a forked child, whose id differs. 0 until first asked.
extern std::uint32_t g_ossOwnedLatchProcessId;
std::uint32_t ossOwnedLatchAskProcessId() noexcept;
inline std::uint32_t ossOwnedLatchProcessId() noexcept {
  const std::uint32_t id = __atomic_load_n(&g_ossOwnedLatchProcessId, __ATOMIC_RELAXED);
  return __builtin_expect(id != 0, 1) ? id : ossOwnedLatchAskProcessId();
}

// The contended halves of take and release: waiting for (or taking over) a held latch, and
// waking the sleepers that a release found announced.
OSSOwnedLatchTaken ossOwnedLatchWait(std::uint32_t* owner, OSSLatch* latch) noexcept;
void ossOwnedLatchWakeSleepers(std::uint32_t* owner) noexcept;

// Takes the latch, waiting as long as a live process holds it.
inline OSSOwnedLatchTaken ossOwnedLatchGet(std::uint32_t* owner, OSSLatch* latch) noexcept {
  std::uint32_t seen = 0;
  if (__builtin_expect(__atomic_compare_exchange_n(owner, &seen, ossOwnedLatchProcessId(), false, __ATOMIC_ACQUIRE,
                                                   __ATOMIC_RELAXED),
                       1)) {
    // The layout's byte only shows what the owner word holds: a plain store, no locked
    // instruction of its own.
    __atomic_store_n(latch->byte(), OSS_LATCH_HELD, __ATOMIC_RELAXED);
    return OSSOwnedLatchTaken::Free;
  }
  return ossOwnedLatchWait(owner, latch);
}

inline void ossOwnedLatchRelease(std::uint32_t* owner, OSSLatch* latch) noexcept {
  latch->release();
  const std::uint32_t previous = __atomic_exchange_n(owner, 0u, __ATOMIC_RELEASE);
  if (__builtin_expect((previous & kOwnedLatchWaiters) != 0, 0)) ossOwnedLatchWakeSleepers(owner);
}

// One try, never waiting: takes the latch only when its holder's process is gone. For a caller
// that must not wait for this latch (it holds another that the holder would need) but must not
// wait for ever on a dead holder's work either.
bool ossOwnedLatchTakeOverIfDead(std::uint32_t* owner, OSSLatch* latch) noexcept;
