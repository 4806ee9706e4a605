// Named kernel objects with the Windows lifetime, for the platform units that make them (file
// mappings, semaphores, events). Not for the product: it sees only HANDLE.
//
// What Windows promises, and what this unit keeps:
//   - an object named N exists while some process holds a handle to it (or, for a mapping, a
//     view); the last one to let go removes it, so a later create makes a fresh one;
//   - a create of a name whose object exists opens that object and reports ERROR_ALREADY_EXISTS
//     (183) as the last error; an open of a name with no object fails with ERROR_FILE_NOT_FOUND
//     (2);
//   - a process that dies, however it dies, lets go of everything it held.
//
// The state of every object lives in a POSIX shared-memory object (the backing), named
// "/tarn.<32 hex digits>" from a hash of the platform root, the kind and the name, so that two
// platform roots (two tests) never meet. Who holds it is recorded in a holder file,
// objects/<kind>.<same digits> below the platform root, with open-file-description locks
// (fcntl F_OFD_*), which the kernel drops when the last descriptor of the open goes, also when
// the process is killed:
//
//   byte 0, the holder byte   every holder keeps a shared lock on it for as long as it holds the
//                             object;
//   byte 1, the gate          an exclusive lock that serialises, for one name, every acquire and
//                             every release; held for a few system calls, never while the object
//                             is in use.
//
// Acquire (create or open), under the gate:
//   1. open the holder file (create: creating it), take the gate (waiting), and check that the
//      file's name still leads to the inode just locked; if not, a last holder removed it between
//      our open and our lock: start again with the new name;
//   2. ask whether anyone else holds byte 0 (F_OFD_GETLK; our own locks never conflict with us);
//   3. someone does: the object is live; open its backing (create: report 183);
//      nobody does: whatever backing is left was a dead holder's (killed between its create and
//      its release) and means nothing. Create removes it and makes a fresh one, initialised
//      before anyone can see it; open removes the leftovers and fails with 2;
//   4. take the shared lock on byte 0, release the gate.
// Release, under the gate: when nobody else holds byte 0 we are the last: remove the backing and
// the holder file; then close (which drops our locks).
//
// How this closes the race between the last close and a new open: both run under the gate of the
// same file, so one of them goes first. If the release goes first, the opener, once it has the
// gate, finds that its file was unlinked (step 1) and starts over with a fresh file: it never
// attaches to a backing that is being removed. If the opener goes first, it holds byte 0 before
// it lets go of the gate, so the releaser sees a holder and removes nothing. A killed holder
// never blocks anyone: its locks are gone, so the next acquire sees "nobody holds" and treats
// what is left as garbage; its half-finished acquire or release is just as harmless, because
// the kernel drops its gate lock too.
//
// Each holder is one open of the holder file, so two handles in one process count as two
// holders, as on Windows. Fork: Windows has none, and the opens a child inherits are its
// parent's holds, not the child's. The child lets go of its copies at once (an atfork handler
// closes them, which leaves the parent's locks alone) and keeps the backings, so what it
// inherited still reads and writes the objects; a child that wants to hold an object opens it
// again by name. Every lock is given up explicitly before its descriptor is closed, so that a
// copy held by a child forked meanwhile keeps no lock of ours alive.
//
// Names: "Local\\" at the start is the session namespace, which is the only one a process has
// here, so "Local\\X" and "X" are the same object; every other character is part of the name
// ("Global\\X" and "prefix\\X" are names of their own). Each kind has a namespace of its own:
// Windows refuses a semaphore named like an existing event (6); nothing in the product relies
// on that. A name longer than 263 characters gives ERROR_FILENAME_EXCED_RANGE (206): the
// services library keeps names in 264-byte fields and its naming rules make names of up to 261
// characters, one past MAX_PATH, which therefore cannot be the limit here. A null or empty name
// is an unnamed object: its backing is an anonymous memory file of this process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/handle.h"
#include "platform/process.h"  // SECURITY_ATTRIBUTES
#include "platform/winerror.h"
#include "platform/wintypes.h"

namespace tarn::platform {

enum class NamedObjectKind { FileMapping, Semaphore, Event };

inline constexpr DWORD MAX_OBJECT_NAME = 263;

// The failure of a call that returns a handle: null, with `error` as the last error.
inline HANDLE NoHandle(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// Permission bits of an object created with these attributes (see platform/security.h): 0666
// for an access list present and null, 0600 otherwise.
mode_t ObjectPermissions(const SECURITY_ATTRIBUTES* attributes);

// One holder's claim on a named (or unnamed) object.
class NamedObjectHold {
 public:
  NamedObjectHold() = default;
  ~NamedObjectHold();
  NamedObjectHold(const NamedObjectHold&) = delete;
  NamedObjectHold& operator=(const NamedObjectHold&) = delete;

  // Creates or opens the object `name` of `kind`. create: when no live object exists, make one of
  // `size` bytes whose first `initialLength` bytes are `initial` (the rest zero), with
  // `permissions`; *existed tells whether a live object was opened instead. Without create, a
  // missing object gives ERROR_FILE_NOT_FOUND. Returns 0 or the Windows error.
  DWORD Acquire(NamedObjectKind kind, const char* name, bool create, std::uint64_t size, const void* initial,
                std::size_t initialLength, mode_t permissions, bool* existed);

  // Gives the claim up; the last holder removes the object. Idempotent.
  void Release();

  // The backing's descriptor (-1 when none) and its size in bytes.
  int Backing() const { return backing_; }
  std::uint64_t Size() const;

 private:
  DWORD AcquireUnnamed(std::uint64_t size, const void* initial, std::size_t initialLength);
  void Track(bool held);
  void ForgetInherited();
  int holder_ = -1;
  int backing_ = -1;
  std::string holderPath_;
  std::string backingName_;
};

// A hold on an object of `kind` whose fixed-size state (a few words, shared through the mapping)
// is mapped into this process, for the synchronisation objects. The state stays mapped until
// the last handle of this process lets go.
class SharedState {
 public:
  // Creates or opens; `initial` is the state of a new object. Returns 0 or the Windows error, with
  // *existed as for Acquire.
  static DWORD Open(NamedObjectKind kind, const char* name, bool create, const void* initial, std::size_t size,
                    const SECURITY_ATTRIBUTES* attributes, std::shared_ptr<SharedState>* out, bool* existed);
  ~SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;
  void* Address() const { return address_; }

 private:
  SharedState() = default;
  NamedObjectHold hold_;
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

// Futex waits and wakes on a word of shared memory (any process that maps it). Wait sleeps while
// *word == expected, at most `milliseconds` (INFINITE: without limit, measured from the call);
// false when the time ran out. Spurious returns are possible: callers test again.
bool FutexWait(std::uint32_t* word, std::uint32_t expected, DWORD milliseconds);
void FutexWake(std::uint32_t* word, int count);

// A deadline for waits that retry: the remaining milliseconds of a wait of `milliseconds` begun
// when this object was made (INFINITE stays INFINITE).
class WaitDeadline {
 public:
  explicit WaitDeadline(DWORD milliseconds);
  DWORD Remaining() const;

 private:
  DWORD milliseconds_;
  std::int64_t start_;
};

}  // namespace tarn::platform
