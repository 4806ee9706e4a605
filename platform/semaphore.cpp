// Counting semaphores. See semaphore.h for the protocol of the count and the sleepers.
#include "platform/semaphore.h"

#include <climits>
#include <memory>

#include "platform/kernelobject.h"
#include "platform/namedobject.h"
#include "platform/winerror.h"

namespace tarn::platform {

namespace {

// The shared state, in the backing of the object.
struct SemaphoreState {
  // Units available now; a wait takes one only by compare-and-swap, so it never drops below 0.
  std::uint32_t count;
  // Set once at creation; Release reads it without atomics because nothing writes it afterwards.
  std::uint32_t maximum;
  // How many waiters are between announcing themselves and leaving; Release skips the futex wake
  // while this is 0.
  std::uint32_t sleepers;
  std::uint32_t reserved;
};

class SemaphoreObject : public KernelObject {
 public:
  SemaphoreObject(std::shared_ptr<SharedState> state, DWORD access) : state_(std::move(state)), access_(access) {}
  // A duplicate shares the backing and keeps the same rights; the bool argument is ignored.
  KernelObject* Duplicate(bool) override { return new SemaphoreObject(state_, access_); }
  DWORD Wait(DWORD milliseconds) override;
  BOOL Release(LONG count, LONG* previous);

 private:
  // The state lives in the object's shared backing, so every handle, including duplicates sharing
  // state_, works on the same words.
  SemaphoreState* s() const { return static_cast<SemaphoreState*>(state_->Address()); }
  std::shared_ptr<SharedState> state_;
  DWORD access_;
};

DWORD SemaphoreObject::Wait(DWORD milliseconds) {
  if ((access_ & SYNCHRONIZE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return WAIT_FAILED;
  }
  SemaphoreState* state = s();
  const WaitDeadline deadline(milliseconds);
  for (;;) {
    std::uint32_t count = __atomic_load_n(&state->count, __ATOMIC_ACQUIRE);
    // A failed compare-and-swap reloads count, so a lost race retries with the new value; if
    // another waiter took the last unit, count is 0 and the wait goes on to sleep.
    while (count > 0) {
      if (__atomic_compare_exchange_n(&state->count, &count, count - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return WAIT_OBJECT_0;
    }
    // The deadline is rechecked on every pass, so wake-ups that find no unit do not stretch the
    // total wait.
    const DWORD remaining = deadline.Remaining();
    if (remaining == 0) {
      SetLastError(WAIT_TIMEOUT);
      return WAIT_TIMEOUT;
    }
    __atomic_fetch_add(&state->sleepers, 1, __ATOMIC_SEQ_CST);
    // If a release lands between the load and the sleep, the futex sees count no longer 0 and
    // returns at once, and the loop retries.
    if (__atomic_load_n(&state->count, __ATOMIC_SEQ_CST) == 0) FutexWait(&state->count, 0, remaining);
    __atomic_fetch_sub(&state->sleepers, 1, __ATOMIC_SEQ_CST);
  }
}

BOOL SemaphoreObject::Release(LONG count, LONG* previous) {
  if ((access_ & SEMAPHORE_MODIFY_STATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  if (count < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  SemaphoreState* state = s();
  std::uint32_t old = __atomic_load_n(&state->count, __ATOMIC_RELAXED);
  do {
    // Compared in 64 bits so the sum cannot wrap; for example old 3, count 2 and maximum 4 gives 5
    // > 4, which fails and leaves the count at 3.
    if (static_cast<std::uint64_t>(old) + static_cast<std::uint32_t>(count) > state->maximum) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return 0;
    }
  } while (!__atomic_compare_exchange_n(&state->count, &old, old + static_cast<std::uint32_t>(count), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
  if (previous != nullptr) *previous = static_cast<LONG>(old);
  // This wakes up to `count` sleepers; a woken one can still lose the unit to a newcomer and go
  // back to sleep.
  if (__atomic_load_n(&state->sleepers, __ATOMIC_SEQ_CST) != 0) FutexWake(&state->count, count);
  return 1;
}

}  // namespace

HANDLE CreateSemaphore(const SECURITY_ATTRIBUTES* attributes, LONG initialCount, LONG maximumCount,
                       const char* name) {
  if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) return NoHandle(ERROR_INVALID_PARAMETER);
  // Used only when the object is new; an existing semaphore keeps its count and maximum.
  const SemaphoreState initial {static_cast<std::uint32_t>(initialCount), static_cast<std::uint32_t>(maximumCount),
                                0, 0};
  std::shared_ptr<SharedState> state;
  bool existed = false;
  const DWORD error = SharedState::Open(NamedObjectKind::Semaphore, name, true, &initial, sizeof initial, attributes,
                                        &state, &existed);
  if (error != ERROR_SUCCESS) return NoHandle(error);
  // The creator's handle gets every right, whatever `attributes` says.
  HANDLE handle = AddHandle(new SemaphoreObject(std::move(state), SEMAPHORE_ALL_ACCESS));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenSemaphore(DWORD access, BOOL, const char* name) {
  if (name == nullptr || *name == '\0') return NoHandle(ERROR_INVALID_PARAMETER);
  std::shared_ptr<SharedState> state;
  bool existed = false;
  const DWORD error = SharedState::Open(NamedObjectKind::Semaphore, name, false, nullptr, sizeof(SemaphoreState),
                                        nullptr, &state, &existed);
  if (error != ERROR_SUCCESS) return NoHandle(error);
  return AddHandle(new SemaphoreObject(std::move(state), access));
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount) {
  // Handles of other object kinds fail the cast and give ERROR_INVALID_HANDLE, the same as unknown
  // handles.
  auto* object = dynamic_cast<SemaphoreObject*>(FindHandle(semaphore));
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return object->Release(releaseCount, previousCount);
}

}  // namespace tarn::platform
