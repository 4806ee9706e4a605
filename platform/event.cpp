// Events. See event.h for the protocol of the state word and the sleepers.
#include "platform/event.h"

#include <climits>
#include <memory>

#include "platform/kernelobject.h"
#include "platform/namedobject.h"
#include "platform/semaphore.h"  // SYNCHRONIZE
#include "platform/winerror.h"

namespace tarn::platform {

namespace {

// Four 32-bit words in the shared backing, so every handle and process on one event sees the same
// `set` word, which is also the futex word that sleepers wait on.
struct EventState {
  std::uint32_t set;
  std::uint32_t manual;
  std::uint32_t sleepers;
  std::uint32_t reserved;
};

class EventObject : public KernelObject {
 public:
  EventObject(std::shared_ptr<SharedState> state, DWORD access) : state_(std::move(state)), access_(access) {}
  // A duplicate shares the backing and keeps the access, so both handles act on one event.
  KernelObject* Duplicate(bool) override { return new EventObject(state_, access_); }
  DWORD Wait(DWORD milliseconds) override;
  BOOL Change(bool set);

 private:
  EventState* s() const { return static_cast<EventState*>(state_->Address()); }
  std::shared_ptr<SharedState> state_;
  DWORD access_;
};

// True when the caller passes: a set manual event, or an automatic one taken from set to not set.
bool Pass(EventState* state) {
  // A manual event is only read, never cleared, so every waiter passes; an automatic one is
  // cleared by compare-and-swap, so of two waiters seeing 1 only one swaps it to 0 and the other
  // returns false and loops.
  if (__atomic_load_n(&state->manual, __ATOMIC_RELAXED) != 0) return __atomic_load_n(&state->set, __ATOMIC_ACQUIRE) != 0;
  std::uint32_t expected = 1;
  return __atomic_compare_exchange_n(&state->set, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

DWORD EventObject::Wait(DWORD milliseconds) {
  if ((access_ & SYNCHRONIZE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return WAIT_FAILED;
  }
  EventState* state = s();
  // The deadline is fixed once, so a retry after a lost race or early wake uses only the time
  // left.
  const WaitDeadline deadline(milliseconds);
  for (;;) {
    if (Pass(state)) return WAIT_OBJECT_0;
    const DWORD remaining = deadline.Remaining();
    // With a wait of 0 this polls once and returns WAIT_TIMEOUT.
    if (remaining == 0) {
      SetLastError(WAIT_TIMEOUT);
      return WAIT_TIMEOUT;
    }
    // Announcing before the last read of `set` pairs with Change storing `set` before reading
    // `sleepers`, so a SetEvent in between is seen here or wakes this sleeper.
    __atomic_fetch_add(&state->sleepers, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&state->set, __ATOMIC_SEQ_CST) == 0) FutexWait(&state->set, 0, remaining);
    __atomic_fetch_sub(&state->sleepers, 1, __ATOMIC_SEQ_CST);
  }
}

BOOL EventObject::Change(bool set) {
  if ((access_ & EVENT_MODIFY_STATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  EventState* state = s();
  // Stored before `sleepers` is read; ResetEvent never wakes anyone.
  __atomic_store_n(&state->set, set ? 1u : 0u, __ATOMIC_SEQ_CST);
  if (set && __atomic_load_n(&state->sleepers, __ATOMIC_SEQ_CST) != 0)
    FutexWake(&state->set, __atomic_load_n(&state->manual, __ATOMIC_RELAXED) != 0 ? INT_MAX : 1);
  return 1;
}

BOOL Change(HANDLE event, bool set) {
  // The cast refuses open handles of other kinds.
  auto* object = dynamic_cast<EventObject*>(FindHandle(event));
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return object->Change(set);
}

}  // namespace

HANDLE CreateEvent(const SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, const char* name) {
  // Used only when the name is new; an existing event keeps its state and kind.
  const EventState initial {initialState != 0 ? 1u : 0u, manualReset != 0 ? 1u : 0u, 0, 0};
  std::shared_ptr<SharedState> state;
  bool existed = false;
  const DWORD error =
      SharedState::Open(NamedObjectKind::Event, name, true, &initial, sizeof initial, attributes, &state, &existed);
  if (error != ERROR_SUCCESS) return NoHandle(error);
  HANDLE handle = AddHandle(new EventObject(std::move(state), EVENT_ALL_ACCESS));
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenEvent(DWORD access, BOOL, const char* name) {
  // Without a name there is nothing to find, and Open is told not to create.
  if (name == nullptr || *name == '\0') return NoHandle(ERROR_INVALID_PARAMETER);
  std::shared_ptr<SharedState> state;
  bool existed = false;
  const DWORD error =
      SharedState::Open(NamedObjectKind::Event, name, false, nullptr, sizeof(EventState), nullptr, &state, &existed);
  if (error != ERROR_SUCCESS) return NoHandle(error);
  // The access is kept as asked, so a missing right fails later at SetEvent, ResetEvent or a wait.
  return AddHandle(new EventObject(std::move(state), access));
}

BOOL SetEvent(HANDLE event) { return Change(event, true); }
BOOL ResetEvent(HANDLE event) { return Change(event, false); }

}  // namespace tarn::platform
