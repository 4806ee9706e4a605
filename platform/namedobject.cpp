// Named kernel objects: the lifetime protocol. See namedobject.h for the protocol and why it is
// race-free; the comments here only mark where each step happens.
#include "platform/namedobject.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include <pthread.h>

#include "platform/handle.h"
#include "platform/root.h"
#include "platform/security.h"
#include "platform/winerror.h"

namespace tarn::platform {

namespace {

constexpr off_t kHolderByte = 0;
constexpr off_t kGateByte = 1;

// A lock on one byte of the holder file. Open-file-description locks: they belong to this open
// (not to the process), so two holds in one process conflict as two processes would, and closing
// some other descriptor of the file drops nothing.
bool LockByte(int fd, off_t byte, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Gives up every lock of this open, then the descriptor. The unlock comes first because the open
// may outlive the close: a child forked meanwhile holds a copy of the descriptor, and a lock
// belongs to the open, not to the descriptor.
void CloseHolder(int fd) {
  struct flock all {};
  all.l_type = F_UNLCK;
  all.l_whence = SEEK_SET;
  ::fcntl(fd, F_OFD_SETLK, &all);
  ::close(fd);
}

// Every hold of this process, so that a forked child can let go of the ones it inherited.
struct HoldRegistry {
  std::mutex mutex;
  std::set<NamedObjectHold*> holds;
};
HoldRegistry& Registry() {
  static HoldRegistry* registry = new HoldRegistry;  // never destroyed: holds may outlive statics
  return *registry;
}

// True when another open of the file holds a lock on the holder byte.
bool OthersHold(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kHolderByte;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return true;  // cannot tell: never remove a live object
  return lock.l_type != F_UNLCK;
}

// True when `path` still names the file open on `fd` (it was not unlinked or replaced).
bool StillNamed(int fd, const std::string& path) {
  struct stat open {}, named {};
  if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Two FNV-1a hashes with different starting values: 128 bits, so that two names never share a
// backing in practice.
std::string HashName(const std::string& text) {
  std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
  for (unsigned char c : text) {
    a = (a ^ c) * 0x100000001b3ull;
    b = (b ^ c) * 0x100000001b3ull;
    b ^= b >> 29;
  }
  char digits[33];
  std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return digits;
}

const char* KindName(NamedObjectKind kind) {
  switch (kind) {
    case NamedObjectKind::FileMapping: return "mapping";
    case NamedObjectKind::Semaphore: return "semaphore";
    case NamedObjectKind::Event: return "event";
  }
  return "object";
}

std::string ObjectsDirectory() {
  const std::string dir = PlatformPath("objects/x");
  const std::string objects = dir.substr(0, dir.size() - 2);
  // Every user creates objects here: world-writable, with the sticky bit so that only a file's
  // owner may remove it (as /tmp).
  struct stat status {};
  if (::stat(objects.c_str(), &status) == 0 && (status.st_mode & 07777) != 01777)
    ::chmod(objects.c_str(), 01777);
  return objects;
}

// Writes the whole of `data` at offset 0.
bool WriteInitial(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pwrite(fd, p + done, length - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

mode_t ObjectPermissions(const SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return 0600;
  const auto* descriptor = static_cast<const SECURITY_DESCRIPTOR*>(attributes->lpSecurityDescriptor);
  if ((descriptor->Control & SE_DACL_PRESENT) != 0 && descriptor->Dacl == nullptr) return 0666;
  return 0600;
}

NamedObjectHold::~NamedObjectHold() { Release(); }

std::uint64_t NamedObjectHold::Size() const {
  struct stat status {};
  if (backing_ < 0 || ::fstat(backing_, &status) != 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

DWORD NamedObjectHold::AcquireUnnamed(std::uint64_t size, const void* initial, std::size_t initialLength) {
  backing_ = ::memfd_create("tarn-object", MFD_CLOEXEC);
  if (backing_ < 0) return WinErrorFromErrno(errno, ErrnoSource::NamedObject);
  if (::ftruncate(backing_, static_cast<off_t>(size)) != 0 || !WriteInitial(backing_, initial, initialLength)) {
    const DWORD error = WinErrorFromErrno(errno, ErrnoSource::NamedObject);
    ::close(backing_);
    backing_ = -1;
    return error;
  }
  return ERROR_SUCCESS;
}

DWORD NamedObjectHold::Acquire(NamedObjectKind kind, const char* name, bool create, std::uint64_t size,
                               const void* initial, std::size_t initialLength, mode_t permissions,
                               bool* existed) {
  Release();
  *existed = false;
  if (name == nullptr || *name == '\0') {
    if (!create) return ERROR_INVALID_PARAMETER;  // an unnamed object cannot be opened
    return AcquireUnnamed(size, initial, initialLength);
  }
  if (std::strlen(name) > MAX_OBJECT_NAME) return ERROR_FILENAME_EXCED_RANGE;
  if (std::strncmp(name, "Local\\", 6) == 0) name += 6;

  const std::string key = PlatformRoot() + '\0' + KindName(kind) + '\0' + name;
  const std::string digits = HashName(key);
  const std::string holderPath = ObjectsDirectory() + '/' + KindName(kind) + '.' + digits;
  const std::string backingName = "/tarn." + digits;

  for (;;) {
    // Step 1: the holder file, its gate, and the check that it is still the named one.
    int fd = ::open(holderPath.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), permissions);
    if (fd >= 0 && create) ::fchmod(fd, permissions);  // the umask does not narrow what was asked
    if (fd < 0 && create && errno == EEXIST) fd = ::open(holderPath.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) {
        if (create) continue;  // removed between the two opens: make it again
        return ERROR_FILE_NOT_FOUND;
      }
      return WinErrorFromErrno(errno, ErrnoSource::NamedObject);
    }
    if (!LockByte(fd, kGateByte, F_WRLCK, true)) {
      const DWORD error = WinErrorFromErrno(errno, ErrnoSource::NamedObject);
      CloseHolder(fd);
      return error;
    }
    if (!StillNamed(fd, holderPath)) {
      CloseHolder(fd);
      continue;
    }

    // Steps 2 and 3: a live object, or garbage.
    int backing = -1;
    if (OthersHold(fd)) {
      backing = ::shm_open(backingName.c_str(), O_RDWR | O_CLOEXEC, 0);
      *existed = true;
    } else {
      ::shm_unlink(backingName.c_str());
      if (!create) {
        ::unlink(holderPath.c_str());
        CloseHolder(fd);
        return ERROR_FILE_NOT_FOUND;
      }
      backing = ::shm_open(backingName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, permissions);
      if (backing >= 0 &&
          (::fchmod(backing, permissions) != 0 || ::ftruncate(backing, static_cast<off_t>(size)) != 0 ||
           !WriteInitial(backing, initial, initialLength))) {
        const int saved = errno;
        ::close(backing);
        ::shm_unlink(backingName.c_str());
        errno = saved;
        backing = -1;
      }
    }
    if (backing < 0) {
      const DWORD error = WinErrorFromErrno(errno, ErrnoSource::NamedObject);
      if (!*existed) ::unlink(holderPath.c_str());
      CloseHolder(fd);
      *existed = false;
      return error;
    }

    // Step 4: hold it, then open the gate. A shared lock never conflicts with the other holders.
    LockByte(fd, kHolderByte, F_RDLCK, false);
    LockByte(fd, kGateByte, F_UNLCK, false);
    holder_ = fd;
    backing_ = backing;
    holderPath_ = holderPath;
    backingName_ = backingName;
    Track(true);
    return ERROR_SUCCESS;
  }
}

void NamedObjectHold::Track(bool held) {
  static std::once_flag once;
  std::call_once(once, [] {
    // The registry's lock is held across fork, so the child finds it free and the set whole.
    ::pthread_atfork([] { Registry().mutex.lock(); }, [] { Registry().mutex.unlock(); },
                     [] {
                       HoldRegistry& registry = Registry();
                       for (NamedObjectHold* hold : registry.holds) hold->ForgetInherited();
                       registry.holds.clear();
                       registry.mutex.unlock();
                     });
  });
  HoldRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  if (held)
    registry.holds.insert(this);
  else
    registry.holds.erase(this);
}

void NamedObjectHold::ForgetInherited() {
  // The open is the parent's as much as ours: closing our descriptor leaves its locks alone.
  ::close(holder_);
  holder_ = -1;
}

void NamedObjectHold::Release() {
  if (holder_ >= 0) Track(false);
  if (holder_ >= 0) {
    LockByte(holder_, kGateByte, F_WRLCK, true);
    if (!OthersHold(holder_)) {
      ::shm_unlink(backingName_.c_str());
      ::unlink(holderPath_.c_str());
    }
    CloseHolder(holder_);  // drops the gate and the hold
    holder_ = -1;
  }
  if (backing_ >= 0) ::close(backing_);
  backing_ = -1;
}

// ---------------------------------------------------------------------------------------------

DWORD SharedState::Open(NamedObjectKind kind, const char* name, bool create, const void* initial, std::size_t size,
                        const SECURITY_ATTRIBUTES* attributes, std::shared_ptr<SharedState>* out, bool* existed) {
  std::shared_ptr<SharedState> state(new SharedState);
  const DWORD error = state->hold_.Acquire(kind, name, create, size, initial, size, ObjectPermissions(attributes),
                                           existed);
  if (error != ERROR_SUCCESS) return error;
  if (state->hold_.Size() < size) return ERROR_INVALID_HANDLE;  // not an object of this kind
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, state->hold_.Backing(), 0);
  if (address == MAP_FAILED) return WinErrorFromErrno(errno, ErrnoSource::NamedObject);
  state->address_ = address;
  state->size_ = size;
  *out = std::move(state);
  return ERROR_SUCCESS;
}

SharedState::~SharedState() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

// ---------------------------------------------------------------------------------------------

bool FutexWait(std::uint32_t* word, std::uint32_t expected, DWORD milliseconds) {
  timespec timeout {};
  timespec* limit = nullptr;
  if (milliseconds != INFINITE) {
    timeout.tv_sec = static_cast<time_t>(milliseconds / 1000);
    timeout.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    limit = &timeout;
  }
  // Shared (not FUTEX_PRIVATE_FLAG): the word lives in memory that other processes map.
  const long rc = ::syscall(SYS_futex, word, FUTEX_WAIT, expected, limit, nullptr, 0);
  return !(rc != 0 && errno == ETIMEDOUT);
}

void FutexWake(std::uint32_t* word, int count) { ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0); }

namespace {
std::int64_t NowMilliseconds() {
  timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace

WaitDeadline::WaitDeadline(DWORD milliseconds)
    : milliseconds_(milliseconds), start_(milliseconds == INFINITE ? 0 : NowMilliseconds()) {}

DWORD WaitDeadline::Remaining() const {
  if (milliseconds_ == INFINITE) return INFINITE;
  const std::int64_t spent = NowMilliseconds() - start_;
  return spent >= milliseconds_ ? 0 : static_cast<DWORD>(milliseconds_ - spent);
}

}  // namespace tarn::platform
