// The registry file engine: names, features, the lock file, opening and committing a registry
// file for one action, and scans. The protocol is described in genregfile.h.
#include "genreg/genregfile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/sys/paths.h"

namespace {

using genregsys::fail;
using genregsys::TraceScope;

// The bytes of the lock file (see the header). Byte 0 is the lock; the others order the waiters.
constexpr u64 kLockByte = 0;
constexpr u64 kPresentByte = 1;     // shared by everyone who has the lock file open for the lock
constexpr u64 kDrawByte = 2;        // exclusive while a ticket is drawn
constexpr u64 kTicketOffset = 0;    // the next ticket: u64, little-endian, the file's data (a fresh file: 0)
constexpr u64 kBatonBase = 4096;    // the baton of ticket t: byte kBatonBase + t % kBatons
constexpr u64 kBatons = 4096;

u64 batonOf(u64 ticket) { return kBatonBase + ticket % kBatons; }

// Copies with a bound; false when the text does not fit (the target is then empty).
bool formatName(char* target, const char* format, const char* a, const char* b = nullptr) {
  int n = b ? std::snprintf(target, GENREG_PATH_SIZE, format, a, b) : std::snprintf(target, GENREG_PATH_SIZE, format, a);
  if (n < 0 || n >= static_cast<int>(GENREG_PATH_SIZE)) {
    target[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GenRegBase

GenRegBase::GenRegBase()
    : MatchRecord(nullptr),
      ValidateRecord(nullptr),
      PrintRecord(nullptr),
      Log(nullptr),
      Notify(nullptr),
      state(GENREG_STATE_CONSTRUCTED),
      features(0),
      format(0),
      GetRecordSize(nullptr),
      GetMaxRecordSize(nullptr) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegBase_GenRegBase, &rc);
}

bool GenRegBase::isFeatureSet(u32 feature) const { return (features & feature) != 0; }

u32 GenRegBase::setFeature(u32 feature) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegBase_setFeature, &rc);
  if (feature == 0 || feature > 256) return rc = fail(ECF_FN_GenRegBase_setFeature, ECF_GENREG_INVALID_FEATURE, 10);
  features |= feature;
  return rc;
}

u32 GenRegBase::unsetFeature(u32 feature) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegBase_unsetFeature, &rc);
  if (feature == 0 || feature > 256) return rc = fail(ECF_FN_GenRegBase_unsetFeature, ECF_GENREG_INVALID_FEATURE, 10);
  if ((features & feature) == 0) return rc = fail(ECF_FN_GenRegBase_unsetFeature, ECF_GENREG_FEATURE_NOT_SET, 20);
  features &= ~feature;
  return rc;
}

// ---------------------------------------------------------------------------------------------
// GenRegFile: construction and names

GenRegFile::GenRegFile() : headerless(1), PackRecord(nullptr), UnpackRecord(nullptr) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegFile_GenRegFile, &rc);
  path[0] = backupPath[0] = tmpPath[0] = corruptTmpPath[0] = lockPath[0] = '\0';
}

GenRegFile::~GenRegFile() {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegFile_dtor, &rc);
  // Nothing is deleted or committed: an object dropped in the middle of an update leaves the
  // registry as it was and its temporary file for the next update to set aside.
  if (state & GENREG_STATE_LOCKED) {
    if (genregsys::fileClose(lockFile) != 0) fail(ECF_FN_GenRegFile_dtor, ECF_GENREG_UNABLE_TO_CLOSE_LOCK_FILE, 10);
  }
  if (dataFile.file.isOpen() && closeStream(dataFile) != 0) {
    fail(ECF_FN_GenRegFile_dtor, ECF_GENREG_FAILED_TO_CLOSE_ORIGFILE, 20);
  }
  closeStream(dataFile);  // frees the window of a stream whose file was already closed
  freeOutStream(tmpFile);
  if (tmpFile.file.isOpen() && genregsys::fileClose(tmpFile.file) != 0) {
    fail(ECF_FN_GenRegFile_dtor, ECF_GENREG_FAILED_TO_CLOSE_TMPFILE, 30);
  }
  closeStream(tmpRead_);
  state = GENREG_STATE_CONSTRUCTED;
}

u32 GenRegFile::SetPaths(const char* registryPath) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegFile_SetPaths, &rc);
  state &= ~GENREG_STATE_PATHS_SET;
  path[0] = backupPath[0] = tmpPath[0] = corruptTmpPath[0] = lockPath[0] = '\0';
  if (registryPath == nullptr || registryPath[0] == '\0') {
    return rc = fail(ECF_FN_GenRegFile_SetPaths, ECF_GENREG_NULL_ARGUMENT, 10);
  }
  // A registry reached through a symbolic link is named by what the link leads to: every process
  // then shares one file and one lock file whichever name it was given, and a commit renames the
  // new version over the file, never over the link (which would leave the link's target behind
  // as a second, stale registry).
  char resolved[OSS_PATH_BUFFER_SIZE];
  u32 r = genregsys::resolveLinks(registryPath, resolved, sizeof resolved);
  if (r == ECF_FILE_NAME_TOO_LONG) return rc = fail(ECF_FN_GenRegFile_SetPaths, ECF_GENREG_ARGUMENT_TOO_LARGE, 15, registryPath);
  if (r != 0) return rc = fail(ECF_FN_GenRegFile_SetPaths, ECF_GENREG_FAILED_TO_DETERMINE_BASENAME, 16, registryPath);
  registryPath = resolved;
  // Directory part and base name, '/' being the one separator.
  const char* slash = std::strrchr(registryPath, '/');
  const char* base = slash ? slash + 1 : registryPath;
  if (base[0] == '\0') return rc = fail(ECF_FN_GenRegFile_SetPaths, ECF_GENREG_FAILED_TO_DETERMINE_BASENAME, 20);
  char dir[GENREG_PATH_SIZE];
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else if (slash == registryPath) {
    std::strcpy(dir, "");  // the root: "/.B.lock"
  } else {
    std::size_t n = static_cast<std::size_t>(slash - registryPath);
    if (n >= GENREG_PATH_SIZE) return rc = fail(ECF_FN_GenRegFile_SetPaths, ECF_GENREG_ARGUMENT_TOO_LARGE, 30);
    std::memcpy(dir, registryPath, n);
    dir[n] = '\0';
  }
  bool ok = formatName(path, "%s", registryPath) && formatName(tmpPath, "%s.tmp", registryPath) &&
            formatName(corruptTmpPath, "%s.cor", registryPath);
  if (ok) {
    if (std::strcmp(dir, ".") == 0) {
      ok = formatName(lockPath, ".%s.lock", base) && formatName(backupPath, ".%s.bkp", base);
    } else {
      ok = formatName(lockPath, "%s/.%s.lock", dir, base) && formatName(backupPath, "%s/.%s.bkp", dir, base);
    }
  }
  if (!ok) {
    path[0] = backupPath[0] = tmpPath[0] = corruptTmpPath[0] = lockPath[0] = '\0';
    return rc = fail(ECF_FN_GenRegFile_SetPaths, ECF_GENREG_ARGUMENT_TOO_LARGE, 40, registryPath);
  }
  state |= GENREG_STATE_PATHS_SET;
  return rc;
}

namespace {
u32 littleEndian32(const unsigned char* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
}  // namespace

void GenRegChecksum::add(const unsigned char* data, u64 count) {
  u64 i = 0;
  // Complete the word a previous piece left open, then whole words, then keep the rest open.
  while (i < count && (length & 3) != 0) {
    pending[length++ & 3] = data[i++];
    if ((length & 3) == 0) sum ^= littleEndian32(pending);
  }
  for (; count - i >= 4; i += 4, length += 4) sum ^= littleEndian32(data + i);
  while (i < count) pending[length++ & 3] = data[i++];
}

std::int32_t GenRegChecksum::value() const {
  u32 v = sum;
  for (u32 i = 0; i < (length & 3); ++i) v ^= pending[i];
  return static_cast<std::int32_t>(v);
}

std::int32_t GenRegFile::Checksum(const unsigned char* data, u64 length) {
  GenRegChecksum c;
  c.add(data, length);
  return c.value();
}

// ---------------------------------------------------------------------------------------------
// The lock file

u32 GenRegFile::Lock(u32 options) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_Lock;
  TraceScope trace(fn, &rc);
  bool exclusive;
  if (options & GENREG_LOCK_EXCLUSIVE) {
    exclusive = true;
  } else if (options & GENREG_LOCK_SHARED) {
    exclusive = false;
  } else {
    return rc = fail(fn, ECF_GENREG_BAD_ARGUMENT, 10);
  }
  bool wait;
  if (options & GENREG_LOCK_NOWAIT) {
    wait = false;
  } else if (options & GENREG_LOCK_WAIT) {
    wait = true;
  } else {
    return rc = fail(fn, ECF_GENREG_BAD_ARGUMENT, 20);
  }
  if (!(state & GENREG_STATE_PATHS_SET)) return rc = fail(fn, ECF_GENREG_ERROR_PATH_NOT_SET, 30);
  if (state & GENREG_STATE_LOCKED) return rc = fail(fn, ECF_GENREG_ALREADY_LOCKED, 40);

  if (options & GENREG_LOCK_CREATE_DIR) {
    char dir[GENREG_PATH_SIZE];
    const char* slash = std::strrchr(path, '/');
    if (slash != nullptr && slash != path) {
      std::size_t n = static_cast<std::size_t>(slash - path);
      std::memcpy(dir, path, n);
      dir[n] = '\0';
      if (!genregsys::isDirectory(dir) && genregsys::directoryCreate(dir, true, 0700) != 0) {
        return rc = fail(fn, ECF_GENREG_ERROR_WHEN_CREATING_DIR_FOR_REGISTRY, 50, dir);
      }
    }
  }

  for (;;) {
    // Read and write access whatever the lock: the shared announcement needs the one, an
    // exclusive lock the other.
    if (genregsys::fileOpen(lockFile, lockPath, genregsys::OPEN_CREATE | genregsys::OPEN_READ | genregsys::OPEN_WRITE,
                            0600) != 0) {
      return rc = fail(fn, ECF_GENREG_UNABLE_TO_OPEN_LOCK_FILE, 60, lockPath);
    }
    // Present before waiting: UnLock leaves the lock file in place while anyone else is present,
    // so the waiters stay on the one file and are served in turn.
    baton_ = 0;
    u32 code = genregsys::fileLock(lockFile, false, true, kPresentByte);
    // A holder that found nobody present removes the file while it holds the present byte
    // exclusively, so a file still named now stays named until we are served: whoever waits
    // in its queue waits only once.
    if (code == 0 && !genregsys::fileIsAtPath(lockFile, lockPath)) {
      genregsys::fileClose(lockFile);
      continue;
    }
    if (code == 0 && exclusive && wait) code = waitForTurn();
    if (code == 0) code = genregsys::injectedFault(genregsys::FAULT_LOCK);
    if (code == 0) code = genregsys::fileLock(lockFile, exclusive, wait, kLockByte);
    if (code != 0) {
      genregsys::fileClose(lockFile);
      if (code == ECF_FILE_LOCK) return rc = fail(fn, ECF_GENREG_IS_LOCKED_BY_SOMEONE_ELSE, 70, lockPath);
      return rc = fail(fn, code, 80, lockPath);  // any other failure is passed on as it is
    }
    // The holder before us unlinks the lock file before it lets go; if the file we now hold is
    // no longer the one at the lock path, someone else may hold that one: start again.
    if (genregsys::fileIsAtPath(lockFile, lockPath)) break;
    genregsys::fileClose(lockFile);
  }
  lockExclusive_ = exclusive;
  state |= GENREG_STATE_LOCKED;

  if (exclusive) settleBackup();
  return rc;
}

// Waiting in turn. The kernel queues the waiters of a byte, but a process that lets the lock go
// and asks for it again at once gets it back before the woken waiter has run, and can do so
// for ever. So a waiter draws a ticket (the counter in the lock file, under the draw byte), takes
// the baton of the ticket after its own and waits for its own ticket's baton, which the holder of
// the ticket before lets go when it closes the lock file. Whoever asks again draws a new ticket
// and waits behind everyone who asked before. The baton only orders: the lock itself is byte 0,
// so a holder of a ticket that dies, or a baton that cannot be taken (more than kBatons waiters
// at once), costs the order and never the exclusion.
u32 GenRegFile::waitForTurn() {
  u32 code = genregsys::fileLock(lockFile, true, true, kDrawByte);
  if (code != 0) return code;
  unsigned char bytes[8] = {};
  u32 got = 0;
  u64 ticket = 0;
  if (genregsys::fileReadAt(lockFile, kTicketOffset, bytes, sizeof bytes, &got) == 0 && got == sizeof bytes) {
    for (int i = 7; i >= 0; --i) ticket = ticket << 8 | bytes[i];
  }
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((ticket + 1) >> (8 * i));
  const bool drawn = genregsys::fileWriteAt(lockFile, kTicketOffset, bytes, sizeof bytes) == 0;
  if (drawn && genregsys::fileLock(lockFile, true, false, batonOf(ticket + 1)) == 0) baton_ = batonOf(ticket + 1);
  genregsys::fileUnlock(lockFile, kDrawByte);
  if (!drawn) return 0;  // no ticket: the lock's own queue decides
  code = genregsys::fileLock(lockFile, true, true, batonOf(ticket));
  if (code == 0) genregsys::fileUnlock(lockFile, batonOf(ticket));
  return code;
}

// This engine's commit never leaves the registry without its name (see the header), so a backup
// name found under the lock is left over from a commit that was cut off:
// - beside the registry: the commit was cut after its rename (or before, when the backup is a
//   second name of the registry itself); the registry is the newest state, the backup goes;
// - without the registry, with the temporary file beside it: a commit that moved the registry
//   aside before renaming the temporary file (the way the Windows build committed) was cut
//   between its two renames, and the backup is the last committed state: it is put back, and the
//   unfinished temporary file becomes the .cor file at the next update;
// - without the registry and without a temporary file: the registry was removed after a commit
//   was cut, and the backup is older than that removal: restoring it would bring back records
//   that are gone, so the backup goes too.
u32 GenRegFile::settleBackup() {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_Lock;
  if (!genregsys::pathExists(backupPath)) return rc;
  if (!genregsys::pathExists(path) && genregsys::pathExists(tmpPath)) {
    if (genregsys::fileRename(backupPath, path) != 0) {
      return rc = fail(fn, ECF_GENREG_FAILED_TO_MOVE_TMP_TO_ORIG, 90, backupPath);
    }
    genregsys::syncDirectoryOf(path);
    return rc;
  }
  int err = genregsys::fileDelete(backupPath);
  if (err != 0 && err != ENOENT) rc = fail(fn, ECF_GENREG_FAILED_TO_DELETE_BACKUP_FILE, 95, backupPath);
  return rc;
}

u32 GenRegFile::UnLock() {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_UnLock;
  TraceScope trace(fn, &rc);
  if (!(state & GENREG_STATE_LOCKED)) return rc = fail(fn, ECF_GENREG_UNABLE_TO_UNLOCK_LOCK_FILE, 10);
  // The lock file stays while anyone else is present on it: they wait in its queue (on Windows
  // the delete fails then, the file being open elsewhere). The last one out removes it, while
  // still holding the lock (see the header): whoever opened it meanwhile and gets its lock finds
  // it nameless and goes for the one at the path. Only an exclusive holder may remove it; shared
  // holders would pull it from under each other.
  int deleteError = 0;
  if (lockExclusive_) {
    if (genregsys::fileLock(lockFile, true, false, kPresentByte) != 0) {
      genregsys::logFailure(fn, ECF_GENREG_OTHER_PROCESS_BLOCKED_ON_LOCK_FILE, 15, 5);
    } else if (genregsys::fileIsAtPath(lockFile, lockPath)) {
      deleteError = genregsys::fileDelete(lockPath);
      if (deleteError == ENOENT) deleteError = 0;
    }
  }
  if (genregsys::fileUnlock(lockFile) != 0) return rc = fail(fn, ECF_GENREG_UNABLE_TO_UNLOCK_LOCK_FILE, 20);
  state &= ~GENREG_STATE_LOCKED;
  // The close lets go of the baton too: the next ticket's turn (see waitForTurn).
  baton_ = 0;
  if (genregsys::fileClose(lockFile) != 0) return rc = fail(fn, ECF_GENREG_UNABLE_TO_CLOSE_LOCK_FILE, 30);
  if (deleteError != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_DELETE_LOCK_FILE, 40, lockPath);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing a registry file for one action

// ---------------------------------------------------------------------------------------------
// Streams: the files of an action, read and written in pieces

u32 GenRegFile::streamRead(GenRegStream& stream, void* out, u32 length) {
  auto* target = static_cast<unsigned char*>(out);
  if (length > stream.size || stream.position > stream.size - length) return ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE;
  while (length > 0) {
    // From the window when it holds the position.
    if (stream.position >= stream.windowStart && stream.position < stream.windowStart + stream.windowLength) {
      const u64 offset = stream.position - stream.windowStart;
      u32 n = static_cast<u32>(stream.windowLength - offset);
      if (n > length) n = length;
      std::memcpy(target, stream.window + offset, n);
      target += n;
      length -= n;
      stream.position += n;
      continue;
    }
    u32 got = 0;
    if (length >= stream.windowCapacity) {
      // Larger than the window: straight into the caller's buffer.
      if (genregsys::fileReadAt(stream.file, stream.position, target, length, &got) != 0 || got != length) {
        return ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE;
      }
      stream.position += length;
      return 0;
    }
    u64 left = stream.size - stream.position;
    u32 fill = left < stream.windowCapacity ? static_cast<u32>(left) : stream.windowCapacity;
    stream.windowLength = 0;
    if (genregsys::fileReadAt(stream.file, stream.position, stream.window, fill, &got) != 0 || got == 0) {
      return ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE;
    }
    stream.windowStart = stream.position;
    stream.windowLength = got;
  }
  return 0;
}

bool GenRegFile::startOutStream(GenRegOutStream& stream, genregsys::File* target, bool withHeader) {
  stream.target = target;
  stream.buffer = static_cast<unsigned char*>(GENREG_ALLOC(GENREG_STREAM_WINDOW));
  stream.capacity = stream.buffer != nullptr ? GENREG_STREAM_WINDOW : 0;
  stream.used = 0;
  stream.length = 0;
  stream.checksum = GenRegChecksum();
  stream.withHeader = withHeader;
  stream.error = 0;
  return stream.buffer != nullptr;
}

int GenRegFile::flushOutStream(GenRegOutStream& stream) {
  if (stream.error == 0 && stream.used > 0) stream.error = genregsys::fileWriteAll(*stream.target, stream.buffer, stream.used);
  stream.used = 0;
  return stream.error;
}

void GenRegFile::freeOutStream(GenRegOutStream& stream) {
  GENREG_FREE(stream.buffer);
  stream.buffer = nullptr;
  stream.capacity = stream.used = 0;
}

u32 GenRegFile::streamWrite(GenRegOutStream& stream, const void* data, u32 length) {
  if (stream.error == 0 && stream.length == 0 && length > 0 && stream.withHeader) {
    // Room for the checksum header, written when the data is complete.
    const unsigned char zeros[GENREG_CHECKSUM_HEADER_SIZE] = {};
    stream.error = genregsys::fileWriteAll(*stream.target, zeros, sizeof zeros);
  }
  if (stream.error != 0) return ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE;
  const auto* bytes = static_cast<const unsigned char*>(data);
  stream.checksum.add(bytes, length);
  stream.length += length;
  if (length > stream.capacity - stream.used) {
    if (flushOutStream(stream) != 0) return ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE;
    if (length > stream.capacity) {
      stream.error = genregsys::fileWriteAll(*stream.target, bytes, length);
      return stream.error == 0 ? 0 : ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE;
    }
  }
  std::memcpy(stream.buffer + stream.used, bytes, length);
  stream.used += length;
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing a registry file for one action

u32 GenRegFile::checkHeader(GenRegStream& stream, u32 fn) {
  stream.start = 0;
  stream.position = 0;
  if (format != GENREG_FORMAT_BINARY || !isFeatureSet(GENREG_FEATURE_CHECKSUM) || stream.size == 0) return 0;
  // A checksummed file that is not empty starts with its header; records follow it. The data is
  // summed in pieces, whatever its size.
  char header[GENREG_CHECKSUM_HEADER_SIZE];
  if (stream.size < GENREG_CHECKSUM_HEADER_SIZE || streamRead(stream, header, sizeof header) != 0) {
    return fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 200);
  }
  GenRegChecksum sum;
  while (stream.position < stream.size) {
    u64 left = stream.size - stream.position;
    u32 n = left < stream.windowCapacity ? static_cast<u32>(left) : stream.windowCapacity;
    unsigned char* piece = stream.window;
    // Read into the window itself: the next piece starts where this one ends.
    u32 got = 0;
    if (genregsys::fileReadAt(stream.file, stream.position, piece, n, &got) != 0 || got != n) {
      stream.windowLength = 0;
      return fail(fn, ECF_GENREG_FILECOPY_FAILED, 205, path);
    }
    stream.windowStart = stream.position;
    stream.windowLength = n;
    sum.add(piece, n);
    stream.position += n;
  }
  char expected[GENREG_CHECKSUM_HEADER_SIZE];
  std::memset(expected, 0, sizeof expected);
  std::snprintf(expected, sizeof expected, "%d", sum.value());
  if (std::memcmp(expected, header, GENREG_CHECKSUM_HEADER_SIZE) != 0) {
    return fail(fn, ECF_GENREG_CHECKSUM_MISMATCH, 210, path);
  }
  stream.start = stream.position = GENREG_CHECKSUM_HEADER_SIZE;
  return 0;
}

u32 GenRegFile::openDataStream(GenRegStream& stream, const char* name, u32 fn, bool exclusive, bool create,
                               bool write) {
  u32 flags = genregsys::OPEN_READ;
  if (create) flags |= genregsys::OPEN_CREATE;
  if (write) flags |= genregsys::OPEN_WRITE | genregsys::OPEN_APPEND;
  int err = genregsys::fileOpen(stream.file, name, flags, 0600);
  if (err == ENOENT) return fail(fn, ECF_GENREG_REGISTRY_DOESNT_EXIST, 100, name);
  if (err != 0) return fail(fn, ECF_GENREG_OPEN_INPUT_FILE_FAILED, 110, name);
  if (genregsys::fileLock(stream.file, exclusive, true) != 0) {
    genregsys::fileClose(stream.file);
    return fail(fn, ECF_GENREG_FAILED_TO_LOCK_ORIG_REGISTRY_FILE, 120, name);
  }
  // The size is taken under the lock: no writer changes the file while it is held.
  if (genregsys::fileSize(stream.file, stream.size) != 0) {
    genregsys::fileClose(stream.file);
    return fail(fn, ECF_GENREG_OPEN_INPUT_FILE_FAILED, 130, name);
  }
  stream.windowCapacity = stream.size < GENREG_STREAM_WINDOW ? static_cast<u32>(stream.size) : GENREG_STREAM_WINDOW;
  if (stream.windowCapacity < GENREG_CHECKSUM_HEADER_SIZE) stream.windowCapacity = GENREG_CHECKSUM_HEADER_SIZE;
  stream.window = static_cast<unsigned char*>(GENREG_ALLOC(stream.windowCapacity));
  stream.windowLength = 0;
  stream.windowStart = 0;
  if (stream.window == nullptr) {
    genregsys::fileClose(stream.file);
    stream.windowCapacity = 0;
    return fail(fn, ECF_GENREG_TMP_BLOCKBUF_MALLOC_FAILURE, 140, name);
  }
  stream.open = true;
  u32 rc = checkHeader(stream, fn);
  if (rc != 0) closeStream(stream);
  return rc;
}

int GenRegFile::closeStream(GenRegStream& stream) {
  int err = genregsys::fileClose(stream.file);  // closing releases the lock on it
  GENREG_FREE(stream.window);
  stream.window = nullptr;
  stream.windowCapacity = stream.windowLength = 0;
  stream.windowStart = stream.size = stream.position = stream.start = 0;
  stream.open = false;
  return err;
}

u32 GenRegFile::OpenRegForSearch() {
  u32 r = OpenReg(GENREG_ACTION_READ);
  if (r == ECF_GENREG_REGISTRY_DOESNT_EXIST && genregsys::pathExists(backupPath)) {
    // Only a commit cut off by something else leaves the registry under its backup name;
    // taking the lock puts it back.
    if (Lock(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT) == 0) UnLock();
    r = OpenReg(GENREG_ACTION_READ);
  }
  return r;
}

u32 GenRegFile::OpenReg(u32 action) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_OpenReg;
  TraceScope trace(fn, &rc);
  if (state & GENREG_STATE_SCAN_OPEN) return rc = fail(fn, ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE, 10);
  if (!(state & GENREG_STATE_PATHS_SET)) return rc = fail(fn, ECF_GENREG_ERROR_PATH_NOT_SET, 15);
  bool exclusive = false, create = false, write = false;
  appendInPlace_ = false;
  if (action == GENREG_ACTION_ADD) {
    // Appending in place is the one change made to the registry file itself; a checksummed file
    // would lose its header's agreement, so it takes the copy pass instead.
    bool appendable = isFeatureSet(GENREG_FEATURE_DUPLICATES) && !isFeatureSet(GENREG_FEATURE_VERIFY) &&
                      !(format == GENREG_FORMAT_BINARY && isFeatureSet(GENREG_FEATURE_CHECKSUM));
    bool exists = genregsys::pathExists(path);
    if (!exists || appendable) {
      exclusive = true;
      create = true;
      write = true;
      appendInPlace_ = appendable;
    }
    const char* slash = std::strrchr(path, '/');
    if (slash != nullptr && slash != path) {
      char dir[GENREG_PATH_SIZE];
      std::size_t n = static_cast<std::size_t>(slash - path);
      std::memcpy(dir, path, n);
      dir[n] = '\0';
      if (!genregsys::isDirectory(dir) && genregsys::directoryCreate(dir, false, 0700) != 0) {
        return rc = fail(fn, ECF_GENREG_ERROR_WHEN_CREATING_DIR_FOR_REGISTRY, 20, dir);
      }
    }
  }
  rc = openDataStream(dataFile, path, fn, exclusive, create, write);
  if (rc != 0) return rc;
  if (create) genregsys::syncDirectoryOf(path);  // a registry created here survives a power failure

  if (action == GENREG_ACTION_READ || appendInPlace_) return rc;

  if (action == GENREG_ACTION_VERIFIED) {
    if (openDataStream(tmpRead_, tmpPath, fn, false, false, false) != 0) {
      closeStream(dataFile);
      return rc = fail(fn, ECF_GENREG_OPEN_OUTPUT_FILE_FAILED, 30, tmpPath);
    }
    return rc;
  }

  // The commit renames the new version over the registry's name. A file with a second name (a
  // hard link elsewhere) would part from it: that name would keep the old version for ever. Such
  // a registry is refused for updates (an append in place keeps the names together and goes on).
  if (genregsys::fileLinkCount(dataFile.file) > 1) {
    closeStream(dataFile);
    return rc = fail(fn, ECF_NOT_SUPPORTED, 35, path);
  }

  // A temporary file left by an interrupted update is kept as the one .cor file.
  int err = genregsys::fileDelete(corruptTmpPath);
  if (err != 0 && err != ENOENT) {
    closeStream(dataFile);
    return rc = fail(fn, ECF_GENREG_FAILED_TO_DELETE_COR, 40, corruptTmpPath);
  }
  if (genregsys::pathExists(tmpPath) && genregsys::fileRename(tmpPath, corruptTmpPath) != 0) {
    fail(fn, ECF_GENREG_FAILED_TO_RENAME_TMP_TO_COR, 50, tmpPath);  // the action goes on
  }
  u32 permissions = 0600;
  if (genregsys::fileGetPermissions(path, permissions) != 0) {
    closeStream(dataFile);
    return rc = fail(fn, ECF_GENREG_FAILURE_GETTING_ORIG_REG_PERMISSIONS, 60, path);
  }
  if (genregsys::fileOpen(tmpFile.file, tmpPath,
                          genregsys::OPEN_WRITE | genregsys::OPEN_CREATE | genregsys::OPEN_TRUNCATE, 0600) != 0) {
    closeStream(dataFile);
    return rc = fail(fn, ECF_GENREG_OPEN_OUTPUT_FILE_FAILED, 70, tmpPath);
  }
  tmpFile.open = true;
  const bool withHeader = format == GENREG_FORMAT_BINARY && isFeatureSet(GENREG_FEATURE_CHECKSUM);
  if (!startOutStream(tmpFile, &tmpFile.file, withHeader)) {
    genregsys::fileClose(tmpFile.file);
    tmpFile.open = false;
    closeStream(dataFile);
    return rc = fail(fn, ECF_GENREG_TMP_BLOCKBUF_MALLOC_FAILURE, 75, tmpPath);
  }
  if (genregsys::fileSetPermissions(tmpPath, permissions) != 0) {
    genregsys::fileClose(tmpFile.file);
    freeOutStream(tmpFile);
    tmpFile.open = false;
    closeStream(dataFile);
    return rc = fail(fn, ECF_GENREG_FAILURE_SETTING_TMP_REG_PERMISSIONS, 80, tmpPath);
  }
  return rc;
}

u32 GenRegFile::CloseReg(u32 action) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_CloseReg;
  TraceScope trace(fn, &rc);
  if (state & GENREG_STATE_SCAN_OPEN) return rc = fail(fn, ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE, 10);
  bool appended = appendInPlace_;
  appendInPlace_ = false;
  if (dataFile.open && closeStream(dataFile) != 0) {
    if (tmpFile.open) {
      genregsys::fileClose(tmpFile.file);
      freeOutStream(tmpFile);
      tmpFile.open = false;
    }
    closeStream(tmpRead_);
    return rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_ORIGFILE, 20, path);
  }
  if (tmpRead_.open) closeStream(tmpRead_);

  if (tmpFile.open) {
    bool keep = action == GENREG_ACTION_CHANGE || action == GENREG_ACTION_ADD || action == GENREG_ACTION_DELETE;
    // A discarded temporary file is still written (without forcing it to disk): it is what the
    // next update keeps as the .cor file for inspection.
    int err = flushOutStream(tmpFile);
    if (err == 0 && keep && tmpFile.withHeader && tmpFile.length > 0) {
      std::printf("Copy file into buffer done %d\n", static_cast<int>(tmpFile.length));
      char header[GENREG_CHECKSUM_HEADER_SIZE];
      std::memset(header, 0, sizeof header);
      std::snprintf(header, sizeof header, "%d", tmpFile.checksum.value());
      err = genregsys::fileWriteAt(tmpFile.file, 0, header, sizeof header);
    }
    if (err == 0 && keep) err = genregsys::fileSync(tmpFile.file);
    freeOutStream(tmpFile);
    int closeErr = genregsys::fileClose(tmpFile.file);
    tmpFile.open = false;
    if (err != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 30, tmpPath);
    if (closeErr != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_TMPFILE, 40, tmpPath);
  }

  bool doCommit;
  if (isFeatureSet(GENREG_FEATURE_VERIFY)) {
    doCommit = action == GENREG_ACTION_VERIFIED;
  } else {
    doCommit = action == GENREG_ACTION_CHANGE || action == GENREG_ACTION_DELETE ||
               (action == GENREG_ACTION_ADD && !appended);
  }
  if (!doCommit) return rc;
  rc = commit();
  if (rc == 0 && format == GENREG_FORMAT_BINARY && isFeatureSet(GENREG_FEATURE_CHECKSUM)) headerless = 0;
  return rc;
}

// Replaces the registry by the temporary file so that the registry's name is never missing:
// the old file first gets a second name, then the rename swaps the name over atomically.
u32 GenRegFile::commit() {
  const u32 fn = ECF_FN_GenRegFile_CloseReg;
  genregsys::CommitHook hook = genregsys::g_commitHook;
  if (hook) hook(GENREG_COMMIT_TMP_WRITTEN);
  int err = genregsys::fileDelete(backupPath);
  if (err != 0 && err != ENOENT) return fail(fn, ECF_GENREG_FAILED_TO_MOVE_ORIG_TO_BACKUP, 100, backupPath);
  if (genregsys::fileLink(path, backupPath) != 0) return fail(fn, ECF_GENREG_FAILED_TO_MOVE_ORIG_TO_BACKUP, 110, path);
  if (hook) hook(GENREG_COMMIT_BACKUP_LINKED);
  if (genregsys::fileRename(tmpPath, path) != 0) {
    genregsys::fileDelete(backupPath);  // the registry still has its own name: nothing to restore
    return fail(fn, ECF_GENREG_FAILED_TO_MOVE_TMP_TO_ORIG, 120, tmpPath);
  }
  if (hook) hook(GENREG_COMMIT_RENAMED);
  // From here on the new version is the registry every process reads: the action has happened,
  // and reporting a failure would make a caller's retry fail (as a duplicate, or finding nothing
  // to change). What can still fail is logged as a warning and the commit succeeds:
  // - the directory sync: the rename may not yet be on the disk, so a power failure could bring
  //   the old version back (with the backup name, which the next update then removes);
  // - the removal of the backup name: the next update removes it under the lock.
  u32 syncFault = genregsys::injectedFault(genregsys::FAULT_DIRECTORY_SYNC);
  if (syncFault != 0 || genregsys::syncDirectoryOf(path) != 0) {
    genregsys::logFailure(fn, ECF_GENREG_FAILED_TO_MOVE_TMP_TO_ORIG, 130, 4,
                          "the new registry is in place, but its directory could not be forced to the disk");
  }
  if (hook) hook(GENREG_COMMIT_BEFORE_UNLINK);
  u32 deleteFault = genregsys::injectedFault(genregsys::FAULT_DELETE_BACKUP);
  err = deleteFault != 0 ? EIO : genregsys::fileDelete(backupPath);
  if (err != 0 && err != ENOENT) {
    genregsys::logFailure(fn, ECF_GENREG_FAILED_TO_DELETE_BACKUP_FILE, 140, 4, backupPath);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Scans

u32 GenRegFile::OpenScan() {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_OpenScan;
  TraceScope trace(fn, &rc);
  if (state & GENREG_STATE_SCAN_OPEN) return rc = fail(fn, ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE, 10);
  if (!(state & GENREG_STATE_PATHS_SET)) return rc = fail(fn, ECF_GENREG_ERROR_PATH_NOT_SET, 15);
  rc = openDataStream(dataFile, path, fn, false, true, false);
  if (rc == ECF_GENREG_REGISTRY_DOESNT_EXIST) rc = ECF_GENREG_OPEN_INPUT_FILE_FAILED;
  if (rc != 0) return rc;
  state |= GENREG_STATE_SCAN_OPEN;
  state &= ~GENREG_STATE_SCAN_EOF;
  return rc;
}

u32 GenRegFile::CloseScan() {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_CloseScan;
  TraceScope trace(fn, &rc);
  if ((state & GENREG_STATE_SCAN_OPEN) && closeStream(dataFile) != 0) {
    rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_ORIGFILE, 10);
  }
  state &= ~(GENREG_STATE_SCAN_OPEN | GENREG_STATE_SCAN_EOF);
  return rc;
}

u32 GenRegFile::Rewind() {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_Rewind;
  TraceScope trace(fn, &rc);
  if (!(state & GENREG_STATE_SCAN_OPEN)) return rc = fail(fn, ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE, 10);
  dataFile.position = dataFile.start;
  state &= ~GENREG_STATE_SCAN_EOF;
  return rc;
}

u32 GenRegFile::getRegFilePosition(i64* position) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_getRegFilePosition;
  TraceScope trace(fn, &rc);
  if (!(state & GENREG_STATE_SCAN_OPEN)) return rc = fail(fn, ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE, 10);
  if (position == nullptr) return rc = fail(fn, ECF_INVALID_PARAMETER, 1111);
  *position = static_cast<i64>(dataFile.position);
  return rc;
}

u32 GenRegFile::setRegFilePosition(i64* position) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_setRegFilePosition;
  TraceScope trace(fn, &rc);
  if (!(state & GENREG_STATE_SCAN_OPEN)) return rc = fail(fn, ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE, 10);
  if (position == nullptr) return rc = fail(fn, ECF_INVALID_PARAMETER, 1111);
  if (*position < static_cast<i64>(dataFile.start) || static_cast<u64>(*position) > dataFile.size) {
    return rc = fail(fn, ECF_GENREG_FAILED_TO_SET_FILE_POSITION, 20);
  }
  dataFile.position = static_cast<u64>(*position);
  return rc;
}
