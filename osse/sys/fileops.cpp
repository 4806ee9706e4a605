// File and directory operations. See fileops.h.
#include "osse/sys/fileops.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/syserror.h"
#include "osse/sys/fsinternal.h"
#include "osse/sys/timestring.h"
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace platform = tarn::platform;

namespace {


std::uint32_t windowsError(int error, const char* path) noexcept {
  return platform::WinErrorFromErrno(error, platform::ErrnoSource::File, path);
}

std::uint32_t pathLength(const char* path) noexcept { return static_cast<std::uint32_t>(std::strlen(path)); }

// Logs a code returned by a call this function made, with the paths concerned; returns it.
std::uint32_t logReturned(std::uint32_t functionId, std::uint32_t calledId, std::uint32_t rc, std::uint32_t probe,
                          const char* path1, const char* path2 = nullptr) noexcept {
  if (path2 == nullptr) {
    ossLogRC(nullptr, functionId, calledId, rc, rc, probe, fs::kErrorLevel, 1, path1, pathLength(path1),
             OSS_LOG_TYPE_STRING);
  } else {
    ossLogRC(nullptr, functionId, calledId, rc, rc, probe, fs::kErrorLevel, 2, path1, pathLength(path1),
             OSS_LOG_TYPE_STRING, path2, pathLength(path2), OSS_LOG_TYPE_STRING);
  }
  fs::traceError(functionId, probe, rc);
  return rc;
}

// directory + "/" + name into out, refused rather than cut when it does not fit.
bool joinPath(char* out, std::size_t outSize, const char* directory, const char* name) noexcept {
  const int written = std::snprintf(out, outSize, "%s%c%s", directory, '/', name);
  return written >= 0 && static_cast<std::size_t>(written) < outSize;
}

bool isDotOrDotDot(const char* name) noexcept {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// The entry itself, not what a link names.
enum class EntryKind { Missing, Directory, Link, Other };

EntryKind entryKind(const char* path) noexcept {
  struct stat st {};
  if (::lstat(path, &st) != 0) return EntryKind::Missing;
  if (S_ISDIR(st.st_mode)) return EntryKind::Directory;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

void fillFromStat(const struct stat& st, OSSFileInfo* info) noexcept {
  info->size = static_cast<std::uint64_t>(st.st_size);
  info->permissions = static_cast<std::uint32_t>(st.st_mode) & 0xFFFu;
  info->uid = static_cast<std::uint32_t>(st.st_uid);
  info->gid = static_cast<std::uint32_t>(st.st_gid);
  info->lastModifiedTime = static_cast<std::uint64_t>(st.st_mtime);
}

std::uint32_t getInfo(const OSSFileGetInfoParam* param, OSSFileInfo* info, std::uint32_t functionId) noexcept {
  const bool quiet = (param->options & OSS_FILE_GETINFO_QUIET) != 0;
  const std::uint32_t handlerFlags = quiet ? OSS_ERROR_HANDLER_NO_LOG : 0;
  if (info == nullptr) {
    return quiet ? ECF_INVALID_PARAMETER : fs::argumentFailure(functionId, ECF_INVALID_PARAMETER, 10, param->path);
  }

  if (param->version >= OSS_FILE_INFO_HANDLE_VERSION && param->fileHandle != OSS_INVALID_FILE_HANDLE) {
    // From the open file: type, size and permission bits. The Windows build could only tell
    // read-only (0400) from writable (0600); Linux reports the file's own bits. uid, gid and the
    // modification time are left to the path form, as they always were.
    struct stat st {};
    if (::fstat(param->fileHandle, &st) != 0) {
      const OSSErrorDetail detail = fs::handleDetail(param->fileHandle);
      return fs::failed(functionId, 20,
                        ossSystemErrorHandler(functionId, ECF_FN_GetFileInformationByHandle,
                                              windowsError(errno, nullptr), 20, fs::kErrorLevel, handlerFlags,
                                              &detail, 0));
    }
    info->type = S_ISDIR(st.st_mode) ? OSS_FILE_TYPE_DIRECTORY : OSS_FILE_TYPE_REGULAR;
    info->size = static_cast<std::uint64_t>(st.st_size);
    info->permissions = static_cast<std::uint32_t>(st.st_mode) & 0xFFFu;
    return 0;
  }

  if (param->path == nullptr) {
    return quiet ? ECF_INVALID_PARAMETER : fs::argumentFailure(functionId, ECF_INVALID_PARAMETER, 30, nullptr);
  }
  struct stat st {};
  if (::stat(param->path, &st) != 0) {
    // The run-time stat call reports errno itself.
    return fs::systemFailure(functionId, ECF_FN__stat, static_cast<std::uint32_t>(errno), 40, param->path, nullptr,
                             handlerFlags);
  }
  if (S_ISREG(st.st_mode)) {
    info->type = OSS_FILE_TYPE_REGULAR;
  } else if (S_ISDIR(st.st_mode)) {
    info->type = OSS_FILE_TYPE_DIRECTORY;
  } else {
    info->type = 0;
    return quiet ? ECF_FILE_UNKNOWN_FILE_TYPE
                 : fs::argumentFailure(functionId, ECF_FILE_UNKNOWN_FILE_TYPE, 50, param->path);
  }
  fillFromStat(st, info);
  return 0;
}

// Writes all of `length` bytes, going on after a short write or an interrupted call.
bool writeAll(int fd, const char* data, std::size_t length) noexcept {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) {
      errno = ENOSPC;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

// A file named relative to a directory the caller holds open (`dir`, `name`), and its path for
// failure reports. Outside a tree walk `dir` is AT_FDCWD and `name` the path itself.
struct At {
  int dir;
  const char* name;
  const char* path;
};

// CopyFileA with "fail if exists": contents, permission bits and modification time to a target
// that must not exist yet. Returns 0 or errno. A target this call created is removed again when
// the copy fails, so a failed copy never leaves half a file under the target's name.
// `sourceFlags` adds to the flags the source is opened with (O_NOFOLLOW in a tree walk). *failed
// names the path whose call failed.
int copyFileContents(const At& source, const At& target, int sourceFlags, const char** failed) noexcept {
  *failed = source.path;
  // Without blocking: a named pipe in a tree must not stall the copy waiting for a writer.
  const int in = ::openat(source.dir, source.name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | sourceFlags);
  if (in < 0) return errno;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory is refused as CopyFile refused it; a pipe, socket or device has no contents to
    // copy.
    ::close(in);
    return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  // Created with the owner's write bit, so that a read-only source can still be written into
  // its copy; the source's own bits are set once the contents are there. O_EXCL never follows a
  // link at the target's name.
  const int out = ::openat(target.dir, target.name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                           (st.st_mode & 07777) | S_IWUSR);
  if (out < 0) {
    const int error = errno;
    *failed = target.path;
    ::close(in);
    return error;
  }
  int error = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (got == 0) break;
    if (!writeAll(out, buffer, static_cast<std::size_t>(got))) {
      error = errno;
      *failed = target.path;
      break;
    }
  }
  if (error == 0) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);  // the modification time travels as it does with CopyFile; best effort
    if (::fchmod(out, st.st_mode & 07777) != 0) error = errno;
  }
  if (::close(out) != 0 && error == 0) error = errno;
  ::close(in);
  if (error != 0) ::unlinkat(target.dir, target.name, 0);
  return error;
}

std::uint32_t internalCopy(const At& source, const At& target, int sourceFlags) noexcept {
  return fs::traced(ECF_FN_oss_copy, [&]() -> std::uint32_t {
    const char* failed = source.path;
    const int error = copyFileContents(source, target, sourceFlags, &failed);
    if (error == 0) return 0;
    // Both names go into the record; no failure detail, so no error analysis.
    return fs::failed(ECF_FN_oss_copy, 10,
                      ossSystemErrorHandler(ECF_FN_oss_copy, ECF_FN_CopyFileA, windowsError(error, failed), 10,
                                            fs::kErrorLevel, OSS_ERROR_HANDLER_NO_ANALYSIS, nullptr, 2, source.path,
                                            pathLength(source.path), OSS_LOG_TYPE_STRING, target.path,
                                            pathLength(target.path), OSS_LOG_TYPE_STRING));
  });
}

std::uint32_t internalDirectoryDelete(const char* path) noexcept {
  return fs::traced(ECF_FN_oss_directory_delete, [&]() -> std::uint32_t {
    if (::rmdir(path) == 0) return 0;
    return fs::systemFailure(ECF_FN_oss_directory_delete, ECF_FN_RemoveDirectoryA, windowsError(errno, path), 10, path);
  });
}

// ---------------------------------------------------------------------------------------------
// Tree walks
//
// The recursive delete and the directory copy walk by descriptors. Each directory is opened
// relative to the descriptor of its parent with O_NOFOLLOW | O_DIRECTORY, listed through its own
// descriptor (OSSDirectoryListing::beginAt), and its entries are looked at, opened and removed
// relative to it (fstatat without following, openat, unlinkat). So:
// - a name found in a directory is only ever a name: "x*", "a?" or "*" are not patterns;
// - nothing is resolved through a path from the top of the tree. A process that swaps a
//   directory of the tree for a symbolic link while the walk is inside it cannot lead the walk
//   out of the tree: the walk goes on in the directory it holds open, and the link is never
//   followed (opening it fails, and it is then removed or reported as what it is).
// The path of each entry is still built, for the failure reports and for the path limit: a tree
// deeper than a path can name is refused, as it always was, not walked by names no report could
// show. The walk holds one descriptor per level it is in.
// ---------------------------------------------------------------------------------------------

constexpr int kWalkOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The path of the entry a walk is at. Only for reports: the walk never resolves it.
class WalkPath {
 public:
  // False when `top` alone does not fit.
  bool start(const char* top) noexcept {
    length_ = std::strlen(top);
    if (length_ >= sizeof text_) return false;
    std::memcpy(text_, top, length_ + 1);
    return true;
  }
  // Appends "/" and `name`; *previous receives what pop() needs. False, with nothing changed,
  // when the result would not fit.
  bool push(const char* name, std::size_t* previous) noexcept {
    const std::size_t added = 1 + std::strlen(name);
    if (length_ + added >= sizeof text_) return false;
    *previous = length_;
    text_[length_] = '/';
    std::memcpy(text_ + length_ + 1, name, added);  // the name and its NUL
    length_ += added;
    return true;
  }
  void pop(std::size_t previous) noexcept {
    length_ = previous;
    text_[length_] = '\0';
  }
  const char* c_str() const noexcept { return text_; }

 private:
  char text_[OSS_PATH_BUFFER_SIZE];
  std::size_t length_ = 0;
};

// A descriptor closed when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// Calls `visit(name)` for every entry of the directory open as `directoryFd` but "." and "..",
// with `path` extended by the name meanwhile, until one returns a code other than 0, which is
// returned. `functionId` reports a listing that fails and a path that would grow too long.
template <typename Visit>
std::uint32_t forEachEntry(std::uint32_t functionId, int directoryFd, std::uint32_t filter, WalkPath& path,
                           Visit visit) noexcept {
  OSSDirectoryListing listing;
  std::uint32_t rc = listing.beginAt(directoryFd, filter, path.c_str());
  if (rc != 0) return logReturned(functionId, ECF_FN_OSSDirectoryListing_begin, rc, 30, path.c_str());
  while (const char* name = listing.getNext()) {
    if (isDotOrDotDot(name)) continue;
    std::size_t previous = 0;
    if (!path.push(name, &previous)) {
      rc = fs::argumentFailure(functionId, ECF_FILE_NAME_TOO_LONG, 40, path.c_str());
      break;
    }
    rc = visit(name);
    path.pop(previous);
    if (rc != 0) break;
  }
  listing.end();
  return rc;
}

std::uint32_t deleteEntries(int directoryFd, WalkPath& path) noexcept;

// Removes the entry `name` of the directory open as `parentFd` (a whole directory included);
// `path` is its path. An entry that is gone already counts as removed.
std::uint32_t deleteEntry(int parentFd, const char* name, WalkPath& path) noexcept {
  constexpr std::uint32_t fid = ECF_FN_oss_directory_delete_recursive;
  struct stat st {};
  if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error == ENOENT) return 0;
    return fs::systemFailure(fid, ECF_FN_lstat, windowsError(error, path.c_str()), 60, path.c_str());
  }
  if (S_ISDIR(st.st_mode)) {
    const Descriptor directory(::openat(parentFd, name, kWalkOpenFlags));
    const int error = directory.valid() ? 0 : errno;
    if (directory.valid()) {
      const std::uint32_t rc = deleteEntries(directory.get(), path);
      if (rc != 0) return rc;
      if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
      return fs::systemFailure(fid, ECF_FN_RemoveDirectoryA, windowsError(errno, path.c_str()), 70, path.c_str());
    }
    if (error == ENOENT) return 0;
    // ELOOP or ENOTDIR: since it was looked at, the directory was replaced by a link or a file,
    // which goes below as what it is now.
    if (error != ELOOP && error != ENOTDIR) {
      return fs::systemFailure(fid, ECF_FN_FindFirstFileA, windowsError(error, path.c_str()), 80, path.c_str());
    }
  }
  // A link goes as a link: what it names is outside this tree.
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return 0;
  return fs::systemFailure(fid, ECF_FN_DeleteFileA, windowsError(errno, path.c_str()), 90, path.c_str());
}

// Empties the directory open as `directoryFd`. The first failure stops the walk and is returned;
// what was deleted stays deleted.
std::uint32_t deleteEntries(int directoryFd, WalkPath& path) noexcept {
  return forEachEntry(ECF_FN_oss_directory_delete_recursive, directoryFd, 0, path, [&](const char* name) {
    const std::uint32_t rc = deleteEntry(directoryFd, name, path);
    if (rc != 0) logReturned(ECF_FN_oss_directory_delete_recursive, 0, rc, 50, path.c_str());
    return rc;
  });
}

std::uint32_t deleteTree(const char* directory) noexcept {
  constexpr std::uint32_t fid = ECF_FN_oss_directory_delete_recursive;
  return fs::traced(fid, [&]() -> std::uint32_t {
    if (std::strcmp(directory, "NUL") == 0) return fs::argumentFailure(fid, ECF_INVALID_PARAMETER, 10, directory);
    // The top as the caller names it, but not through a link at its end: a link to a directory
    // is not a tree to delete.
    const Descriptor top(::open(directory, kWalkOpenFlags));
    if (!top.valid()) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR || error == ELOOP) {
        return fs::argumentFailure(fid, ECF_FILE_NOT_A_DIRECTORY, 20, directory);
      }
      return fs::systemFailure(fid, ECF_FN_FindFirstFileA, windowsError(error, directory), 30, directory);
    }
    WalkPath path;
    if (!path.start(directory)) return fs::argumentFailure(fid, ECF_FILE_NAME_TOO_LONG, 40, directory);
    const std::uint32_t rc = deleteEntries(top.get(), path);
    if (rc != 0) return rc;
    return internalDirectoryDelete(directory);
  });
}

// The directory a path lies in, resolved (links, "..", doubled separators), into out.
bool resolveParent(const char* path, char* out) noexcept {
  char parent[OSS_PATH_BUFFER_SIZE];
  if (ossDirectoryName(path, parent, sizeof parent) != 0) return false;
  return ::realpath(parent, out) != nullptr;
}

std::uint32_t copyEntries(int sourceFd, int targetFd, WalkPath& source, WalkPath& target) noexcept;

// A failed call of the copy on two names, through the system error handler without the error
// analysis; returns its code.
std::uint32_t copyFailure(std::uint32_t systemFunctionId, int error, std::uint32_t probe, const char* source,
                          const char* target, const char* failed) noexcept {
  return fs::failed(ECF_FN_ossDirectoryCopy, probe,
                    ossSystemErrorHandler(ECF_FN_ossDirectoryCopy, systemFunctionId, windowsError(error, failed),
                                          probe, fs::kErrorLevel, OSS_ERROR_HANDLER_NO_ANALYSIS, nullptr, 2, source,
                                          pathLength(source), OSS_LOG_TYPE_STRING, target, pathLength(target),
                                          OSS_LOG_TYPE_STRING));
}

// Copies the entry `name` of the source directory open as `sourceFd` into the target directory
// open as `targetFd`. A directory of the copy is made for its owner alone (0700) and keeps that
// until the whole copy has succeeded (applyDirectoryModes): a read-only or unreadable directory
// in the copy would keep the roll-back of a later failure from emptying it.
std::uint32_t copyEntry(int sourceFd, int targetFd, const char* name, WalkPath& source, WalkPath& target) noexcept {
  struct stat st {};
  if (::fstatat(sourceFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error == ENOENT) return 0;  // removed from the source meanwhile: not part of the copy
    return copyFailure(ECF_FN_lstat, error, 60, source.c_str(), target.c_str(), source.c_str());
  }
  if (S_ISDIR(st.st_mode)) {
    const Descriptor from(::openat(sourceFd, name, kWalkOpenFlags));
    if (!from.valid()) return copyFailure(ECF_FN_FindFirstFileA, errno, 70, source.c_str(), target.c_str(), source.c_str());
    if (::mkdirat(targetFd, name, 0700) != 0) {
      return copyFailure(ECF_FN_CreateDirectoryA, errno, 80, source.c_str(), target.c_str(), target.c_str());
    }
    const Descriptor to(::openat(targetFd, name, kWalkOpenFlags));
    if (!to.valid()) return copyFailure(ECF_FN_CreateDirectoryA, errno, 80, source.c_str(), target.c_str(), target.c_str());
    return copyEntries(from.get(), to.get(), source, target);
  }
  if (S_ISLNK(st.st_mode)) {
    // Recreated, not followed: the copy keeps pointing where the original does.
    char link[OSS_PATH_BUFFER_SIZE];
    const ssize_t length = ::readlinkat(sourceFd, name, link, sizeof link - 1);
    int error = length < 0 ? errno : 0;
    if (error == 0) {
      link[length] = '\0';
      if (::symlinkat(link, targetFd, name) != 0) error = errno;
    }
    if (error != 0) return copyFailure(ECF_FN_CopyFileA, error, 90, source.c_str(), target.c_str(), target.c_str());
    return 0;
  }
  // A file replaced by a link since it was looked at is refused (O_NOFOLLOW), never followed.
  const std::uint32_t rc = internalCopy({sourceFd, name, source.c_str()}, {targetFd, name, target.c_str()}, O_NOFOLLOW);
  if (rc != 0) return logReturned(ECF_FN_ossDirectoryCopy, ECF_FN_oss_copy, rc, 100, source.c_str(), target.c_str());
  return 0;
}

std::uint32_t copyEntries(int sourceFd, int targetFd, WalkPath& source, WalkPath& target) noexcept {
  return forEachEntry(ECF_FN_ossDirectoryCopy, sourceFd, 0, source, [&](const char* name) {
    std::size_t previous = 0;
    if (!target.push(name, &previous)) return fs::argumentFailure(ECF_FN_ossDirectoryCopy, ECF_FILE_NAME_TOO_LONG, 40, target.c_str());
    const std::uint32_t rc = copyEntry(sourceFd, targetFd, name, source, target);
    target.pop(previous);
    return rc;
  });
}

// Gives every directory below the finished copy open as `targetFd` the permission bits of its
// source, children before their parents. It walks the copy (what this copy made) and finds each
// source directory by name below `sourceFd` without following links; one that has gone
// meanwhile, or is no longer a directory, leaves its copy for the owner alone. `sourceFd` -1
// means that the source of this level has gone.
std::uint32_t applyDirectoryModes(int sourceFd, int targetFd, WalkPath& target) noexcept {
  return forEachEntry(ECF_FN_ossDirectoryCopy, targetFd, OSS_LIST_DIRECTORIES, target, [&](const char* name) {
    const Descriptor to(::openat(targetFd, name, kWalkOpenFlags));
    if (!to.valid()) {
      // The directory filter lets through a link to a directory; the copy's links keep their own.
      if (errno == ELOOP || errno == ENOTDIR) return 0u;
      return fs::systemFailure(ECF_FN_ossDirectoryCopy, ECF_FN_FindFirstFileA, windowsError(errno, target.c_str()),
                               110, target.c_str());
    }
    // Found, not opened for reading: the source's own bits may forbid that.
    const Descriptor from(sourceFd < 0 ? -1 : ::openat(sourceFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const std::uint32_t rc = applyDirectoryModes(from.get(), to.get(), target);
    if (rc != 0) return rc;
    struct stat st {};
    if (from.valid() && ::fstat(from.get(), &st) == 0 && ::fchmod(to.get(), st.st_mode & 07777) != 0) {
      return fs::systemFailure(ECF_FN_ossDirectoryCopy, ECF_FN_chmod, windowsError(errno, target.c_str()), 45,
                               target.c_str());
    }
    return 0u;
  });
}

std::uint32_t copyTree(const char* source, const char* target) noexcept {
  constexpr std::uint32_t fid = ECF_FN_ossDirectoryCopy;
  WalkPath sourcePath;
  WalkPath targetPath;
  if (!sourcePath.start(source) || !targetPath.start(target)) {
    return fs::argumentFailure(fid, ECF_FILE_NAME_TOO_LONG, 40, source);
  }
  // The source as the caller names it, a link to a directory included.
  const Descriptor from(::open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!from.valid() || ::fstat(from.get(), &st) != 0) {
    return fs::systemFailure(fid, ECF_FN_FindFirstFileA, windowsError(errno, source), 20, source);
  }
  // Owner-only until the whole copy has succeeded, as every directory below it.
  const OSSDirectoryCreateParam createParam = {OSS_VERSION_STAMP, target, 0700, OSS_DIR_CREATE_SINGLE};
  std::uint32_t rc = ossDirectoryCreate(&createParam);
  if (rc != 0) return logReturned(fid, ECF_FN_ossDirectoryCreate, rc, 30, source, target);
  {
    const Descriptor to(::open(target, kWalkOpenFlags));
    if (!to.valid()) {
      rc = copyFailure(ECF_FN_CreateDirectoryA, errno, 35, source, target, target);
    } else {
      rc = copyEntries(from.get(), to.get(), sourcePath, targetPath);
      // The source's bits only now that nothing can fail any more but this pass itself.
      if (rc == 0) rc = applyDirectoryModes(from.get(), to.get(), targetPath);
      if (rc == 0 && ::fchmod(to.get(), st.st_mode & 07777) != 0) {
        rc = fs::systemFailure(fid, ECF_FN_chmod, windowsError(errno, target), 45, target);
      }
    }
  }
  if (rc != 0) {
    logReturned(fid, 0, rc, 50, source, target);
    deleteTree(target);
  }
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void OSSFileInfo::toString(const toStringParam* param) const noexcept {
  if (param == nullptr || param->buffer == nullptr || param->version < OSS_FILE_INFO_HANDLE_VERSION) return;
  char bits[10] = "---------";
  if ((permissions & 0x100u) != 0) bits[0] = 'r';
  if ((permissions & 0x80u) != 0) bits[1] = 'w';
  if ((permissions & 0x40u) != 0) bits[2] = 'x';
  const char* reference = referencePath != nullptr && referencePath[0] != '\0' ? referencePath : "N/A";
  ossSnprintf(param->buffer, OSS_FILE_INFO_TEXT_SIZE,
              "Target File Information :\n  Size               = %I64u\n  Link               = %.3s\n"
              "  Reference path     = %.30s\n  Type               = 0x%X\n  Permissions        = %.9s\n"
              "  UID                = %u\n  GID                = %u\n  Last modified time = %u",
              size, isLink != 0 ? "Yes" : "No", reference, type, bits, uid, gid,
              static_cast<std::uint32_t>(lastModifiedTime & 0xFFFFFFFFu));
}

std::uint32_t ossFileGetInfoV9(const OSSFileGetInfoParam* param, OSSFileInfo* info) noexcept {
  return fs::traced(ECF_FN_ossFileGetInfoV9, [&]() -> std::uint32_t {
    const std::uint32_t rc = fs::checkVersion(ECF_FN_ossFileGetInfoV9, param, param != nullptr ? param->version : 0);
    if (rc != 0) return rc;
    return getInfo(param, info, ECF_FN_ossFileGetInfoV9);
  });
}

std::uint32_t ossFileGetInfo(std::uint32_t version, const char* path, std::uint32_t reserved1,
                             std::uint32_t reserved2, std::uint32_t options, OSSFileInfo* info) noexcept {
  return fs::traced(ECF_FN_ossFileGetInfo, [&]() -> std::uint32_t {
    OSSFileGetInfoParam param;
    param.version = version;
    param.path = path;
    param.reserved1 = reserved1;
    param.reserved2 = reserved2;
    param.options = options;
    const std::uint32_t rc = fs::checkVersion(ECF_FN_ossFileGetInfo, &param, version);
    if (rc != 0) return rc;
    return getInfo(&param, info, ECF_FN_ossFileGetInfo);
  });
}

std::uint32_t ossFileCopy(const char* source, const char* target) noexcept {
  return fs::traced(ECF_FN_ossFileCopy, [&]() -> std::uint32_t {
    if (source == nullptr || target == nullptr || std::strcmp(source, target) == 0) {
      return fs::argumentFailure(ECF_FN_ossFileCopy, ECF_INVALID_PARAMETER, 10, source);
    }
    if (ossPathExists(target)) return fs::argumentFailure(ECF_FN_ossFileCopy, ECF_FILE_EXISTS, 20, target);
    const std::uint32_t rc = internalCopy({AT_FDCWD, source, source}, {AT_FDCWD, target, target}, 0);
    if (rc != 0) return logReturned(ECF_FN_ossFileCopy, ECF_FN_oss_copy, rc, 30, source, target);
    return 0;
  });
}

std::uint32_t ossFileDelete(const char* path) noexcept {
  return fs::traced(ECF_FN_ossFileDelete, [&]() -> std::uint32_t {
    if (path == nullptr) return fs::argumentFailure(ECF_FN_ossFileDelete, ECF_INVALID_PARAMETER, 10, nullptr);
    // The existence test looks at the entry itself, so that a link whose target is gone can still
    // be deleted. Missing or unreachable answers as a path test does, without a log record.
    struct stat st {};
    if (::lstat(path, &st) != 0) {
      const std::uint32_t error = windowsError(errno, path);
      const std::uint32_t answer = fs::classifyPathTestError(error);
      if (answer != 0) return answer;
      return fs::systemFailure(ECF_FN_ossFileDelete, ECF_FN_GetFileAttributesA, error, 20, path);
    }
    if (S_ISDIR(st.st_mode)) return fs::argumentFailure(ECF_FN_ossFileDelete, ECF_FILE_IS_A_DIRECTORY, 30, path);
    // Windows refused to delete a file held open without delete sharing (ECF_FILE_SHARE); Linux
    // removes the name and the holders keep the open file, so that failure does not arise here.
    if (::unlink(path) != 0) {
      return fs::systemFailure(ECF_FN_ossFileDelete, ECF_FN_DeleteFileA, windowsError(errno, path), 40, path);
    }
    return 0;
  });
}

std::uint32_t ossFileRename(const char* oldPath, const char* newPath) noexcept {
  return fs::traced(ECF_FN_ossFileRename, [&]() -> std::uint32_t {
    if (oldPath == nullptr || newPath == nullptr) {
      return fs::argumentFailure(ECF_FN_ossFileRename, ECF_INVALID_PARAMETER, 10, oldPath);
    }
    // MoveFile never replaced a target; rename(2) would. RENAME_NOREPLACE refuses an existing
    // target in the same step as the rename, so no other process can slip a file in between.
    int error = 0;
    if (::renameat2(AT_FDCWD, oldPath, AT_FDCWD, newPath, RENAME_NOREPLACE) != 0) {
      error = errno;
      if (error == EINVAL || error == ENOSYS) {
        // A file system without the no-replace form: test, then rename (a window remains).
        struct stat st {};
        if (::lstat(newPath, &st) == 0) error = EEXIST;
        else error = ::rename(oldPath, newPath) == 0 ? 0 : errno;
      }
    }
    if (error == 0) return 0;
    const std::uint32_t systemError = windowsError(error, oldPath);
    ossLogSysRC(nullptr, ECF_FN_ossFileRename, ECF_FN_MoveFileA, systemError, ECF_FILE_DOESNT_EXIST, 20,
                fs::kErrorLevel, 2, oldPath, pathLength(oldPath), OSS_LOG_TYPE_STRING, newPath, pathLength(newPath),
                OSS_LOG_TYPE_STRING);
    return fs::failed(ECF_FN_ossFileRename, 20, ECF_FILE_DOESNT_EXIST);
  });
}

namespace {

// A failed call on two names: through the system error handler with a failure detail naming the
// first (the one the error analysis looks at) and both names as the record's items; returns the
// handler's code (the caller marks the error trace point).
std::uint32_t twoNameFailure(std::uint32_t functionId, std::uint32_t systemFunctionId, int error, std::uint32_t probe,
                             const char* path1, const char* path2) noexcept {
  OSSErrorDetail detail = {};
  detail.version = OSS_VERSION_STAMP;
  detail.validMask = OSS_ERROR_DETAIL_FILE_NAME;
  detail.fileName = path1;
  return ossSystemErrorHandler(functionId, systemFunctionId, windowsError(error, path1), probe, fs::kErrorLevel, 0,
                               &detail, 2, path1, pathLength(path1), OSS_LOG_TYPE_STRING, path2, pathLength(path2),
                               OSS_LOG_TYPE_STRING);
}

}  // namespace

std::uint32_t ossFileRenameReplace(const char* oldPath, const char* newPath) noexcept {
  return fs::traced(ECF_FN_ossFileRenameReplace, [&]() -> std::uint32_t {
    if (oldPath == nullptr || newPath == nullptr || oldPath[0] == '\0' || newPath[0] == '\0') {
      return fs::argumentFailure(ECF_FN_ossFileRenameReplace, ECF_INVALID_PARAMETER, 10, oldPath);
    }
    // rename(2) swaps the name over in one step, even while other processes hold the old file
    // open (Windows refused to replace an open file; Linux lets the holders keep the old one).
    // Whoever then relies on a name having stayed the same file must compare identities
    // (ossFileIsAtPath) rather than trust a descriptor opened earlier.
    if (::rename(oldPath, newPath) == 0) return 0;
    const int error = errno;
    const std::uint32_t rc = twoNameFailure(ECF_FN_ossFileRenameReplace, ECF_FN_rename, error, 20, oldPath, newPath);
    // The error mapping calls a directory in the way an access failure, as opening one as a file
    // was on Windows; here the caller is better told what the target is.
    return fs::failed(ECF_FN_ossFileRenameReplace, 20, error == EISDIR ? ECF_FILE_IS_A_DIRECTORY : rc);
  });
}

std::uint32_t ossFileLink(const char* existingPath, const char* newPath) noexcept {
  return fs::traced(ECF_FN_ossFileLink, [&]() -> std::uint32_t {
    if (existingPath == nullptr || newPath == nullptr || existingPath[0] == '\0' || newPath[0] == '\0') {
      return fs::argumentFailure(ECF_FN_ossFileLink, ECF_INVALID_PARAMETER, 10, existingPath);
    }
    // link(2) never replaces: an existing newPath (file, directory or dangling symbolic link)
    // fails with EEXIST. A symbolic link as existingPath gets the second name itself.
    if (::link(existingPath, newPath) == 0) return 0;
    return fs::failed(ECF_FN_ossFileLink, 20,
                      twoNameFailure(ECF_FN_ossFileLink, ECF_FN_link, errno, 20, existingPath, newPath));
  });
}

std::uint32_t ossDirectorySync(const char* directoryPath) noexcept {
  return fs::traced(ECF_FN_ossDirectorySync, [&]() -> std::uint32_t {
    if (directoryPath == nullptr || directoryPath[0] == '\0') {
      return fs::argumentFailure(ECF_FN_ossDirectorySync, ECF_INVALID_PARAMETER, 10, directoryPath);
    }
    // A rename or a new name lives in the directory, not in the file: syncing the file alone
    // leaves the new name to the file system's own schedule, and a power failure can bring the
    // old name back. Windows had no such step; its rename was written through.
    const int fd = ::open(directoryPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      return fs::systemFailure(ECF_FN_ossDirectorySync, ECF_FN_open,
                               windowsError(errno, directoryPath), 20, directoryPath);
    }
    std::uint32_t rc = 0;
    if (::fsync(fd) != 0) {
      rc = fs::systemFailure(ECF_FN_ossDirectorySync, ECF_FN_fsync, windowsError(errno, directoryPath), 30,
                             directoryPath);
    }
    ::close(fd);
    return rc;
  });
}

std::uint32_t ossFileIsAtPath(OSSFileHandle fileHandle, const char* path, bool* isAtPath) noexcept {
  return fs::traced(ECF_FN_ossFileIsAtPath, [&]() -> std::uint32_t {
    if (isAtPath == nullptr || path == nullptr || path[0] == '\0') {
      return fs::argumentFailure(ECF_FN_ossFileIsAtPath, ECF_INVALID_PARAMETER, 10, path);
    }
    *isAtPath = false;
    // On Linux a name can be deleted or renamed over while a process holds the file open (and
    // locked); the descriptor then leads to a file that no one can find any more. A process that
    // waited for the lock of a lock file that its holder deleted gets the lock of that nameless
    // file while a newcomer creates and locks a fresh one: both would believe they hold the lock
    // unless the winner compares. Device and file number tell whether the name still leads to the
    // open file.
    struct stat open {};
    if (::fstat(fileHandle, &open) != 0) {
      const OSSErrorDetail detail = fs::handleDetail(fileHandle);
      return fs::failed(ECF_FN_ossFileIsAtPath, 20,
                        ossSystemErrorHandler(ECF_FN_ossFileIsAtPath, ECF_FN_fstat, windowsError(errno, nullptr), 20,
                                              fs::kErrorLevel, 0, &detail, 1, path, pathLength(path),
                                              OSS_LOG_TYPE_STRING));
    }
    struct stat named {};
    if (::stat(path, &named) != 0) {
      const int error = errno;
      // Nothing at the path: the name was removed, which is an answer, not a failure.
      if (error == ENOENT || error == ENOTDIR) return 0;
      return fs::systemFailure(ECF_FN_ossFileIsAtPath, ECF_FN_stat, windowsError(error, path), 30, path);
    }
    *isAtPath = open.st_dev == named.st_dev && open.st_ino == named.st_ino;
    return 0;
  });
}

std::uint32_t ossFileResolveLinks(const char* path, char* out, std::uint32_t outSize) noexcept {
  return fs::traced(ECF_FN_ossFileResolveLinks, [&]() -> std::uint32_t {
    if (path == nullptr || path[0] == '\0' || out == nullptr || outSize == 0) {
      return fs::argumentFailure(ECF_FN_ossFileResolveLinks, ECF_INVALID_PARAMETER, 10, path);
    }
    char current[OSS_PATH_BUFFER_SIZE];
    if (std::snprintf(current, sizeof current, "%s", path) >= static_cast<int>(sizeof current)) {
      return fs::argumentFailure(ECF_FN_ossFileResolveLinks, ECF_FILE_NAME_TOO_LONG, 20, path);
    }
    // The kernel's own limit on links in a row: beyond it there is a loop.
    constexpr int kMaxLinks = 40;
    for (int links = 0;; ++links) {
      struct stat status {};
      if (::lstat(current, &status) != 0) {
        const int error = errno;
        // Nothing there (yet): the name is the answer.
        if (error != ENOENT && error != ENOTDIR) {
          return fs::systemFailure(ECF_FN_ossFileResolveLinks, ECF_FN_lstat, windowsError(error, current), 30, current);
        }
        break;
      }
      if (!S_ISLNK(status.st_mode)) break;
      if (links == kMaxLinks) {
        return fs::systemFailure(ECF_FN_ossFileResolveLinks, ECF_FN_lstat, windowsError(ELOOP, current), 40, current);
      }
      char target[OSS_PATH_BUFFER_SIZE];
      const ssize_t length = ::readlink(current, target, sizeof target - 1);
      if (length < 0) {
        return fs::systemFailure(ECF_FN_ossFileResolveLinks, ECF_FN_readlink, windowsError(errno, current), 50,
                                 current);
      }
      target[length] = '\0';
      char next[OSS_PATH_BUFFER_SIZE];
      if (target[0] == '/') {
        std::memcpy(next, target, static_cast<std::size_t>(length) + 1);
      } else {
        // Relative to the directory that holds the link, as the kernel reads it.
        char directory[OSS_PATH_BUFFER_SIZE];
        if (ossDirectoryName(current, directory, sizeof directory) != 0 ||
            !joinPath(next, sizeof next, directory, target)) {
          return fs::argumentFailure(ECF_FN_ossFileResolveLinks, ECF_FILE_NAME_TOO_LONG, 60, current);
        }
      }
      std::memcpy(current, next, sizeof current);
    }
    if (std::strlen(current) >= outSize) {
      return fs::argumentFailure(ECF_FN_ossFileResolveLinks, ECF_FILE_NAME_TOO_LONG, 70, current);
    }
    std::strcpy(out, current);
    return 0;
  });
}

std::uint32_t ossFileLinkCount(OSSFileHandle fileHandle, std::uint32_t* count) noexcept {
  return fs::traced(ECF_FN_ossFileLinkCount, [&]() -> std::uint32_t {
    if (count == nullptr) return fs::argumentFailure(ECF_FN_ossFileLinkCount, ECF_INVALID_PARAMETER, 10, nullptr);
    *count = 0;
    struct stat status {};
    if (::fstat(fileHandle, &status) != 0) {
      const OSSErrorDetail detail = fs::handleDetail(fileHandle);
      return fs::failed(ECF_FN_ossFileLinkCount, 20,
                        ossSystemErrorHandler(ECF_FN_ossFileLinkCount, ECF_FN_fstat, windowsError(errno, nullptr), 20,
                                              fs::kErrorLevel, 0, &detail, 0));
    }
    *count = static_cast<std::uint32_t>(status.st_nlink);
    return 0;
  });
}

std::uint32_t ossFileSetPermissions(const char* path, std::uint32_t mode) noexcept {
  return fs::traced(ECF_FN_ossFileSetPermissions, [&]() -> std::uint32_t {
    if (path == nullptr) return fs::argumentFailure(ECF_FN_ossFileSetPermissions, ECF_INVALID_PARAMETER, 10, nullptr);
    mode = ossPermissionBits(mode);
    // The Windows change-mode call honoured only the owner's write bit; Linux applies every bit.
    if (::chmod(path, static_cast<mode_t>(mode)) != 0) {
      return fs::systemFailure(ECF_FN_ossFileSetPermissions, ECF_FN_chmod, windowsError(errno, path), 20, path, &mode);
    }
    return 0;
  });
}

std::uint32_t ossFileSetOwnership(const char* path, std::uint32_t uid, std::uint32_t gid) noexcept {
  return fs::traced(ECF_FN_ossFileSetOwnership, [&]() -> std::uint32_t {
    if (path == nullptr) return fs::argumentFailure(ECF_FN_ossFileSetOwnership, ECF_INVALID_PARAMETER, 10, nullptr);
    // The Windows build could not change an owner and returned 0; Linux changes it.
    if (::chown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return fs::systemFailure(ECF_FN_ossFileSetOwnership, ECF_FN_chown, windowsError(errno, path), 20, path);
    }
    return 0;
  });
}

std::uint32_t ossDirectoryCreate(const OSSDirectoryCreateParam* param) noexcept {
  return fs::traced(ECF_FN_ossDirectoryCreate, [&]() -> std::uint32_t {
    const std::uint32_t rc = fs::checkVersion(ECF_FN_ossDirectoryCreate, param, param != nullptr ? param->version : 0);
    if (rc != 0) return rc;
    const char* path = param->path;
    if (path == nullptr || path[0] == '\0') {
      return fs::argumentFailure(ECF_FN_ossDirectoryCreate, ECF_INVALID_PARAMETER, 10, path);
    }
    // The Windows build ignored the permission bits; here each level is created with them (less
    // the umask, as every Linux program creates). A level made on the way to the last one also
    // keeps the owner's write and search bits, or the walk could not go on inside it.
    const std::uint32_t permissions = ossPermissionBits(param->permissions, OSS_DIRECTORY_DEFAULT_PERMISSIONS);

    if (param->createMode == OSS_DIR_CREATE_SINGLE) {
      if (::mkdir(path, permissions) != 0) {
        return fs::systemFailure(ECF_FN_ossDirectoryCreate, ECF_FN_CreateDirectoryA, windowsError(errno, path), 20,
                                 path);
      }
      return 0;
    }

    // Walk the prefixes: each ends after a separator and keeps it, and a run of separators stays
    // with the component before it. The root "/" is never created on its own: like the drive root
    // of the Windows build it is taken together with the first component.
    const std::string full(path);
    std::size_t position = 0;
    while (position < full.size() && full[position] == '/') ++position;
    while (position < full.size()) {
      while (position < full.size() && full[position] != '/') ++position;
      while (position < full.size() && full[position] == '/') ++position;
      const std::string prefix = full.substr(0, position);
      const bool last = position >= full.size();
      const mode_t mode = static_cast<mode_t>(last ? permissions : permissions | 0300u);
      if (::mkdir(prefix.c_str(), mode) == 0) continue;
      const int error = errno;
      if (error == EEXIST && param->createMode == OSS_DIR_CREATE_PARENTS) {
        // An existing level is accepted only as a directory: a file of that name would otherwise
        // pass for the directory the caller asked for.
        struct stat st {};
        if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fs::systemFailure(ECF_FN_ossDirectoryCreate, ECF_FN_CreateDirectoryA, platform::ERROR_DIRECTORY, 30,
                                 prefix.c_str());
      }
      return fs::systemFailure(ECF_FN_ossDirectoryCreate, ECF_FN_CreateDirectoryA,
                               windowsError(error, prefix.c_str()), 40, prefix.c_str());
    }
    return 0;
  });
}

std::uint32_t ossDirectoryDelete(const OSSDirectoryDeleteParam* param) noexcept {
  return fs::traced(ECF_FN_ossDirectoryDelete, [&]() -> std::uint32_t {
    const std::uint32_t rc = fs::checkVersion(ECF_FN_ossDirectoryDelete, param, param != nullptr ? param->version : 0);
    if (rc != 0) return rc;
    if (param->path == nullptr || param->path[0] == '\0') {
      return fs::argumentFailure(ECF_FN_ossDirectoryDelete, ECF_INVALID_PARAMETER, 10, param->path);
    }
    if ((param->options & OSS_DIR_DELETE_RECURSIVE) != 0) return deleteTree(param->path);
    return internalDirectoryDelete(param->path);
  });
}

std::uint32_t ossDirectoryCopy(const char* source, const char* target) noexcept {
  return fs::traced(ECF_FN_ossDirectoryCopy, [&]() -> std::uint32_t {
    if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0' ||
        std::strcmp(source, target) == 0) {
      return fs::argumentFailure(ECF_FN_ossDirectoryCopy, ECF_INVALID_PARAMETER, 10, source);
    }
    if (entryKind(target) != EntryKind::Missing) {
      return fs::argumentFailure(ECF_FN_ossDirectoryCopy, ECF_INVALID_PARAMETER, 20, target);
    }
    if (!ossIsDirectory(source)) return fs::argumentFailure(ECF_FN_ossDirectoryCopy, ECF_FILE_NOT_A_DIRECTORY, 30, source);
    // A target inside the source would be listed and copied into itself, level after level, until
    // the path grew too long.
    char resolvedSource[PATH_MAX];
    char resolvedParent[PATH_MAX];
    if (::realpath(source, resolvedSource) != nullptr && resolveParent(target, resolvedParent)) {
      const std::size_t length = std::strlen(resolvedSource);
      if (std::strncmp(resolvedParent, resolvedSource, length) == 0 &&
          (resolvedParent[length] == '\0' || resolvedParent[length] == '/' || length == 1)) {
        return fs::argumentFailure(ECF_FN_ossDirectoryCopy, ECF_INVALID_PARAMETER, 35, target);
      }
    }
    return copyTree(source, target);
  });
}

std::uint32_t ossDirectoryGetCurrent(char* buffer, std::uint32_t* length) noexcept {
  return fs::traced(ECF_FN_ossDirectoryGetCurrent, [&]() -> std::uint32_t {
    if (buffer == nullptr || length == nullptr) {
      return fs::argumentFailure(ECF_FN_ossDirectoryGetCurrent, ECF_INVALID_PARAMETER, 10, nullptr);
    }
    char current[PATH_MAX];
    if (::getcwd(current, sizeof current) == nullptr) {
      OSSErrorDetail detail = {};
      detail.version = OSS_VERSION_STAMP;
      detail.validMask = OSS_ERROR_DETAIL_IO;
      return fs::failed(ECF_FN_ossDirectoryGetCurrent, 20,
                        ossSystemErrorHandler(ECF_FN_ossDirectoryGetCurrent, ECF_FN_GetCurrentDirectoryA,
                                              windowsError(errno, nullptr), 20, fs::kErrorLevel, 0, &detail, 0));
    }
    const std::uint32_t needed = pathLength(current) + 1;
    if (needed > *length) {
      const std::uint32_t given = *length;
      *length = needed;
      ossLog(nullptr, ECF_FN_ossDirectoryGetCurrent, ECF_BUFFER_TOO_SMALL, 30, fs::kErrorLevel, 2, &needed,
             static_cast<std::uint32_t>(sizeof needed), OSS_LOG_TYPE_UNSIGNED, &given,
             static_cast<std::uint32_t>(sizeof given), OSS_LOG_TYPE_UNSIGNED);
      return fs::failed(ECF_FN_ossDirectoryGetCurrent, 30, ECF_BUFFER_TOO_SMALL);
    }
    std::memcpy(buffer, current, needed);
    *length = needed - 1;
    return 0;
  });
}

std::uint32_t ossDirectorySetCurrent(const char* path) noexcept {
  return fs::traced(ECF_FN_ossDirectorySetCurrent, [&]() -> std::uint32_t {
    if (path == nullptr) return fs::argumentFailure(ECF_FN_ossDirectorySetCurrent, ECF_INVALID_PARAMETER, 10, nullptr);
    if (::chdir(path) != 0) {
      return fs::systemFailure(ECF_FN_ossDirectorySetCurrent, ECF_FN_SetCurrentDirectoryA, windowsError(errno, path),
                               20, path);
    }
    return 0;
  });
}

std::uint32_t ossGetLogicalDriveMap(std::uint32_t* map) noexcept {
  return fs::traced(ECF_FN_ossGetLogicalDriveMap, [&]() -> std::uint32_t {
    if (map == nullptr) return fs::argumentFailure(ECF_FN_ossGetLogicalDriveMap, ECF_INVALID_PARAMETER, 10, nullptr);
    // GetLogicalDrives listed the drive letters in use. Linux mounts everything under one root and
    // has no letters, so the map is empty, and an empty map is the failure it always was.
    *map = 0;
    ossLog(nullptr, ECF_FN_ossGetLogicalDriveMap, ECF_FILE_CANNOT_RETRIEVE_DRIVE_MAP, 20, fs::kErrorLevel, 0);
    return fs::failed(ECF_FN_ossGetLogicalDriveMap, 20, ECF_FILE_CANNOT_RETRIEVE_DRIVE_MAP);
  });
}
