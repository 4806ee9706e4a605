// Events, as CreateEvent, OpenEvent, SetEvent and ResetEvent give them; WaitForSingleObject
// (platform/handle.h) waits until one is set.
//
// An event is a named (or unnamed) object of platform/namedobject.h, with that lifetime. Its
// state is three words in its shared backing: set or not, manual or automatic reset, and the
// number of sleepers. A waiter that finds the event not set announces itself and sleeps on the
// state word's futex.
//   - manual reset: SetEvent sets the word and wakes every sleeper; the event stays set, and
//     every wait passes, until ResetEvent;
//   - automatic reset: a wait passes by turning the word from set to not set with one
//     compare-and-swap, so exactly one waiter passes per SetEvent; SetEvent wakes one sleeper,
//     and a sleeper that loses the word to a newcomer sleeps again.
// SetEvent sets the word before it reads the announcements, and a sleeper announces itself
// before it reads the word a last time (both sequentially consistent), so no SetEvent is missed.
// An event has no owner: a killed process abandons nothing.
#pragma once

#include "platform/handle.h"
#include "platform/process.h"  // SECURITY_ATTRIBUTES
#include "platform/wintypes.h"

namespace tarn::platform {

inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003;

// CreateEvent: a new event, set when `initialState`, resetting itself after one waiter unless
// `manualReset`; or the existing one of that name (its state and kind untouched) with
// ERROR_ALREADY_EXISTS as the last error (0 otherwise).
HANDLE CreateEvent(const SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL initialState, const char* name);

// OpenEvent: the existing event `name` for `access` (EVENT_MODIFY_STATE allows SetEvent and
// ResetEvent, SYNCHRONIZE the waits; a call without its right gives 5). Null with 2 when no such
// event lives.
HANDLE OpenEvent(DWORD access, BOOL inheritHandle, const char* name);

BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

}  // namespace tarn::platform
