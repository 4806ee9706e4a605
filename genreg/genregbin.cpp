// Binary record files: reading and writing length-prefixed records, the five actions and the
// verification pass (see genregbin.h and, for the files and the commit, genregfile.h).
#include "genreg/genregbin.h"

#include <cstring>

#include "osse/diag/ecf.h"

namespace {

using genregsys::fail;
using genregsys::TraceScope;

// A record buffer of the action, freed on every way out.
struct RecordBuffer {
  // The owned bytes, null until allocate succeeds; ReadRecord and unpack may replace this pointer
  // through its address, and the destructor then frees whatever it holds last.
  unsigned char* p = nullptr;
  // The usable size of p: zero after a failed allocation, and larger than the last record whenever
  // a shorter record reused a grown buffer.
  u32 capacity = 0;
  ~RecordBuffer() {
    if (p) GENREG_FREE(p);
  }
  // Replaces p without releasing an earlier one, so it is called on a buffer that holds nothing;
  // assign frees first.
  bool allocate(u32 size) {
    p = static_cast<unsigned char*>(GENREG_ALLOC(size));
    capacity = p ? size : 0;
    return p != nullptr;
  }
  // A copy of `length` bytes, in a buffer grown when they do not fit.
  bool assign(const unsigned char* bytes, u32 length) {
    // The buffer only grows: a copy of 40 bytes into a buffer of 100 reuses it, and the bytes past
    // 40 keep what they held.
    if (length > capacity) {
      // After a failed allocate here p is null and capacity 0, so the destructor skips the free
      // and the caller sees false.
      GENREG_FREE(p);
      if (!allocate(length)) return false;
    }
    std::memcpy(p, bytes, length);
    return true;
  }
};

// The buffer of an append in place, freed on every way out.
struct OutStreamGuard {
  GenRegOutStream& stream;
  // Bound before Add chooses its stream, so it runs on every return of Add after that point,
  // whether or not the append in place was taken.
  ~OutStreamGuard() { GenRegFile::freeOutStream(stream); }
};

}  // namespace

// GetPackedRecordSize starts null; WriteRecord refuses a packed write until it is set.
GenRegBin::GenRegBin() : GetPackedRecordSize(nullptr) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegBin_GenRegBin, &rc);
  format = GENREG_FORMAT_BINARY;
}

GenRegBin::~GenRegBin() {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegBin_dtor, &rc);
}

// Checks only the callbacks every action needs (record validation and maximum size), plus pack and
// unpack when the packed feature is on; actions that also need MatchRecord or GetRecordSize check
// those themselves. The failures are tagged with GenRegFile's function id, not GenRegBin's.
u32 GenRegBin::CheckFuncPtrs() {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegFile_CheckFuncPtrs;
  TraceScope trace(fn, &rc);
  if (ValidateRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_VALIDATERECORD, 10);
  if (GetMaxRecordSize == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_GETMAXRECORDSIZE, 20);
  if (isFeatureSet(GENREG_FEATURE_PACKED)) {
    if (PackRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_PACKRECORD, 30);
    if (UnpackRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_UNPACKRECORD, 40);
  }
  return rc;
}

// Asks the record type for its largest record and accepts it only within GENREG_MIN_RECORD_SIZE to
// GENREG_MAX_RECORD_SIZE; every action sizes its buffers and its copies into the caller's output
// from this value, and failures carry the caller's fn.
u32 GenRegBin::maxRecordSize(u32 fn, u32* size) {
  if (GetMaxRecordSize == nullptr) return fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_GETMAXRECORDSIZE, 900);
  *size = 0;
  GetMaxRecordSize(size);
  if (*size < GENREG_MIN_RECORD_SIZE) return fail(fn, ECF_GENREG_RECORD_SIZE_TOO_SMALL, 910);
  if (*size > GENREG_MAX_RECORD_SIZE) return fail(fn, ECF_GENREG_RECORD_SIZE_TOO_LARGE, 920);
  return 0;
}

// A record is a 4-byte length in the byte order of the big-endian feature, then that many bytes;
// the reader leaves the stream just past the record on success. *buffer is owned by the caller,
// may be replaced by a larger allocation, and *length is zero on every failure.
u32 GenRegBin::ReadRecord(GenRegStream& stream, unsigned char** buffer, u32* capacity, u32* length) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBin_ReadRecord;
  TraceScope trace(fn, &rc);
  *length = 0;
  const u64 at = stream.position;
  // End of data is returned without fail, so the loops that read until ECF_GENREG_EOF log nothing
  // for it.
  if (at >= stream.size) return rc = ECF_GENREG_EOF;
  // Between one and three bytes left cannot hold a length prefix, so the tail is treated as
  // damage, not as end of file.
  if (stream.size - at < 4) return rc = fail(fn, ECF_GENREG_CORRUPTED_RECORD_SIZE, 10);
  unsigned char b[4];
  if (streamRead(stream, b, 4) != 0) return rc = fail(fn, ECF_GENREG_READ_RECORD_SIZE_FAILURE, 15);
  // With bytes 00 00 01 00 the big-endian order gives 256 and the other order 65536, so a file
  // read with the wrong feature setting fails the size checks below or splits records in the wrong
  // places.
  u32 n = isFeatureSet(GENREG_FEATURE_BIG_ENDIAN)
              ? (static_cast<u32>(b[0]) << 24 | static_cast<u32>(b[1]) << 16 | static_cast<u32>(b[2]) << 8 | b[3])
              : (static_cast<u32>(b[3]) << 24 | static_cast<u32>(b[2]) << 16 | static_cast<u32>(b[1]) << 8 | b[0]);
  // On any failure the position stays at the record, which stays damaged for every later read.
  if (static_cast<u64>(n) > stream.size - stream.position) {
    stream.position = at;
    return rc = fail(fn, ECF_GENREG_CORRUPTED_RECORD_SIZE, 20);
  }
  // No writer stores a record longer than GENREG_MAX_RECORD_SIZE: a longer length is damage, and
  // believing it would make one record take as much memory as the file is long.
  if (n > GENREG_MAX_RECORD_SIZE) {
    stream.position = at;
    return rc = fail(fn, ECF_GENREG_CORRUPTED_RECORD_SIZE, 25);
  }
  // Growth allocates the new buffer before freeing the old one, so a failed allocation leaves the
  // caller's buffer and capacity as they were.
  if (n > *capacity) {
    auto* larger = static_cast<unsigned char*>(GENREG_ALLOC(n));
    if (larger == nullptr) {
      stream.position = at;
      return rc = fail(fn, ECF_GENREG_TEMP_BUFFER_MALLOC_FAILURE, 30);
    }
    GENREG_FREE(*buffer);
    *buffer = larger;
    *capacity = n;
  }
  // The old buffer's contents are not carried over: the read below fills the first n bytes.
  if (streamRead(stream, *buffer, n) != 0) {
    stream.position = at;
    return rc = fail(fn, ECF_GENREG_READ_ACTUAL_RECORD_FAILURE, 35);
  }
  // The rest of the buffer holds no bytes of an earlier, longer record. (Unpacking rewrites the
  // whole record structure, so packed records need not pay for it.)
  if (!isFeatureSet(GENREG_FEATURE_PACKED)) std::memset(*buffer + n, 0, *capacity - n);
  *length = n;
  return rc;
}

// The mirror of ReadRecord: n = 300 (0x12C) is written as 00 00 01 2C in big-endian order and 2C
// 01 00 00 otherwise. Failures are reported under WriteRecord's function id; callerFn is not used.
u32 GenRegBin::putStored(GenRegOutStream& out, const void* bytes, u32 n, u32 callerFn) {
  (void)callerFn;
  const u32 fn = ECF_FN_GenRegBin_WriteRecord;
  // The bounds hold for every record written, the ones a copy pass carries over as they were
  // stored included: a file must never come out of an update with a record no reader accepts.
  if (n < GENREG_MIN_RECORD_SIZE) return fail(fn, ECF_GENREG_RECORD_SIZE_TOO_SMALL, 40);
  if (n > GENREG_MAX_RECORD_SIZE) return fail(fn, ECF_GENREG_RECORD_SIZE_TOO_LARGE, 50);
  unsigned char prefix[4];
  if (isFeatureSet(GENREG_FEATURE_BIG_ENDIAN)) {
    prefix[0] = static_cast<unsigned char>(n >> 24);
    prefix[1] = static_cast<unsigned char>(n >> 16);
    prefix[2] = static_cast<unsigned char>(n >> 8);
    prefix[3] = static_cast<unsigned char>(n);
  } else {
    prefix[0] = static_cast<unsigned char>(n);
    prefix[1] = static_cast<unsigned char>(n >> 8);
    prefix[2] = static_cast<unsigned char>(n >> 16);
    prefix[3] = static_cast<unsigned char>(n >> 24);
  }
  // The prefix and the bytes go out as two writes; a failure of either leaves a partial record in
  // out, which the failed action does not commit as its update.
  if (streamWrite(out, prefix, 4) != 0) return fail(fn, ECF_GENREG_WRITE_RECORD_SIZE_FAILURE, 55);
  if (streamWrite(out, bytes, n) != 0) return fail(fn, ECF_GENREG_WRITE_ACTUAL_RECORD_FAILURE, 56);
  return 0;
}

// Produces the stored form of a record and writes it with putStored. In the packed path, stored
// and storedLength carry the stored bytes of the record being replaced (Change passes them, Add
// passes none), for PackRecord's use.
u32 GenRegBin::WriteRecord(GenRegOutStream& out, const void* record, const void* stored, u32 storedLength,
                           u32 callerFn) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBin_WriteRecord;
  TraceScope trace(fn, &rc);
  u32 n = 0;
  if (isFeatureSet(GENREG_FEATURE_PACKED)) {
    if (PackRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_PACKRECORD, 10);
    if (GetPackedRecordSize == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_GETPACKEDRECORDSIZE, 20);
    // PackRecord receives the record's address and must leave a new, different buffer there;
    // getting back the record itself or null counts as a failed pack.
    void* packed = const_cast<void*>(record);
    if (PackRecord(&packed, stored, storedLength) != 0 || packed == record || packed == nullptr) {
      return rc = fail(fn, ECF_GENREG_PACKRECORD_FAILURE, 30);
    }
    // If this leaves n at zero, putStored refuses the record as too small, and the packed buffer
    // is still freed below.
    GetPackedRecordSize(packed, &n);
    rc = putStored(out, packed, n, callerFn);
    // Freed here with GENREG_FREE whatever putStored returned, so the pack callback must allocate
    // memory that GENREG_FREE can release.
    GENREG_FREE(packed);
    return rc;
  }
  if (GetRecordSize == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_GETRECORDSIZE, 60);
  // Unpacked records are written as they are in memory, their length taken from the record type.
  GetRecordSize(record, &n);
  return rc = putStored(out, record, n, callerFn);
}

// Turns the bytes read into the record structure in place when the packed feature is on, and does
// nothing otherwise. UnpackRecord may hand back another pointer, which is stored into *buffer, so
// the buffer's owner frees that one.
u32 GenRegBin::unpack(unsigned char** buffer, u32 length, u32 fn) {
  if (!isFeatureSet(GENREG_FEATURE_PACKED)) return 0;
  if (UnpackRecord == nullptr) return fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_UNPACKRECORD, 800);
  void* p = *buffer;
  if (UnpackRecord(&p, length) != 0) return fail(fn, ECF_GENREG_UNPACKRECORD_FAILURE, 810);
  *buffer = static_cast<unsigned char*>(p);
  return 0;
}

// The search loop of Get and GetNext, from the stream's position. ECF_GENREG_EOF when no
// record matches.
u32 GenRegBin::search(GenRegStream& stream, u64 mask, const void* pattern, void* out, u32 maxSize, u32 fn) {
  // Each search allocates its own buffer of maxSize; ReadRecord may grow it for a longer stored
  // record.
  RecordBuffer buf;
  if (!buf.allocate(maxSize)) return fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 300);
  for (;;) {
    u32 length = 0;
    // Every record read moves the stream's position, so GetNext continues from just past the last
    // match on its next call.
    u32 r = ReadRecord(stream, &buf.p, &buf.capacity, &length);
    if (r == ECF_GENREG_EOF) return r;
    if (r != 0) return fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 310);
    r = unpack(&buf.p, length, fn);
    if (r != 0) {
      // Only an unpack failure clears out; a read failure leaves it as the caller passed it.
      std::memset(out, 0, maxSize);
      return r;
    }
    if (MatchRecord == nullptr) return fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_MATCHRECORD, 320);
    // Only a return of exactly 1 counts as a match; any other value moves on to the next record.
    if (MatchRecord(mask, buf.p, pattern) == 1) {
      // Copies maxSize bytes whatever the record's length, so out must hold at least maxSize
      // bytes.
      std::memcpy(out, buf.p, maxSize);
      return 0;
    }
  }
}

// Reads on from the open scan's position; the pattern is validated on every call, even after the
// scan has reached its end.
u32 GenRegBin::GetNext(u64 mask, void* pattern, void* out) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBin_GetNext;
  TraceScope trace(fn, &rc);
  if (!(state & GENREG_STATE_SCAN_OPEN)) return rc = fail(fn, ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE, 10);
  if (pattern == nullptr || out == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 15);
  if (ValidateRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_VALIDATERECORD, 20);
  if (ValidateRecord(mask, pattern) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, 30);
  // The end flag is sticky: once set, later calls return ECF_GENREG_EOF without reading, and out
  // is left untouched.
  if (state & GENREG_STATE_SCAN_EOF) return rc = ECF_GENREG_EOF;
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;
  rc = search(dataFile, mask, pattern, out, maxSize, fn);
  // Unlike Get, the end of the scan is returned as ECF_GENREG_EOF through no fail, with out
  // zeroed.
  if (rc == ECF_GENREG_EOF) {
    state |= GENREG_STATE_SCAN_EOF;
    std::memset(out, 0, maxSize);
  }
  return rc;
}

u32 GenRegBin::Get(u64 mask, void* pattern, void* out) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBin_Get;
  TraceScope trace(fn, &rc);
  if (pattern == nullptr || out == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 5);
  if (ValidateRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_VALIDATERECORD, 10);
  if (ValidateRecord(mask, pattern) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, 20);
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;

  // During a scan that keeps its position, Get searches the scan's own open file from the start
  // and then puts the scan back where it was. Otherwise it opens the registry for this one search
  // and closes it again.
  if ((state & GENREG_STATE_SCAN_OPEN) && isFeatureSet(GENREG_FEATURE_KEEP_SCAN_POSITION)) {
    i64 saved = 0;
    bool wasEof = (state & GENREG_STATE_SCAN_EOF) != 0;
    getRegFilePosition(&saved);
    Rewind();
    rc = search(dataFile, mask, pattern, out, maxSize, fn);
    setRegFilePosition(&saved);
    // The end flag is set again if it was set before, so a scan that had finished stays finished
    // after the lookup.
    if (wasEof) state |= GENREG_STATE_SCAN_EOF;
  } else {
    u32 r = OpenRegForSearch();
    // A registry that does not exist is returned as that code itself, not wrapped in a failure to
    // open.
    if (r == ECF_GENREG_REGISTRY_DOESNT_EXIST) return rc = r;
    if (r != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_OPEN_REGISTRY, 30);
    rc = search(dataFile, mask, pattern, out, maxSize, fn);
    // Closed with the read action whether or not the search succeeded; a close failure replaces
    // only a success or an end of file, never an earlier error.
    u32 c = CloseReg(GENREG_ACTION_READ);
    if ((rc == 0 || rc == ECF_GENREG_EOF) && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 40);
  }
  // No match at all becomes ECF_GENREG_NO_MATCHING_RECORD_FOUND through fail, with out zeroed.
  if (rc == ECF_GENREG_EOF) {
    std::memset(out, 0, maxSize);
    rc = fail(fn, ECF_GENREG_NO_MATCHING_RECORD_FOUND, 50);
  }
  return rc;
}

// Steps 4 and 5 of an update. On failure the lock is let go again.
u32 GenRegBin::startUpdate(u32 lockOptions, u32 action, u32 fn) {
  // A failed lock returns at once: there is nothing to unlock yet.
  if (Lock(lockOptions) != 0) return fail(fn, ECF_GENREG_FAILED_TO_LOCK_REGISTRY, 40);
  u32 r = OpenReg(action);
  if (r == 0) return 0;
  // A registry with several names (ECF_NOT_SUPPORTED) is refused with that reason itself.
  u32 rc = r == ECF_NOT_SUPPORTED ? r : fail(fn, ECF_GENREG_FAILED_TO_OPEN_REGISTRY, 50);
  // rc is nonzero here, so finishUpdate only unlocks and returns it, with no Log or Notify.
  return finishUpdate(rc, action, nullptr, nullptr, fn);
}

// Steps 9 and 10 of an update: unlock, then the record type's Log and Notify.
u32 GenRegBin::finishUpdate(u32 rc, u32 action, const void* first, const void* second, u32 fn) {
  // The unlock always runs; its failure is reported only when the action itself had succeeded.
  u32 u = UnLock();
  if (rc == 0 && u != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_UNLOCK_REGISTRY, 700);
  if (rc != 0) return rc;
  bool skipNotify = false;
  if (isFeatureSet(GENREG_FEATURE_LOG) && Log != nullptr) {
    // Log runs only after a successful update. Its result never changes rc, but a failed Log stops
    // Notify for every action except an add.
    u32 l = Log(this, action, first, second);
    if (action != GENREG_ACTION_ADD && l != 0) skipNotify = true;
  }
  if (!skipNotify && isFeatureSet(GENREG_FEATURE_NOTIFY)) {
    // With the notify feature on and no Notify, the call fails even though the update itself was
    // already closed and unlocked.
    if (Notify == nullptr) return fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_NOTIFY, 710);
    // Notify's result becomes the action's result.
    rc = Notify();
  }
  return rc;
}

u32 GenRegBin::Add(u64 mask, void* record) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBin_Add;
  TraceScope trace(fn, &rc);
  // The scan holds the registry open on this object: no update may start under it.
  if (state & GENREG_STATE_SCAN_OPEN) return rc = fail(fn, ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE, 3);
  if (record == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 5);
  if (CheckFuncPtrs() != 0) return rc = fail(fn, ECF_GENREG_FUNCTION_PTRS_INVALID, 10);
  if (ValidateRecord(mask, record) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, 20);
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;
  RecordBuffer buf, kept;
  if (!buf.allocate(maxSize)) return rc = fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 30);
  // The exclusive lock is held from here until finishUpdate; every return below goes through
  // finishUpdate, which releases it.
  if ((rc = startUpdate(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT | GENREG_LOCK_CREATE_DIR, GENREG_ACTION_ADD, fn)) != 0) {
    return rc;
  }
  // Read only after the registry is open. In place, no record is read and no duplicate check runs:
  // the new record is appended at the end of the registry file.
  const bool inPlace = appendInPlace_;
  // An append in place writes the registry file itself, through a stream of its own.
  GenRegOutStream appendStream;
  OutStreamGuard appendGuard{appendStream};
  GenRegOutStream& out = inPlace ? appendStream : tmpFile;
  // A failed start of the append stream sets rc, so the write below is skipped and the registry is
  // closed as a read.
  if (inPlace && !startOutStream(appendStream, &dataFile.file, false)) {
    rc = fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 55);
  }
  if (!inPlace) {
    for (;;) {
      u32 length = 0;
      u32 r = ReadRecord(dataFile, &buf.p, &buf.capacity, &length);
      if (r == ECF_GENREG_EOF) break;
      if (r != 0) {
        rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 60);
        break;
      }
      // The stored bytes are kept before unpacking, since unpack may rewrite or replace buf.p.
      if (!kept.assign(buf.p, length)) {
        rc = fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 65);
        break;
      }
      if ((rc = unpack(&buf.p, length, fn)) != 0) break;
      // Checked against every existing record with the caller's mask, so with duplicates off any
      // existing record that matches the new one stops the add.
      if (!isFeatureSet(GENREG_FEATURE_DUPLICATES) && MatchRecord(mask, buf.p, record) == 1) {
        rc = fail(fn, ECF_GENREG_DUPLICATE_RECORD, 70, "Match found; duplicate record");
        break;
      }
      // Records the action does not touch keep their stored bytes exactly.
      if (putStored(tmpFile, kept.p, length, fn) != 0) {
        rc = fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 75);
        break;
      }
    }
  }
  if (rc == 0) {
    // Written after all copied records, so the new record is always the last one in the file.
    u32 r = WriteRecord(out, record, nullptr, 0, fn);
    // A failed pack is passed on as that code; any other write failure becomes a failure to
    // append.
    if (r == ECF_GENREG_PACKRECORD_FAILURE) {
      rc = r;
    } else if (r != 0) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_APPEND_TO_TMP_FILE, 80);
    } else if (inPlace) {
      // The whole record, then to the disk before the action reports success.
      if (flushOutStream(appendStream) != 0 || genregsys::fileSync(dataFile.file) != 0) {
        rc = fail(fn, ECF_GENREG_FAILED_TO_APPEND_TO_TMP_FILE, 90);
      }
    }
  }
  // The action given to CloseReg depends on the pass: ADD when every step succeeded, READ
  // otherwise.
  u32 c = CloseReg(rc == 0 ? GENREG_ACTION_ADD : GENREG_ACTION_READ);
  if (rc == 0 && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 100);
  // Verification runs only after a successful close; its failure still goes through finishUpdate,
  // which unlocks.
  if (rc == 0 && isFeatureSet(GENREG_FEATURE_VERIFY)) {
    if (Verify(GENREG_ACTION_ADD, mask, record, nullptr) != 0) rc = fail(fn, ECF_GENREG_VERIFICATION_FAILURE, 110);
  }
  return rc = finishUpdate(rc, GENREG_ACTION_ADD, record, nullptr, fn);
}

u32 GenRegBin::Change(u64 mask, void* pattern, void* newRecord) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBin_Change;
  TraceScope trace(fn, &rc);
  // The scan holds the registry open on this object: no update may start under it.
  if (state & GENREG_STATE_SCAN_OPEN) return rc = fail(fn, ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE, 3);
  if (pattern == nullptr || newRecord == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 5);
  if (ValidateRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_VALIDATERECORD, 10);
  if (ValidateRecord(mask, newRecord) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, 20);
  if (MatchRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_MATCHRECORD, 25);
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;
  RecordBuffer buf, kept;
  if (!buf.allocate(maxSize)) return rc = fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 30);
  if ((rc = startUpdate(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT, GENREG_ACTION_CHANGE, fn)) != 0) return rc;
  // changes counts matching records that differ from newRecord; matches already equal to it only
  // set same and are never counted.
  u32 changes = 0;
  bool same = false;
  for (;;) {
    u32 length = 0;
    u32 r = ReadRecord(dataFile, &buf.p, &buf.capacity, &length);
    if (r == ECF_GENREG_EOF) break;
    if (r != 0) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 60);
      break;
    }
    if (!kept.assign(buf.p, length)) {
      rc = fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 65);
      break;
    }
    if ((rc = unpack(&buf.p, length, fn)) != 0) break;
    if (MatchRecord(mask, buf.p, pattern) == 1) {
      // Every matching record is replaced by newRecord, including one that already equals it.
      if (MatchRecord(GENREG_ALL_FIELDS, buf.p, newRecord) == 1) {
        same = true;
      } else if (changes > 0 && !isFeatureSet(GENREG_FEATURE_DUPLICATES)) {
        rc = fail(fn, ECF_GENREG_DUPLICATE_MATCHING_RECORD, 70);
        break;
      } else {
        ++changes;
      }
      // The replaced record's stored bytes go to WriteRecord as well, for the pack callback.
      u32 w = WriteRecord(tmpFile, newRecord, kept.p, length, fn);
      if (w != 0) {
        rc = w == ECF_GENREG_PACKRECORD_FAILURE ? w : fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 80);
        break;
      }
    } else if (putStored(tmpFile, kept.p, length, fn) != 0) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 85);
      break;
    }
  }
  if (rc == 0 && changes == 0 && !same) rc = fail(fn, ECF_GENREG_NO_MATCHING_RECORD_FOUND, 90);
  // Any identical match yields this code even when other records changed: two matches, one equal
  // and one different, end with changes 1, same true and ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC.
  if (rc == 0 && same) rc = ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC;
  const bool passOk = rc == 0 || rc == ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC;
  // That code still counts as a completed pass, so the registry is closed with the change action.
  u32 c = CloseReg(passOk ? GENREG_ACTION_CHANGE : GENREG_ACTION_READ);
  if (passOk && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 100);
  if (isFeatureSet(GENREG_FEATURE_VERIFY)) {
    if (rc == 0) {
      if (Verify(GENREG_ACTION_CHANGE, mask, newRecord, pattern) != 0) {
        rc = fail(fn, ECF_GENREG_VERIFICATION_FAILURE, 110);
      }
    } else if (c == 0 && (rc == ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC || !passOk)) {
      int err = genregsys::fileDelete(tmpPath);
      if (err != 0 && rc == ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC) {
        rc = fail(fn, ECF_GENREG_FAILED_TO_DELETE_TMP_FILE, 120);
      }
    }
  }
  // A nonzero rc, the same-record code included, makes finishUpdate skip Log and Notify.
  return rc = finishUpdate(rc, GENREG_ACTION_CHANGE, pattern, newRecord, fn);
}

u32 GenRegBin::Delete(u64 mask, void* pattern) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBin_Delete;
  TraceScope trace(fn, &rc);
  // The scan holds the registry open on this object: no update may start under it.
  if (state & GENREG_STATE_SCAN_OPEN) return rc = fail(fn, ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE, 3);
  if (pattern == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 5);
  if (ValidateRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_VALIDATERECORD, 10);
  if (ValidateRecord(mask, pattern) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, 20);
  if (MatchRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_MATCHRECORD, 25);
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;
  RecordBuffer buf, kept;
  if (!buf.allocate(maxSize)) return rc = fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 30);
  if ((rc = startUpdate(GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT, GENREG_ACTION_DELETE, fn)) != 0) return rc;
  // Matching records are counted and left out of the temporary file; every other record is copied
  // with its stored bytes.
  u32 deleted = 0;
  for (;;) {
    u32 length = 0;
    u32 r = ReadRecord(dataFile, &buf.p, &buf.capacity, &length);
    if (r == ECF_GENREG_EOF) break;
    if (r != 0) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 60);
      break;
    }
    if (!kept.assign(buf.p, length)) {
      rc = fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 65);
      break;
    }
    if ((rc = unpack(&buf.p, length, fn)) != 0) break;
    if (MatchRecord(mask, buf.p, pattern) == 1) {
      // With duplicates off, the second matching record stops the pass.
      if (deleted > 0 && !isFeatureSet(GENREG_FEATURE_DUPLICATES)) {
        rc = fail(fn, ECF_GENREG_DUPLICATE_MATCHING_RECORD, 70);
        break;
      }
      ++deleted;
    } else if (putStored(tmpFile, kept.p, length, fn) != 0) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 75);
      break;
    }
  }
  if (rc == 0 && deleted == 0) rc = fail(fn, ECF_GENREG_NO_MATCHING_RECORD_FOUND, 80);
  // DELETE on success, READ otherwise, as in Add.
  u32 c = CloseReg(rc == 0 ? GENREG_ACTION_DELETE : GENREG_ACTION_READ);
  if (rc == 0 && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 90);
  if (isFeatureSet(GENREG_FEATURE_VERIFY)) {
    if (rc == 0) {
      if (Verify(GENREG_ACTION_DELETE, mask, nullptr, pattern) != 0) rc = fail(fn, ECF_GENREG_VERIFICATION_FAILURE, 100);
    } else if (c == 0) {
      genregsys::fileDelete(tmpPath);  // a discarded pass leaves nothing behind
    }
  }
  return rc = finishUpdate(rc, GENREG_ACTION_DELETE, pattern, nullptr, fn);
}

// Reads the registry (o) and the temporary file (t) in step and checks that they differ exactly as
// the action allows; count ends as the number of records added, changed or deleted. Equal records
// are skipped in pairs, and the first difference is judged by the action.
u32 GenRegBin::Verify(u32 action, u64 mask, void* newRecord, void* pattern) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegBin_Verify;
  TraceScope trace(fn, &rc);
  if (CheckFuncPtrs() != 0) return rc = fail(fn, ECF_GENREG_FUNCTION_PTRS_INVALID, 10);
  if (MatchRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_MATCHRECORD, 15);
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;
  RecordBuffer o, t;
  if (!o.allocate(maxSize)) return rc = fail(fn, ECF_GENREG_ORIGRECORD_MALLOC_FAILURE, 20);
  // When this second allocation fails, o is still freed by its destructor.
  if (!t.allocate(maxSize)) return rc = fail(fn, ECF_GENREG_TEMPRECORD_MALLOC_FAILURE, 30);
  // A failed open returns before anything would need closing.
  if (OpenReg(GENREG_ACTION_VERIFIED) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_OPEN_REGISTRY, 40);

  u32 count = 0;
  u32 ol = 0, tl = 0;
  auto readO = [&]() { return ReadRecord(dataFile, &o.p, &o.capacity, &ol); };
  auto readT = [&]() { return ReadRecord(tmpRead_, &t.p, &t.capacity, &tl); };
  u32 ro = readO();
  u32 rt = readT();
  // Both files are read in step; the loop ends at the first end, read error or failed check.
  while (rc == 0 && ro == 0 && rt == 0) {
    // Both records are unpacked afresh on every turn, since each read replaced them.
    if ((rc = unpack(&o.p, ol, fn)) != 0 || (rc = unpack(&t.p, tl, fn)) != 0) break;
    if (MatchRecord(GENREG_ALL_FIELDS, o.p, t.p) == 1) {
      ro = readO();
      rt = readT();
      continue;
    }
    // A change replaces a record in place: the old record must match the pattern and the new one
    // must equal newRecord, and both files then move on together.
    if (action == GENREG_ACTION_CHANGE) {
      if (MatchRecord(mask, o.p, pattern) != 1) {
        rc = fail(fn, ECF_GENREG_CHANGE_RECORD_DOES_NOT_MATCH_ORIGRECORD, 50);
      } else if (MatchRecord(GENREG_ALL_FIELDS, t.p, newRecord) != 1) {
        rc = fail(fn, ECF_GENREG_CHANGE_NEWRECORD_DOES_NOT_MATCH_TEMPRECORD, 60);
      } else {
        ++count;
        ro = readO();
        rt = readT();
      }
    } else if (action == GENREG_ACTION_DELETE) {
      // A delete consumes registry records that match the pattern until one equals the current
      // temporary record. With A B C against A C and a pattern matching B: A equals A, B matches
      // and is counted, C equals C, and both files end with count 1.
      for (;;) {
        if (MatchRecord(mask, o.p, pattern) != 1) {
          rc = fail(fn, ECF_GENREG_DELETED_RECORD_DOES_NOT_MATCH_ORIGRECORD, 70);
          break;
        }
        ++count;
        ro = readO();
        if (ro == ECF_GENREG_EOF) {
          rc = fail(fn, ECF_GENREG_ORIGINAL_REG_FILE_IS_SHORT_FOR_DELETE, 80);
          break;
        }
        // A read error leaves rc at zero; the outer loop then ends on it and the tail check below
        // reports it.
        if (ro != 0) break;
        if ((rc = unpack(&o.p, ol, fn)) != 0) break;
        if (MatchRecord(GENREG_ALL_FIELDS, o.p, t.p) == 1) break;
      }
      if (rc == 0 && ro == 0) {
        ro = readO();
        rt = readT();
      }
    } else {
      // An add never differs before the end, so any difference here fails.
      rc = fail(fn, ECF_GENREG_DIFF_IN_MIDDLE_OF_REGISTRY_FOR_ADD, 90);
    }
  }
  if (rc == 0) {
    if (ro != 0 && ro != ECF_GENREG_EOF) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 100);
    } else if (rt != 0 && rt != ECF_GENREG_EOF) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_TEMP_FILE, 110);
    } else if (action == GENREG_ACTION_CHANGE) {
      // Either file ending first means a record appeared or vanished.
      if (ro != rt) rc = fail(fn, ECF_GENREG_DIFF_RECORD_COUNT_IN_FILES_FOR_CHANGE, 120);
    } else if (action == GENREG_ACTION_DELETE) {
      // Registry records left after the temporary file ended are deletions at the tail, and each
      // must match the pattern.
      while (rc == 0 && ro == 0) {
        if ((rc = unpack(&o.p, ol, fn)) != 0) break;
        if (MatchRecord(mask, o.p, pattern) != 1) {
          rc = fail(fn, ECF_GENREG_CHANGE_NEWRECORD_DOES_NOT_MATCH_TEMPRECORD, 130);
          break;
        }
        ++count;
        ro = readO();
      }
      if (rc == 0 && ro != ECF_GENREG_EOF) rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 135);
      // The temporary file may not hold records the registry lacks.
      if (rc == 0 && rt == 0) rc = fail(fn, ECF_GENREG_ORIGINAL_REG_FILE_IS_SHORT_FOR_DELETE, 140);
    } else if (action == GENREG_ACTION_ADD) {
      // An add leaves the registry ended and exactly one temporary record waiting: A B against A B
      // N reaches here with N unread as a match yet, which must equal newRecord and be followed by
      // the end of file.
      if (ro != ECF_GENREG_EOF || rt != 0) {
        rc = fail(fn, ECF_GENREG_TEMP_REG_FILE_IS_SHORT_FOR_ADD, 150);
      } else if ((rc = unpack(&t.p, tl, fn)) == 0) {
        if (MatchRecord(GENREG_ALL_FIELDS, t.p, newRecord) != 1) {
          rc = fail(fn, ECF_GENREG_ADDED_RECORD_DOES_NOT_MATCH, 160);
        } else {
          ++count;
          rt = readT();
          if (rt != ECF_GENREG_EOF) rc = fail(fn, ECF_GENREG_ADDED_MORE_THAN_ONE_RECORD, 170);
        }
      }
    }
  }
  // More than one added, changed or deleted record passes only with the duplicates feature on.
  if (rc == 0 && count > 1 && !isFeatureSet(GENREG_FEATURE_DUPLICATES)) {
    rc = fail(fn, ECF_GENREG_MORE_THAN_ONE_DIFF_AND_DUP_FEATURE_NOT_ACTIVE, 180);
  }
  // A pass in which nothing changed fails verification too.
  if (rc == 0 && count == 0) rc = fail(fn, ECF_GENREG_VERIFICATION_DETECTED_NO_CHANGE, 190);
  // VERIFIED on success, READ otherwise; the close failure counts only when the checks passed.
  u32 c = CloseReg(rc == 0 ? GENREG_ACTION_VERIFIED : GENREG_ACTION_READ);
  if (rc == 0 && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 200);
  return rc;
}
