/*
 * Holds the per-thread last error, the English texts for Windows error numbers, and the one
 * translation from errno to a Windows error number. A failing POSIX call is expected to reach
 * SetLastErrorFromErrno, which passes errno through WinErrorFromErrno into the thread's last
 * error. WinErrorFromErrno calls MissingEntry for ENOENT on file calls. SystemErrorMessage looks
 * up a number in a fixed table and sets the last error only when the lookup fails.
 */
#include "platform/winerror.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>

namespace tarn::platform {

namespace {
// Each thread has its own copy, starting at ERROR_SUCCESS, so an error set on one thread is never
// seen by another.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// ENOENT names a missing file (2) unless the directory that should hold it is missing too (3),
// which is how Windows tells the two apart.
DWORD MissingEntry(const char* path) {
  // Without a path there is nothing to check, so ENOENT counts as a missing last component.
  if (path == nullptr) return ERROR_FILE_NOT_FOUND;
  // The copy is cut down to the parent directory; trailing slashes go first so "/a/b/" is judged
  // by "/a", as "/a/b" is. The loop stops at one character so "/" survives.
  std::string dir(path);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const auto slash = dir.rfind('/');
  // A bare name such as "c.txt" has no parent to check in the string, so it counts as the file
  // missing.
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;
  // For "/c.txt" the slash sits at 0, and the parent becomes "/" rather than an empty string. For
  // "/a/b/c.txt" it becomes "/a/b".
  dir.resize(slash == 0 ? 1 : slash);
  struct stat st {};
  // A stat failure for any reason, permission included, or a parent that is not a directory gives
  // 3.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}
}  // namespace

namespace {
// Pairs one Windows error number with its text. SystemErrorMessage searches the table linearly, so
// the sorted order is not relied on.
struct SystemMessage {
  DWORD error;
  const char* text;
};

// Every error number this layer gives, and a few that Windows gives the product's callers, with
// the text Windows shows for it. Sorted by number.
constexpr SystemMessage kSystemMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough storage is available to complete this operation."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {19, "The media is write protected."},
    {21, "The device is not ready."},
    {25, "The drive cannot locate a specific area or track on the disk."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {53, "The network path was not found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {110, "The system cannot open the device or file specified."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {193, "%1 is not a valid Win32 application."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {288, "Attempt to release mutex not owned by caller."},
    {298, "Too many posts were made to a semaphore."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {487, "Attempt to access invalid address."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1060, "The specified service does not exist as an installed service."},
    {1314, "A required privilege is not held by the client."},
    {1460, "This operation returned because the timeout period expired."},
};
}  // namespace

// On success the last error is left as it was. The caller can tell failure only by the null
// return.
const char* SystemErrorMessage(DWORD error) {
  for (const SystemMessage& message : kSystemMessages)
    if (message.error == error) return message.text;
  // This matches FormatMessage failing on an unknown number. The text for 317 itself stays
  // findable.
  SetLastError(ERROR_MR_MID_NOT_FOUND);
  return nullptr;
}

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }

// Cases that split by source give a different number for the same errno. For example, EEXIST gives
// 183 for a named object and 80 otherwise. EAGAIN gives 33 for a lock and 8 otherwise.
DWORD WinErrorFromErrno(int err, ErrnoSource source, const char* path) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return source == ErrnoSource::File ? MissingEntry(path) : ERROR_FILE_NOT_FOUND;
    case EACCES:
      return source == ErrnoSource::Lock ? ERROR_LOCK_VIOLATION : ERROR_ACCESS_DENIED;
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EEXIST:
      return source == ErrnoSource::NamedObject ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    case EAGAIN:  // EWOULDBLOCK has the same value on Linux
      return source == ErrnoSource::Lock ? ERROR_LOCK_VIOLATION : ERROR_NOT_ENOUGH_MEMORY;
    case EDEADLK: return ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EFBIG: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTDIR: return ERROR_DIRECTORY;
    case EISDIR: return ERROR_ACCESS_DENIED;  // Windows refuses to open a directory as a file
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case EBUSY: return ERROR_BUSY;
    case EIO: return ERROR_GEN_FAILURE;
    case ESPIPE: return ERROR_SEEK;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOSYS:
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EFAULT: return ERROR_INVALID_ADDRESS;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case ELOOP: return ERROR_INVALID_NAME;
    // Any errno not listed becomes 31, so an unexpected failure still reads as a failure.
    default: return ERROR_GEN_FAILURE;
  }
}

// errno is read first, so the caller must make no other call that could change errno between the
// failing call and this one.
DWORD SetLastErrorFromErrno(ErrnoSource source, const char* path) {
  const DWORD error = WinErrorFromErrno(errno, source, path);
  SetLastError(error);
  return error;
}

}  // namespace tarn::platform
