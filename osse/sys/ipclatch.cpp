// Owned latches. See ipclatch.h for the owner word and the take-over of a dead holder's latch.
#include "osse/sys/ipclatch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/namedobject.h"  // FutexWait, FutexWake

std::uint32_t g_ossOwnedLatchProcessId = 0;

std::uint32_t ossOwnedLatchAskProcessId() noexcept {
  // A forked child forgets the parent's id (the handler runs in the child).
  static const int registered = ::pthread_atfork(nullptr, nullptr, [] { g_ossOwnedLatchProcessId = 0; });
  (void)registered;
  const auto id = static_cast<std::uint32_t>(::getpid());
  __atomic_store_n(&g_ossOwnedLatchProcessId, id, __ATOMIC_RELAXED);
  return id;
}

namespace {

std::uint32_t thisProcess() noexcept { return ossOwnedLatchProcessId(); }

// The layout's byte follows the owner word. A plain store: the owner word is the lock, and the
// byte only shows it, so it needs no locked instruction of its own.
void showHeld(OSSLatch* latch) noexcept { __atomic_store_n(latch->byte(), OSS_LATCH_HELD, __ATOMIC_RELAXED); }

}  // namespace

bool ossProcessIsGone(std::uint32_t pid) noexcept {
  if (pid == 0) return true;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
  // A killed child that its parent has not reaped yet still answers kill(); its state says.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  FILE* stat = std::fopen(path, "re");
  if (stat == nullptr) return errno == ENOENT;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  if (!read) return false;
  const char* close = std::strrchr(line, ')');  // the command may hold spaces and parentheses
  return close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

OSSOwnedLatchTaken ossOwnedLatchWait(std::uint32_t* owner, OSSLatch* latch) noexcept {
  const std::uint32_t me = thisProcess();
  for (int spin = 0;; ++spin) {
    std::uint32_t seen = 0;
    if (__atomic_compare_exchange_n(owner, &seen, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      showHeld(latch);
      return OSSOwnedLatchTaken::Free;
    }
    if (spin < 100) {
      __builtin_ia32_pause();
      continue;
    }
    // Announce a sleeper, then sleep a while on the word as it now is.
    if ((seen & kOwnedLatchWaiters) == 0 &&
        !__atomic_compare_exchange_n(owner, &seen, seen | kOwnedLatchWaiters, false, __ATOMIC_RELAXED,
                                     __ATOMIC_RELAXED))
      continue;
    seen |= kOwnedLatchWaiters;
    tarn::platform::FutexWait(owner, seen, kOwnedLatchCheckMs);
    const std::uint32_t now = __atomic_load_n(owner, __ATOMIC_RELAXED);
    if (now != 0 && (now & ~kOwnedLatchWaiters) != me && ossProcessIsGone(now & ~kOwnedLatchWaiters)) {
      std::uint32_t dead = now;
      // Keep the sleepers' bit: others may sleep on the word too, and the release wakes them.
      if (__atomic_compare_exchange_n(owner, &dead, me | kOwnedLatchWaiters, false, __ATOMIC_ACQUIRE,
                                      __ATOMIC_RELAXED)) {
        showHeld(latch);
        return OSSOwnedLatchTaken::FromDead;
      }
    }
  }
}

bool ossOwnedLatchTakeOverIfDead(std::uint32_t* owner, OSSLatch* latch) noexcept {
  std::uint32_t seen = __atomic_load_n(owner, __ATOMIC_RELAXED);
  const std::uint32_t holder = seen & ~kOwnedLatchWaiters;
  if (seen == 0 || holder == thisProcess() || !ossProcessIsGone(holder)) return false;
  if (!__atomic_compare_exchange_n(owner, &seen, thisProcess() | (seen & kOwnedLatchWaiters), false,
                                   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    return false;
  showHeld(latch);
  return true;
}

void ossOwnedLatchWakeSleepers(std::uint32_t* owner) noexcept { tarn::platform::FutexWake(owner, 0x7FFFFFFF); }
