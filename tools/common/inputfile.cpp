// The tools' input files: see inputfile.h.
#include "tools/common/inputfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "osse/diag/ecf.h"
#include "osse/sys/fileops.h"
#include "osse/sys/latch.h"

namespace tarn::tools {

namespace {

// Fills *why with the sentence and returns `code`, so each refusal is a single return statement.
// If the assignment throws (out of memory), *why is left empty instead, which keeps every caller
// noexcept.
std::uint32_t Refuse(std::uint32_t code, const char* words, std::string* why) noexcept {
  try {
    *why = words;
  } catch (...) {
    why->clear();
  }
  return code;
}

}  // namespace

std::uint32_t CheckInputFile(const char* path, std::string* why) noexcept {
  if (path == nullptr || path[0] == '\0') return Refuse(ECF_INVALID_PARAMETER, "no file named", why);
  OSSFileGetInfoParam param;
  param.version = OSS_VERSION_STAMP;
  param.path = path;
  param.options = OSS_FILE_GETINFO_QUIET;
  OSSFileInfo info;
  const std::uint32_t rc = ossFileGetInfoV9(&param, &info);
  if (rc == ECF_FILE_UNKNOWN_FILE_TYPE)
    return Refuse(rc, "not a regular file (a named pipe, socket or device)", why);
  if (rc == ECF_FILE_DOESNT_EXIST) return Refuse(rc, "no such file", why);
  if (rc != 0) {
    // Any other failure of the information call uses the catalogue's description of the code when
    // there is one, else a generic sentence.
    const char* description = ecfErrorGetDescription(rc);
    return Refuse(rc, description != nullptr ? description : "cannot read the file's information", why);
  }
  if (info.type == OSS_FILE_TYPE_DIRECTORY) return Refuse(ECF_FILE_IS_A_DIRECTORY, "a directory, not a regular file", why);
  if (info.type != OSS_FILE_TYPE_REGULAR) return Refuse(ECF_FILE_UNKNOWN_FILE_TYPE, "not a regular file", why);
  return 0;
}

std::uint32_t OpenInputFile(const char* path, int* fd, std::string* why) noexcept {
  *fd = -1;
  const std::uint32_t rc = CheckInputFile(path, why);
  if (rc != 0) return rc;
  // O_NONBLOCK keeps the open from waiting for a writer if the path became a named pipe after the
  // check. O_NOCTTY keeps a terminal from becoming the controlling terminal. O_CLOEXEC keeps the
  // descriptor out of child processes.
  const int opened = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (opened < 0) {
    // ENOENT (the file vanished after the check) maps to ECF_FILE_DOESNT_EXIST; every other open
    // error is reported as ECF_ACCESS_DENIED, with strerror's text as the reason.
    return Refuse(errno == ENOENT ? ECF_FILE_DOESNT_EXIST : ECF_ACCESS_DENIED, std::strerror(errno), why);
  }
  struct stat st {};
  // fstat checks the opened descriptor itself, not the name, so a path swapped between the check
  // and the open is caught here and its descriptor closed.
  if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(opened);
    return Refuse(ECF_FILE_UNKNOWN_FILE_TYPE, "not a regular file", why);
  }
  *fd = opened;
  return 0;
}

PinnedInputFile::~PinnedInputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint32_t PinnedInputFile::open(const char* path, std::string* why) noexcept {
  // Reopening first closes the descriptor held from an earlier open, so one object pins at most
  // one file; on any refusal fd_ stays -1 and path() is empty.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  const std::uint32_t rc = OpenInputFile(path, &fd_, why);
  if (rc != 0) return rc;
  try {
    const std::string pinned = "/proc/self/fd/" + std::to_string(fd_);
    struct stat byName {}, held {};
    // The name must lead to the descriptor's own file; else (no /proc) the name given serves.
    const bool usable = ::stat(pinned.c_str(), &byName) == 0 && ::fstat(fd_, &held) == 0 &&
                        byName.st_dev == held.st_dev && byName.st_ino == held.st_ino;
    // For descriptor 5 the pinned name is /proc/self/fd/5, and it is used only when it resolves to
    // the same device and inode as the held descriptor.
    path_ = usable ? pinned : std::string(path);
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    return Refuse(ECF_NO_MEMORY, "out of memory", why);
  }
  return 0;
}

}  // namespace tarn::tools
