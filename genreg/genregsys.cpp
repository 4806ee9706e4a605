// The engine's calls into the services library (see genregsys.h).
#include "genreg/genregsys.h"

#include <cerrno>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/memory.h"
#include "osse/sys/fileops.h"
#include "osse/sys/paths.h"

namespace genregsys {

// Both hooks start null. This file only defines them.
CommitHook g_commitHook = nullptr;
FaultHook g_faultHook = nullptr;

namespace {

// 0 stays 0, a missing file becomes ENOENT, no memory becomes ENOMEM and any other code becomes
// EIO. A nonzero library code therefore never turns into success.
int fromCode(std::uint32_t code) {
  if (code == 0) return 0;
  if (code == ECF_FILE_DOESNT_EXIST) return ENOENT;
  if (code == ECF_NO_MEMORY) return ENOMEM;
  return EIO;
}

}  // namespace

int fileOpen(File& file, const char* path, std::uint32_t flags, std::uint32_t permissions) {
  OSSFileOpenParam p = {};
  p.version = OSS_VERSION_STAMP;
  p.fileName = path;
  // OPEN_TRUNCATE wins, so the file is created or emptied whatever OPEN_CREATE says. Without
  // either flag the file must already exist.
  if (flags & OPEN_TRUNCATE) {
    p.openMode = OSS_FILE_CREATE_ALWAYS;
  } else {
    p.openMode = (flags & OPEN_CREATE) ? OSS_FILE_OPEN_ALWAYS : OSS_FILE_OPEN_EXISTING;
  }
  // Lock rules of the file layer: an exclusive lock needs write access, a shared one read access.
  if ((flags & OPEN_READ) && (flags & OPEN_WRITE)) {
    p.accessMode = OSS_FILE_ACCESS_READWRITE;
  } else if (flags & OPEN_WRITE) {
    p.accessMode = OSS_FILE_ACCESS_WRITE;
  } else {
    // With neither OPEN_READ nor OPEN_WRITE set, the file is still opened for reading.
    p.accessMode = OSS_FILE_ACCESS_READ;
  }
  p.permissions = permissions;
  std::uint32_t rc = file.handle.open(&p);
  if (rc != 0) return fromCode(rc);
  // open is set only after a successful open, so fileClose on a File whose open failed does
  // nothing.
  file.open = true;
  if (flags & OPEN_APPEND) {
    OSSFileSeekParam s = {OSS_VERSION_STAMP, 0, OSS_FILE_SEEK_END, 0};
    rc = file.handle.seek(&s, nullptr);
    // A failed seek to the end closes the file again, so the caller is never left holding it open.
    if (rc != 0) {
      fileClose(file);
      return fromCode(rc);
    }
  }
  return 0;
}

int fileClose(File& file) {
  if (!file.open) return 0;
  std::uint32_t rc = file.handle.close();
  file.open = false;  // a failed close leaves nothing this object could use again
  if (rc != 0) file.handle = OSSHFile();
  return fromCode(rc);
}

std::uint32_t fileLock(File& file, bool exclusive, bool wait, std::uint64_t byte) {
  OSSFileLockParam p = {OSS_VERSION_STAMP, exclusive ? OSS_FILE_LOCK_EXCLUSIVE : OSS_FILE_LOCK_SHARED,
                        wait ? OSS_FILE_LOCK_QUEUE : OSS_FILE_LOCK_NOWAIT};
  // Unlike the other file calls, this returns the library's own code, not an errno value.
  return file.handle.lockByte(byte, &p);
}

int fileUnlock(File& file, std::uint64_t byte) { return fromCode(file.handle.unlockByte(byte)); }

int fileReadAt(File& file, std::uint64_t offset, void* data, std::uint32_t length, std::uint32_t* got) {
  *got = 0;
  OSSFileSeekParam s = {OSS_VERSION_STAMP, static_cast<std::int64_t>(offset), OSS_FILE_SEEK_BEGIN, 0};
  std::uint32_t rc = file.handle.seek(&s, nullptr);
  // Seeking past the end counts as an empty read: the result is 0 with *got 0.
  if (rc == ECF_FILE_SEEK_BEYOND_EOF) return 0;  // nothing there
  if (rc != 0) return fromCode(rc);
  OSSFileReadParam r = {OSS_VERSION_STAMP, length, 0};
  rc = file.handle.read(&r, data, got);
  if (rc == ECF_FILE_EOF) return 0;  // fewer bytes: the caller sees *got
  return fromCode(rc);
}

int fileWriteAt(File& file, std::uint64_t offset, const void* data, std::size_t length) {
  OSSFileSeekParam s = {OSS_VERSION_STAMP, static_cast<std::int64_t>(offset), OSS_FILE_SEEK_BEGIN, 0};
  std::uint32_t rc = file.handle.seek(&s, nullptr);
  if (rc != 0) return fromCode(rc) ? fromCode(rc) : EIO;
  return fileWriteAll(file, data, length);
}

int fileWriteAll(File& file, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // Pieces of at most 2^30 bytes keep each length within the 32-bit field, so a 3 GiB buffer
    // takes three calls.
    std::size_t chunk = length > 0x40000000 ? 0x40000000 : length;
    OSSFileWriteParam w = {OSS_VERSION_STAMP, p, static_cast<std::uint32_t>(chunk), 0};
    std::uint32_t written = 0;
    std::uint32_t rc = file.handle.write(&w, &written);
    if (rc != 0) return fromCode(rc) ? fromCode(rc) : EIO;
    p += chunk;
    length -= chunk;
  }
  return 0;
}

int fileSync(File& file) { return fromCode(file.handle.sync()); }

int fileSize(File& file, std::uint64_t& size) { return fromCode(file.handle.getSize(&size)); }

bool pathExists(const char* path) { return ossPathExists(path); }

bool isDirectory(const char* path) { return ossIsDirectory(path); }

int directoryCreate(const char* path, bool parents, std::uint32_t permissions) {
  OSSDirectoryCreateParam p = {OSS_VERSION_STAMP, path, permissions,
                               parents ? OSS_DIR_CREATE_PARENTS : OSS_DIR_CREATE_SINGLE};
  std::uint32_t rc = ossDirectoryCreate(&p);
  // A directory that already exists counts as created, including one another process made in
  // between.
  if (rc != 0 && ossIsDirectory(path)) return 0;  // made meanwhile by another process
  return fromCode(rc);
}

int fileDelete(const char* path) { return fromCode(ossFileDelete(path)); }

int fileGetPermissions(const char* path, std::uint32_t& permissions) {
  OSSFileGetInfoParam p;
  p.version = OSS_VERSION_STAMP;
  p.path = path;
  OSSFileInfo info;
  std::uint32_t rc = ossFileGetInfoV9(&p, &info);
  if (rc != 0) return fromCode(rc);
  permissions = info.permissions;
  return 0;
}

int fileSetPermissions(const char* path, std::uint32_t permissions) {
  // A permission value of 0 is replaced by 0600, read and write for the owner.
  return fromCode(ossFileSetPermissions(path, permissions ? permissions : 0600));
}

std::uint32_t fileLinkCount(File& file) {
  std::uint32_t count = 0;
  // 0 also stands for a failed query.
  return ossFileLinkCount(file.handle.getFileHandle(), &count) == 0 ? count : 0;
}

std::uint32_t resolveLinks(const char* path, char* out, std::uint32_t outSize) {
  return ossFileResolveLinks(path, out, outSize);
}

bool fileIsAtPath(File& file, const char* path) {
  bool isAtPath = false;
  // False both when the query fails and when the file is not at path.
  return ossFileIsAtPath(file.handle.getFileHandle(), path, &isAtPath) == 0 && isAtPath;
}

int fileRename(const char* from, const char* to) { return fromCode(ossFileRenameReplace(from, to)); }

int fileLink(const char* existing, const char* link) { return fromCode(ossFileLink(existing, link)); }

int syncDirectoryOf(const char* path) {
  char dir[OSS_PATH_BUFFER_SIZE];
  // EINVAL when no directory name can be derived from path.
  if (ossDirectoryName(path, dir, sizeof dir) != 0) return EINVAL;
  return fromCode(ossDirectorySync(dir));
}

void* memAlloc(std::size_t size, const char* file, int line) {
  void* p = nullptr;
  // A zero-byte request is passed on as one byte, and a size beyond 32 bits gives null, as does a
  // failed allocation.
  if (size == 0) size = 1;
  if (size > 0xFFFFFFFFu) return nullptr;
  if (_ossMemAlloc(&p, nullptr, static_cast<std::uint32_t>(size), OSSMEM_ALLOC_ZERO, file,
                   static_cast<std::uint32_t>(line)) != 0) {
    return nullptr;
  }
  return p;
}

void memFree(void* p, const char* file, int line) {
  // Null is ignored.
  if (p != nullptr) _ossMemFree(&p, nullptr, 0, file, static_cast<std::uint32_t>(line));
}

void logFailure(std::uint32_t functionId, std::uint32_t code, std::uint32_t probe, std::uint32_t level,
                const char* text) {
  // With text, the string goes to the log as one argument with its length. Without it, the entry
  // carries no arguments.
  if (text != nullptr) {
    ossLog(nullptr, functionId, code, probe, level, 1, text, static_cast<std::uint32_t>(std::strlen(text)),
           OSS_LOG_TYPE_STRING);
  } else {
    ossLog(nullptr, functionId, code, probe, level, 0);
  }
}

}  // namespace genregsys
