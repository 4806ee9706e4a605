// Counting semaphores, as CreateSemaphore, OpenSemaphore and ReleaseSemaphore give them;
// WaitForSingleObject (platform/handle.h) takes one unit.
//
// A semaphore is a named (or unnamed) object of platform/namedobject.h, with that lifetime. Its
// state is three words in its shared backing: the count, the maximum, and the number of
// sleepers. A wait takes a unit with a compare-and-swap when the count is above 0, else it
// announces itself as a sleeper and sleeps on the count's futex; a release adds to the count
// (never past the maximum: ERROR_TOO_MANY_POSTS, 298, and nothing added) and wakes as many
// sleepers as units it added, but only when a sleeper is announced, so an uncontended
// post/wait pair makes no system call. The announcement is made before the sleeper reads the
// count a last time and the release adds before it reads the announcement, both sequentially
// consistent, so a release never misses a sleeper.
//
// A semaphore has no owner, so a killed process abandons nothing: a unit it took stays taken,
// as on Windows. A process killed while asleep leaves its announcement behind; that costs later
// releases a wake-up call that finds nobody, never a lost unit.
#pragma once

#include "platform/handle.h"
#include "platform/process.h"  // SECURITY_ATTRIBUTES
#include "platform/wintypes.h"

namespace tarn::platform {

inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = 0x001F0003;

// CreateSemaphore: a new semaphore holding `initialCount` units, at most `maximumCount`, with
// the permissions of `attributes`; or the existing one of that name (its count untouched) with
// ERROR_ALREADY_EXISTS as the last error (0 otherwise). Null with 87 for a maximum below 1 or an
// initial count outside 0..maximum.
HANDLE CreateSemaphore(const SECURITY_ATTRIBUTES* attributes, LONG initialCount, LONG maximumCount,
                       const char* name);

// OpenSemaphore: the existing semaphore `name`, for `access` (SEMAPHORE_MODIFY_STATE allows
// ReleaseSemaphore, SYNCHRONIZE the waits; a call without its right gives 5). Null with 2 when no
// such semaphore lives.
HANDLE OpenSemaphore(DWORD access, BOOL inheritHandle, const char* name);

// ReleaseSemaphore: adds `releaseCount` units (at least 1); the count before goes to
// *previousCount when given. FALSE with 298 when that would pass the maximum.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

}  // namespace tarn::platform
