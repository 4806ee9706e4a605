// Text record files: reading logical lines, the five actions and the verification pass over the
// engine (see genregtext.h and, for the files and the commit, genregfile.h).
#include "genreg/genregtext.h"

#include <cstring>

#include "osse/diag/ecf.h"

bool bCompactFormattedLine = false;

// One logical line as an action reads it.
struct GenRegTextLine {
  char raw[GENREG_LINE_SIZE];      // the physical lines as read (may hold NUL bytes)
  char logical[GENREG_LINE_SIZE];  // what ParseLine sees
  u32 rawLength = 0;               // bytes of raw
  bool cut = false;                // the logical line goes on past the buffers
  bool endsWithNewline = false;    // its last byte read is a newline
  u64 total = 0;                   // all bytes of a cut line
  u64 hash = 0;                    // of all bytes of a cut line (the verification compares them so)
};

namespace {

using genregsys::fail;
using genregsys::TraceScope;

// The record buffer of an action, freed on every way out.
struct RecordBuffer {
  unsigned char* p = nullptr;
  ~RecordBuffer() {
    if (p) GENREG_FREE(p);
  }
  bool allocate(u32 size) {
    p = static_cast<unsigned char*>(GENREG_ALLOC(size));
    if (p) std::memset(p, 0, size);
    return p != nullptr;
  }
};

struct OutStreamGuard {
  GenRegOutStream& stream;
  ~OutStreamGuard() { GenRegFile::freeOutStream(stream); }
};

// Folds each byte into the running hash by xor and then a multiply by the constant, so the hash of
// a cut line covers all its pieces in their order; readLine seeds it and Verify compares two cut
// lines by total and hash.
void hashBytes(u64& hash, const char* bytes, u32 n) {
  for (u32 k = 0; k < n; ++k) hash = (hash ^ static_cast<unsigned char>(bytes[k])) * 0x100000001b3ull;
}

// The scan of one logical line shared by GenRegReadLine and the actions. `gets` reads one
// physical line as fgets does (at most room - 1 bytes, up to and including a newline, NUL
// terminated) and returns the count, setting *more when bytes follow. Fills *rawLength and *cut.
template <class Gets>
char* scanLine(char* raw, char* logical, u32 size, u32* rc, bool join, Gets&& gets, u32* rawLength, bool* cut) {
  *rc = 0;
  // Both buffers start empty, so a caller sees empty strings when nothing is read.
  raw[0] = logical[0] = '\0';
  *rawLength = 0;
  *cut = false;
  // j is where the next physical line goes in raw, so joined physical lines lie back to back in
  // raw; i is the write position in logical.
  u32 j = 0, i = 0;
  for (;;) {
    bool more = false;
    u32 got = gets(raw + j, size - j, &more);
    // No more input: rc becomes END_OF_LINE, and raw is still returned when earlier physical lines
    // were joined (j > 0), so only a read with nothing at all gives null.
    if (got == 0) {
      *rc = ECF_GENREG_END_OF_LINE;
      logical[i] = '\0';
      return j > 0 ? raw : nullptr;
    }
    const u32 end = j + got;
    *rawLength = end;
    // A read that filled the room without reaching a newline, with bytes still to come.
    const bool full = raw[end - 1] != '\n' && end + 1 >= size && more;
    u32 k = j;
    bool next = false;
    while (!next) {
      // The newline byte itself was copied into logical on the step before, so logical keeps its
      // line end; an embedded NUL also ends the logical line there.
      if (k == end || raw[k] == '\0') {
        logical[i] = '\0';
        *cut = full;
        return raw;
      }
      char c = raw[k];
      // The CR is skipped and the following LF is copied, so a CR-LF line reaches ParseLine ending
      // in a plain LF.
      if (c == '\r' && k + 1 < end && raw[k + 1] == '\n') {  // CR-LF reads as a newline
        ++k;
        continue;
      }
      if (c == '\\') {
        u32 nl = 0;
        // nl is the length of the line end after the backslash: 1 for LF, 2 for CR-LF, 0 when none
        // follows.
        if (k + 1 < end && raw[k + 1] == '\n') {
          nl = 1;
        } else if (k + 2 < end && raw[k + 1] == '\r' && raw[k + 2] == '\n') {
          nl = 2;
        }
        // Joining drops the backslash and its line end from logical; the next physical line is
        // read into raw right after the line end.
        if (nl != 0 && join) {
          logical[i] = '\0';
          j = k + 1 + nl;
          // At least one byte plus the NUL must still fit; otherwise logical ends before the
          // backslash and the line is cut only when the stream has more bytes.
          if (j + 1 < size) {
            next = true;  // the next physical line goes right after this one
            continue;
          }
          *cut = more;
          return raw;
        }
        // A backslash as the last byte read (no line end after it) ends logical before it, cut as
        // the full flag says.
        if (k + 1 == end || raw[k + 1] == '\0') {
          logical[i] = '\0';
          *cut = full;
          return raw;
        }
        // Without joining, the backslash and LF (a CR is dropped) stay in logical and end the
        // line, which is never cut on this path.
        if (nl != 0) {
          logical[i++] = '\\';
          logical[i++] = '\n';
          logical[i] = '\0';
          return raw;
        }
        // Any other backslash is kept as an ordinary character.
        logical[i++] = c;
        ++k;
        continue;
      }
      logical[i++] = c;
      ++k;
    }
  }
}

// One physical line of a registry stream, read through its window.
u32 streamGets(GenRegStream& s, char* buf, u32 room, bool* more, bool* error) {
  u32 n = 0;
  // Stops with one byte left for the NUL, as fgets does, or at the end of the stream.
  while (n + 1 < room && s.position < s.size) {
    if (!(s.position >= s.windowStart && s.position < s.windowStart + s.windowLength)) {
      // The position lies outside the window: a one-byte streamRead fills the window, and the
      // following turns copy from the window in bulk.
      unsigned char c = 0;  // fills the window
      if (GenRegFile::streamRead(s, &c, 1) != 0) {
        *error = true;
        break;
      }
      buf[n++] = static_cast<char>(c);
      if (c == '\n') break;
      continue;
    }
    const u64 offset = s.position - s.windowStart;
    // take starts as the bytes left in the window, then is capped so the copy leaves room for the
    // NUL.
    u32 take = static_cast<u32>(s.windowLength - offset);
    if (take > room - 1 - n) take = room - 1 - n;
    const unsigned char* p = s.window + offset;
    const void* nl = std::memchr(p, '\n', take);
    // With a newline in range, the copy stops just after it, so one call never returns bytes of
    // two physical lines.
    if (nl != nullptr) take = static_cast<u32>(static_cast<const unsigned char*>(nl) - p) + 1;
    std::memcpy(buf + n, p, take);
    n += take;
    s.position += take;
    if (nl != nullptr) break;
  }
  buf[n] = '\0';
  *more = s.position < s.size;
  return n;
}

}  // namespace

char* GenRegReadLine(char* raw, char* logical, u32 size, std::FILE* stream, u32* rc, bool join) {
  u32 local = 0;
  // rc may be null; the trace scope and the scan still need a place for the code.
  u32* code = rc != nullptr ? rc : &local;
  const u32 fn = ECF_FN_GenRegReadLine;
  TraceScope trace(fn, code);
  if (raw == nullptr || logical == nullptr || size == 0 || stream == nullptr) {
    *code = fail(fn, ECF_GENREG_BAD_ARGUMENT, 10);
    return nullptr;
  }
  u32 rawLength = 0;
  bool cut = false;
  // Emulates fgets for scanLine and peeks one character with fgetc and ungetc to tell whether more
  // bytes follow, without consuming it.
  auto gets = [stream](char* buf, u32 room, bool* more) -> u32 {
    *more = false;
    // With room under 2, fgets could read no byte, so the read counts as the end of input.
    if (room < 2 || std::fgets(buf, static_cast<int>(room), stream) == nullptr) {
      if (room > 0) buf[0] = '\0';
      return 0;
    }
    int c = std::fgetc(stream);
    if (c != EOF) {
      std::ungetc(c, stream);
      *more = true;
    }
    return static_cast<u32>(std::strlen(buf));
  };
  // The raw length and cut flag are not handed back to this caller.
  return scanLine(raw, logical, size, code, join, gets, &rawLength, &cut);
}

// Breaks the line with backslash-newline so that positions counted over the whole output, newlines
// included, put a backslash at every p where (p + 1) % width is 0. Example: "abcdef" with width 4
// gives "abc\", a newline, "de\", a newline, "f".
u32 GenRegWriteLine(const char* line, u32 width, std::FILE* stream) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegWriteLine;
  TraceScope trace(fn, &rc);
  if (line == nullptr || width == 0 || stream == nullptr) return rc = fail(fn, ECF_GENREG_BAD_ARGUMENT, 10);
  // Width 1 would put a backslash at every position and never a character of the line; width 2
  // a character and then a backslash-newline pair that takes its position again: neither ends.
  if (width < 3) return rc = fail(fn, ECF_GENREG_BAD_ARGUMENT, 20);
  char out[GENREG_LINE_SIZE];
  u32 p = 0;
  for (const char* c = line; *c != '\0'; ++c) {
    if ((p + 1) % width == 0) {
      // The pair and the final NUL must fit: p + 2 is where the NUL would go.
      if (p + 2 >= sizeof out) return rc = fail(fn, ECF_BUFFER_TOO_SMALL, 30);
      out[p++] = '\\';
      out[p++] = '\n';
    }
    // One byte plus the NUL must fit.
    if (p + 1 >= sizeof out) return rc = fail(fn, ECF_BUFFER_TOO_SMALL, 40);
    out[p++] = *c;
  }
  if ((p + 1) % width == 0) {  // the line ends where a backslash is due: it is still written
    if (p + 2 >= sizeof out) return rc = fail(fn, ECF_BUFFER_TOO_SMALL, 50);
    out[p++] = '\\';
    out[p++] = '\n';
  }
  out[p] = '\0';
  // A failed fputs is reported with the code of the temporary file writes.
  if (std::fputs(out, stream) == EOF) return rc = fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 60);
  return rc;
}

// ---------------------------------------------------------------------------------------------

GenRegText::GenRegText() : ParseLine(nullptr), FormatLine(nullptr) {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegText_GenRegText, &rc);
  format = GENREG_FORMAT_TEXT;
}

GenRegText::~GenRegText() {
  u32 rc = 0;
  TraceScope trace(ECF_FN_GenRegText_dtor, &rc);
}

// Checks the callbacks in a fixed order and reports only the first missing one; Notify is checked
// apart, in finishUpdate, and only when the notify feature is set.
u32 GenRegText::CheckFuncPtrs() {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegText_CheckFuncPtrs;
  TraceScope trace(fn, &rc);
  if (ValidateRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_VALIDATERECORD, 10);
  if (GetMaxRecordSize == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_GETMAXRECORDSIZE, 20);
  if (ParseLine == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_PARSELINE, 30);
  if (MatchRecord == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_MATCHRECORD, 40);
  if (FormatLine == nullptr) return rc = fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_FORMATLINE, 50);
  return rc;
}

// Every record buffer of the actions is allocated with this size, so the size is zeroed first and
// must fall within the engine's minimum and maximum; the probes 900 to 920 are logged under the
// caller's function id.
u32 GenRegText::maxRecordSize(u32 fn, u32* size) {
  if (GetMaxRecordSize == nullptr) return fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_GETMAXRECORDSIZE, 900);
  *size = 0;
  GetMaxRecordSize(size);
  if (*size < GENREG_MIN_RECORD_SIZE) return fail(fn, ECF_GENREG_RECORD_SIZE_TOO_SMALL, 910);
  if (*size > GENREG_MAX_RECORD_SIZE) return fail(fn, ECF_GENREG_RECORD_SIZE_TOO_LARGE, 920);
  return 0;
}

// Reads one logical line of a registry stream. For a line longer than the buffers it reads on to
// the end of the logical line, keeping its byte count and hash and, when copy is given, writing
// every byte to copy as it goes. Returns 0, ECF_GENREG_EOF, or a read or write code.
u32 GenRegText::readLine(GenRegStream& stream, GenRegTextLine& line, GenRegOutStream* copy) {
  const bool join = isFeatureSet(GENREG_FEATURE_CONTINUATION);
  bool error = false;
  auto gets = [&stream, &error](char* buf, u32 room, bool* more) { return streamGets(stream, buf, room, more, &error); };
  u32 code = 0;
  line.cut = false;
  char* r = scanLine(line.raw, line.logical, GENREG_LINE_SIZE, &code, join, gets, &line.rawLength, &line.cut);
  // A read error is checked before the null result, so a failing read is never taken for the end
  // of the file.
  if (error) return ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE;
  if (r == nullptr) return ECF_GENREG_EOF;
  line.endsWithNewline = line.rawLength > 0 && line.raw[line.rawLength - 1] == '\n';
  if (!line.cut) return 0;
  // The rest of an over-long line: read in pieces up to the newline that ends the logical line,
  // and copied whole when asked.
  line.total = line.rawLength;
  // The first buffer's bytes start the count and hash and are copied now, since rawLength is
  // cleared at the end.
  line.hash = 0xcbf29ce484222325ull;
  hashBytes(line.hash, line.raw, line.rawLength);
  if (copy != nullptr && GenRegFile::streamWrite(*copy, line.raw, line.rawLength) != 0) {
    return ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE;
  }
  char piece[GENREG_LINE_SIZE];
  // before holds the last two bytes read so far, so a backslash or CR that fell at the end of an
  // earlier piece is still seen when a newline arrives alone.
  char before[2] = {line.rawLength > 1 ? line.raw[line.rawLength - 2] : '\0', line.raw[line.rawLength - 1]};
  for (;;) {
    bool more = false;
    u32 n = streamGets(stream, piece, sizeof piece, &more, &error);
    if (error) return ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE;
    // The end of the stream also ends the cut line.
    if (n == 0) break;
    hashBytes(line.hash, piece, n);
    line.total += n;
    if (copy != nullptr && GenRegFile::streamWrite(*copy, piece, n) != 0) return ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE;
    if (n >= 2) {
      before[0] = piece[n - 2];
      before[1] = piece[n - 1];
    } else {
      before[0] = before[1];
      before[1] = piece[0];
    }
    // A piece without a newline is more of the same physical line.
    if (piece[n - 1] != '\n') continue;
    // The newline ends the logical line unless a backslash (before an optional CR) continues it.
    char last = n >= 2 ? piece[n - 2] : before[0];
    if (last == '\r') last = n >= 3 ? piece[n - 3] : (n == 2 ? before[0] : '\0');
    // The loop goes on only for a continued line while joining; otherwise this newline ends the
    // logical line.
    if (!(join && last == '\\')) break;
  }
  line.endsWithNewline = before[1] == '\n';
  // What a copy pass writes is complete; copyLine adds only a missing final newline.
  line.rawLength = 0;
  return 0;
}

// A cut line is never parsed, so it never matches and the update passes copy it unchanged. A
// ParseLine failure is only logged at level 5, without an error trace point, and the line counts
// as not matching.
bool GenRegText::parse(const GenRegTextLine& line, void* record, u32 fn) {
  if (line.cut) return false;
  u32 r = ParseLine(record, line.logical);
  if (r != 0) {
    genregsys::logFailure(fn, ECF_GENREG_PARSELINE_FAILURE, 200, 5, nullptr);
    return false;
  }
  return true;
}

// Unmatched lines are copied byte for byte as read, layout and continuations included; only a
// missing final newline is added, so a record appended after it starts on its own line.
u32 GenRegText::copyLine(GenRegOutStream& out, const GenRegTextLine& line) {
  if (line.rawLength > 0 && streamWrite(out, line.raw, line.rawLength) != 0) return ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE;
  if (!line.endsWithNewline && streamWrite(out, "\n", 1) != 0) return ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE;
  return 0;
}

u32 GenRegText::AppendLine(GenRegOutStream& out, const void* record) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegText_AppendLine;
  TraceScope trace(fn, &rc);
  char text[GENREG_LINE_SIZE];
  text[0] = '\0';
  if (FormatLine(record, text) != 0) return rc = fail(fn, ECF_GENREG_FORMATLINE_INTO_RECORD_FAILED, 10);
  // The last byte is forced to NUL so strlen stays within the buffer whatever FormatLine left.
  text[sizeof text - 1] = '\0';
  u32 n = static_cast<u32>(std::strlen(text));
  if (streamWrite(out, text, n) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_APPEND_TO_TMP_FILE, 20);
  // A newline is added unless the text already ends in one; an empty text still yields an empty
  // line.
  if ((n == 0 || text[n - 1] != '\n') && streamWrite(out, "\n", 1) != 0) {
    return rc = fail(fn, ECF_GENREG_FAILED_TO_APPEND_TO_TMP_FILE, 30);
  }
  return rc;
}

// Reads lines from the stream's current position until one matches. Mask 0 takes the next line as
// it is, cut or unparsable; a cut line then leaves out all zero. ECF_GENREG_EOF goes back unlogged
// for the caller to judge.
u32 GenRegText::search(GenRegStream& stream, u64 mask, const void* pattern, void* out, u32 maxSize, u32 fn) {
  RecordBuffer buf;
  if (!buf.allocate(maxSize)) return fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 300);
  GenRegTextLine line;
  for (;;) {
    u32 r = readLine(stream, line, nullptr);
    if (r == ECF_GENREG_EOF) return r;
    if (r != 0) return fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 310);
    // Cleared for each line, so no field of an earlier line survives into the match.
    std::memset(buf.p, 0, maxSize);
    bool parsed = parse(line, buf.p, fn);
    if (mask == 0 || (parsed && MatchRecord(mask, buf.p, pattern) == 1)) {
      // The caller's record points into its own copy of the line.
      std::memset(out, 0, maxSize);
      if (!line.cut) ParseLine(out, line.logical);
      return 0;
    }
  }
}

u32 GenRegText::GetNext(u64 mask, void* pattern, void* out) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegText_GetNext;
  TraceScope trace(fn, &rc);
  if (!(state & GENREG_STATE_SCAN_OPEN)) return rc = fail(fn, ECF_GENREG_REGISTRY_NOT_OPEN_IN_SCAN_MODE, 10);
  if (pattern == nullptr || out == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 15);
  if (CheckFuncPtrs() != 0) return rc = fail(fn, ECF_GENREG_FUNCTION_PTRS_INVALID, 20);
  if (mask != 0 && ValidateRecord(mask, pattern) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, 30);
  // Once the end has been reached, GetNext answers EOF without reading until the scan is rewound.
  if (state & GENREG_STATE_SCAN_EOF) return rc = ECF_GENREG_EOF;
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;
  rc = search(dataFile, mask, pattern, out, maxSize, fn);
  if (rc == ECF_GENREG_EOF) {
    state |= GENREG_STATE_SCAN_EOF;
    std::memset(out, 0, maxSize);
  }
  return rc;
}

// Unlike GetNext, the pattern is validated even for mask 0.
u32 GenRegText::Get(u64 mask, void* pattern, void* out) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegText_Get;
  TraceScope trace(fn, &rc);
  if (pattern == nullptr || out == nullptr) return rc = fail(fn, ECF_GENREG_NULL_ARGUMENT, 5);
  if (CheckFuncPtrs() != 0) return rc = fail(fn, ECF_GENREG_FUNCTION_PTRS_INVALID, 10);
  if (ValidateRecord(mask, pattern) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, 20);
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;
  // Inside a scan with the keep-position feature, the search runs over the scan's own open file
  // from its start, and the scan's position and EOF flag are put back afterwards; otherwise the
  // registry is opened and closed just for this search.
  if ((state & GENREG_STATE_SCAN_OPEN) && isFeatureSet(GENREG_FEATURE_KEEP_SCAN_POSITION)) {
    i64 saved = 0;
    bool wasEof = (state & GENREG_STATE_SCAN_EOF) != 0;
    getRegFilePosition(&saved);
    Rewind();
    rc = search(dataFile, mask, pattern, out, maxSize, fn);
    setRegFilePosition(&saved);
    if (wasEof) state |= GENREG_STATE_SCAN_EOF;
  } else {
    u32 r = OpenRegForSearch();
    if (r != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_OPEN_REGISTRY, 30);
    rc = search(dataFile, mask, pattern, out, maxSize, fn);
    u32 c = CloseReg(GENREG_ACTION_READ);
    // A close failure replaces the result only when the search found a record or reached the end.
    if ((rc == 0 || rc == ECF_GENREG_EOF) && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 40);
  }
  if (rc == ECF_GENREG_EOF) {
    std::memset(out, 0, maxSize);
    // Running off the end becomes NO_MATCHING_RECORD_FOUND, with out cleared.
    rc = fail(fn, ECF_GENREG_NO_MATCHING_RECORD_FOUND, 50);
  }
  return rc;
}

// Common start of Add, Change and Delete, in this order: argument and callback checks, the record
// buffer, the lock, then OpenReg. The buffer goes into the caller's RecordBuffer, so it is freed
// on every return.
u32 GenRegText::beginUpdate(u32 fn, u64 mask, void* validated, bool argumentsGiven, u32 lockOptions, u32 action,
                            unsigned char** buffer) {
  // The scan holds the registry open on this object: no update may start under it.
  if (state & GENREG_STATE_SCAN_OPEN) return fail(fn, ECF_GENREG_REGISTRY_CURRENTLY_OPEN_IN_SCAN_MODE, 3);
  if (!argumentsGiven) return fail(fn, ECF_GENREG_NULL_ARGUMENT, 5);
  if (CheckFuncPtrs() != 0) return fail(fn, ECF_GENREG_FUNCTION_PTRS_INVALID, 10);
  if (ValidateRecord(mask, validated) != 0) return fail(fn, ECF_GENREG_FAILED_TO_VALIDATE_RECORD, 20);
  u32 maxSize = 0;
  u32 rc = maxRecordSize(fn, &maxSize);
  if (rc != 0) return rc;
  *buffer = static_cast<unsigned char*>(GENREG_ALLOC(maxSize));
  if (*buffer == nullptr) return fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 30);
  std::memset(*buffer, 0, maxSize);
  // A failed lock returns at once, with nothing to unlock.
  if (Lock(lockOptions) != 0) return fail(fn, ECF_GENREG_FAILED_TO_LOCK_REGISTRY, 40);
  u32 r = OpenReg(action);
  if (r == 0) return 0;
  // ECF_NOT_SUPPORTED from OpenReg is handed back unlogged; any other open failure is logged.
  // Either way finishUpdate drops the lock, and it skips Notify because rc is not 0.
  rc = r == ECF_NOT_SUPPORTED ? r : fail(fn, ECF_GENREG_FAILED_TO_OPEN_REGISTRY, 50);
  return finishUpdate(rc, fn);
}

// Unlock, then Notify (text records have no Log).
u32 GenRegText::finishUpdate(u32 rc, u32 fn) {
  // The unlock always runs; its failure is reported only when the action itself succeeded.
  u32 u = UnLock();
  if (rc == 0 && u != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_UNLOCK_REGISTRY, 700);
  // Notify runs only after a successful action with the notify feature set, and its result is the
  // action's result.
  if (rc != 0 || !isFeatureSet(GENREG_FEATURE_NOTIFY)) return rc;
  if (Notify == nullptr) return fail(fn, ECF_GENREG_BAD_FUNCTION_POINTER_FOR_NOTIFY, 710);
  return Notify();
}

u32 GenRegText::Add(u64 mask, void* record) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegText_Add;
  TraceScope trace(fn, &rc);
  RecordBuffer buf;
  // Only Add asks the lock to create the directory.
  rc = beginUpdate(fn, mask, record, record != nullptr, GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT | GENREG_LOCK_CREATE_DIR,
                   GENREG_ACTION_ADD, &buf.p);
  if (rc != 0) return rc;
  // In place, the record is written straight at the end of the data file; otherwise every line is
  // copied into the temporary file and checked for duplicates first. The in-place path does no
  // duplicate check.
  const bool inPlace = appendInPlace_;
  GenRegOutStream appendStream;
  OutStreamGuard appendGuard{appendStream};
  GenRegOutStream& out = inPlace ? appendStream : tmpFile;
  if (inPlace) {
    if (!startOutStream(appendStream, &dataFile.file, false)) rc = fail(fn, ECF_GENREG_RECORDBUF_MALLOC_FAILURE, 55);
    // A last line without its newline would be joined to the new line.
    char last = '\n';
    if (rc == 0 && dataFile.size > 0) {
      // The last byte of the file is read to see whether the file ends in a newline.
      dataFile.position = dataFile.size - 1;
      if (streamRead(dataFile, &last, 1) != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 57);
    }
    if (rc == 0 && last != '\n' && streamWrite(appendStream, "\n", 1) != 0) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_APPEND_TO_TMP_FILE, 58);
    }
  } else {
    GenRegTextLine line;
    for (;;) {
      u32 r = readLine(dataFile, line, &tmpFile);
      if (r == ECF_GENREG_EOF) break;
      if (r != 0) {
        rc = fail(fn, r == ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE ? r : ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 60);
        break;
      }
      // With duplicates off, an existing line that matches the new record on the mask stops the
      // pass before anything is appended.
      if (!isFeatureSet(GENREG_FEATURE_DUPLICATES) && parse(line, buf.p, fn) && MatchRecord(mask, buf.p, record) == 1) {
        rc = fail(fn, ECF_GENREG_DUPLICATE_RECORD, 70, "Match found; duplicate record");
        break;
      }
      if (copyLine(tmpFile, line) != 0) {
        rc = fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 75);
        break;
      }
    }
  }
  if (rc == 0) {
    rc = AppendLine(out, record);
    if (rc == 0 && inPlace) {
      // In place, the record must reach the disk before the close counts as success.
      if (flushOutStream(appendStream) != 0 || genregsys::fileSync(dataFile.file) != 0) {
        rc = fail(fn, ECF_GENREG_FAILED_TO_APPEND_TO_TMP_FILE, 90);
      }
    }
  }
  // The action is passed to CloseReg only when the pass succeeded; otherwise the registry is
  // closed as for a read.
  u32 c = CloseReg(rc == 0 ? GENREG_ACTION_ADD : GENREG_ACTION_READ);
  if (rc == 0 && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 100);
  if (rc == 0 && isFeatureSet(GENREG_FEATURE_VERIFY)) {
    if (Verify(GENREG_ACTION_ADD, mask, record, nullptr) != 0) rc = fail(fn, ECF_GENREG_VERIFICATION_FAILURE, 110);
  }
  return rc = finishUpdate(rc, fn);
}

u32 GenRegText::Change(u64 mask, void* pattern, void* newRecord) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegText_Change;
  TraceScope trace(fn, &rc);
  RecordBuffer buf;
  rc = beginUpdate(fn, mask, newRecord, pattern != nullptr && newRecord != nullptr, GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT,
                   GENREG_ACTION_CHANGE, &buf.p);
  if (rc != 0) return rc;
  u32 changes = 0;
  // same records that a matching line already equals the new record on all fields; such lines are
  // copied unchanged and are not counted as changes.
  bool same = false;
  GenRegTextLine line;
  for (;;) {
    u32 r = readLine(dataFile, line, &tmpFile);
    if (r == ECF_GENREG_EOF) break;
    if (r != 0) {
      rc = fail(fn, r == ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE ? r : ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 60);
      break;
    }
    if (parse(line, buf.p, fn) && MatchRecord(mask, buf.p, pattern) == 1) {
      if (MatchRecord(GENREG_ALL_FIELDS, buf.p, newRecord) == 1) {
        same = true;
      } else if (changes > 0 && !isFeatureSet(GENREG_FEATURE_DUPLICATES)) {
        rc = fail(fn, ECF_GENREG_DUPLICATE_MATCHING_RECORD, 70);
        break;
      } else {
        ++changes;
        // The new line keeps the old line's layout: its raw text is the template.
        char text[GENREG_LINE_SIZE];
        // The old raw text goes to FormatLine as a template. rawLength is never 0 here, since only
        // parsed lines, which are never cut, reach this branch.
        std::memcpy(text, line.raw, line.rawLength);
        text[line.rawLength] = '\0';
        if (FormatLine(newRecord, text) != 0) {
          rc = fail(fn, ECF_GENREG_FORMATLINE_INTO_RECORD_FAILED, 75);
          break;
        }
        text[sizeof text - 1] = '\0';
        line.rawLength = static_cast<u32>(std::strlen(text));
        std::memcpy(line.raw, text, line.rawLength);
        line.endsWithNewline = line.rawLength > 0 && text[line.rawLength - 1] == '\n';
      }
    }
    if (copyLine(tmpFile, line) != 0) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 80);
      break;
    }
  }
  if (rc == 0 && changes == 0 && !same) rc = fail(fn, ECF_GENREG_NO_MATCHING_RECORD_FOUND, 90);
  // When only identical matches were found, the pass still counts as successful and closes with
  // the change action, but the caller gets ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC.
  if (rc == 0 && same) rc = ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC;
  const bool passOk = rc == 0 || rc == ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC;
  u32 c = CloseReg(passOk ? GENREG_ACTION_CHANGE : GENREG_ACTION_READ);
  if (passOk && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 100);
  // Verification runs only for a real change; otherwise, after a good close, the temporary file is
  // deleted. A delete failure is reported only for the same-record result.
  if (isFeatureSet(GENREG_FEATURE_VERIFY)) {
    if (rc == 0) {
      if (Verify(GENREG_ACTION_CHANGE, mask, newRecord, pattern) != 0) rc = fail(fn, ECF_GENREG_VERIFICATION_FAILURE, 110);
    } else if (c == 0) {
      int err = genregsys::fileDelete(tmpPath);
      if (err != 0 && rc == ECF_GENREG_NEW_REC_SAME_AS_EXISTING_REC) rc = fail(fn, ECF_GENREG_FAILED_TO_DELETE_TMP_FILE, 120);
    }
  }
  return rc = finishUpdate(rc, fn);
}

u32 GenRegText::Delete(u64 mask, void* pattern) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegText_Delete;
  TraceScope trace(fn, &rc);
  RecordBuffer buf;
  rc = beginUpdate(fn, mask, pattern, pattern != nullptr, GENREG_LOCK_EXCLUSIVE | GENREG_LOCK_WAIT, GENREG_ACTION_DELETE,
                   &buf.p);
  if (rc != 0) return rc;
  u32 deleted = 0;
  GenRegTextLine line;
  for (;;) {
    u32 r = readLine(dataFile, line, &tmpFile);
    if (r == ECF_GENREG_EOF) break;
    if (r != 0) {
      rc = fail(fn, r == ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE ? r : ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 60);
      break;
    }
    // Matched lines are left out of the temporary file; every other line is copied.
    if (parse(line, buf.p, fn) && MatchRecord(mask, buf.p, pattern) == 1) {
      if (deleted > 0 && !isFeatureSet(GENREG_FEATURE_DUPLICATES)) {
        rc = fail(fn, ECF_GENREG_DUPLICATE_MATCHING_RECORD, 70);
        break;
      }
      ++deleted;
    } else if (copyLine(tmpFile, line) != 0) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_WRITE_TO_TMP_FILE, 75);
      break;
    }
  }
  if (rc == 0 && deleted == 0) rc = fail(fn, ECF_GENREG_NO_MATCHING_RECORD_FOUND, 80);
  u32 c = CloseReg(rc == 0 ? GENREG_ACTION_DELETE : GENREG_ACTION_READ);
  if (rc == 0 && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 90);
  if (isFeatureSet(GENREG_FEATURE_VERIFY)) {
    if (rc == 0) {
      if (Verify(GENREG_ACTION_DELETE, mask, nullptr, pattern) != 0) rc = fail(fn, ECF_GENREG_VERIFICATION_FAILURE, 100);
    } else if (c == 0) {
      genregsys::fileDelete(tmpPath);
    }
  }
  return rc = finishUpdate(rc, fn);
}

// Walks the original registry and the temporary file side by side, skipping identical pairs; each
// difference must be explained by the action. Example of a delete: original A, B, C, temporary A,
// C, with B matching: (A, A) is skipped; B matches, so count becomes 1; C then equals the
// temporary C, both sides read on and end together.
u32 GenRegText::Verify(u32 action, u64 mask, void* newRecord, void* pattern) {
  u32 rc = 0;
  const u32 fn = ECF_FN_GenRegText_Verify;
  TraceScope trace(fn, &rc);
  if (CheckFuncPtrs() != 0) return rc = fail(fn, ECF_GENREG_FUNCTION_PTRS_INVALID, 10);
  u32 maxSize = 0;
  if ((rc = maxRecordSize(fn, &maxSize)) != 0) return rc;
  RecordBuffer o, t;
  if (!o.allocate(maxSize)) return rc = fail(fn, ECF_GENREG_ORIGRECORD_MALLOC_FAILURE, 20);
  if (!t.allocate(maxSize)) return rc = fail(fn, ECF_GENREG_TEMPRECORD_MALLOC_FAILURE, 30);
  if (OpenReg(GENREG_ACTION_VERIFIED) != 0) return rc = fail(fn, ECF_GENREG_FAILED_TO_OPEN_REGISTRY, 40);

  GenRegTextLine ol, tl;
  bool oParsed = false, tParsed = false;
  auto readO = [&]() {
    u32 r = readLine(dataFile, ol, nullptr);
    if (r == 0) {
      std::memset(o.p, 0, maxSize);
      oParsed = parse(ol, o.p, fn);
    }
    return r;
  };
  auto readT = [&]() {
    u32 r = readLine(tmpRead_, tl, nullptr);
    if (r == 0) {
      std::memset(t.p, 0, maxSize);
      tParsed = parse(tl, t.p, fn);
    }
    return r;
  };
  // Identical: the same bytes (a last registry line may lack its newline), or two records equal
  // on every field.
  auto identical = [&]() {
    // Cut lines are equal only when both are cut with the same byte count and hash.
    if (ol.cut || tl.cut) return ol.cut && tl.cut && ol.total == tl.total && ol.hash == tl.hash;
    if (ol.rawLength == tl.rawLength && std::memcmp(ol.raw, tl.raw, ol.rawLength) == 0) return true;
    // A last original line without its newline equals its copy, since copyLine adds one.
    if (!ol.endsWithNewline && tl.endsWithNewline && tl.rawLength == ol.rawLength + 1 &&
        std::memcmp(ol.raw, tl.raw, ol.rawLength) == 0) {
      return true;
    }
    return oParsed && tParsed && MatchRecord(GENREG_ALL_FIELDS, o.p, t.p) == 1;
  };
  auto oMatches = [&]() { return oParsed && MatchRecord(mask, o.p, pattern) == 1; };

  u32 count = 0;
  u32 ro = readO();
  u32 rt = readT();
  while (rc == 0 && ro == 0 && rt == 0) {
    if (identical()) {
      ro = readO();
      rt = readT();
      continue;
    }
    // A changed line: the original must match the pattern and the temporary line must equal the
    // new record on all fields.
    if (action == GENREG_ACTION_CHANGE) {
      if (!oMatches()) {
        rc = fail(fn, ECF_GENREG_CHANGE_RECORD_DOES_NOT_MATCH_ORIGRECORD, 50);
      } else if (!tParsed || MatchRecord(GENREG_ALL_FIELDS, t.p, newRecord) != 1) {
        rc = fail(fn, ECF_GENREG_CHANGE_NEWRECORD_DOES_NOT_MATCH_TEMPRECORD, 60);
      } else {
        ++count;
        ro = readO();
        rt = readT();
      }
    } else if (action == GENREG_ACTION_DELETE) {
      // Deleted lines: original lines must match one after another until an original line is
      // identical to the current temporary line.
      for (;;) {
        if (!oMatches()) {
          rc = fail(fn, ECF_GENREG_DELETED_RECORD_DOES_NOT_MATCH_ORIGRECORD, 70);
          break;
        }
        ++count;
        ro = readO();
        if (ro == ECF_GENREG_EOF) {
          rc = fail(fn, ECF_GENREG_ORIGINAL_REG_FILE_IS_SHORT_FOR_DELETE, 80);
          break;
        }
        if (ro != 0 || identical()) break;
      }
      if (rc == 0 && ro == 0) {
        ro = readO();
        rt = readT();
      }
    } else {
      // For an add, no difference may come before the original ends.
      rc = fail(fn, ECF_GENREG_DIFF_IN_MIDDLE_OF_REGISTRY_FOR_ADD, 90);
    }
  }
  if (rc == 0) {
    if (ro != 0 && ro != ECF_GENREG_EOF) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 100);
    } else if (rt != 0 && rt != ECF_GENREG_EOF) {
      rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_TEMP_FILE, 110);
    } else if (action == GENREG_ACTION_CHANGE) {
      // For a change, both files must end together.
      if (ro != rt) rc = fail(fn, ECF_GENREG_DIFF_RECORD_COUNT_IN_FILES_FOR_CHANGE, 120);
    } else if (action == GENREG_ACTION_DELETE) {
      // Deleted records at the end of the original: every remaining original line must match, and
      // the temporary file must have no lines left.
      while (rc == 0 && ro == 0) {
        if (!oMatches()) {
          rc = fail(fn, ECF_GENREG_CHANGE_NEWRECORD_DOES_NOT_MATCH_TEMPRECORD, 130);
          break;
        }
        ++count;
        ro = readO();
      }
      if (rc == 0 && ro != ECF_GENREG_EOF) rc = fail(fn, ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE, 135);
      if (rc == 0 && rt == 0) rc = fail(fn, ECF_GENREG_ORIGINAL_REG_FILE_IS_SHORT_FOR_DELETE, 140);
    } else if (action == GENREG_ACTION_ADD) {
      // For an add, the original must have ended with exactly one more temporary line, equal to
      // the new record, and nothing after it.
      if (ro != ECF_GENREG_EOF || rt != 0) {
        rc = fail(fn, ECF_GENREG_TEMP_REG_FILE_IS_SHORT_FOR_ADD, 150);
      } else if (!tParsed || MatchRecord(GENREG_ALL_FIELDS, t.p, newRecord) != 1) {
        rc = fail(fn, ECF_GENREG_ADDED_RECORD_DOES_NOT_MATCH, 160);
      } else {
        ++count;
        rt = readT();
        if (rt != ECF_GENREG_EOF) rc = fail(fn, ECF_GENREG_ADDED_MORE_THAN_ONE_RECORD, 170);
      }
    }
  }
  // count is the number of changed, deleted or added records: more than one needs the duplicates
  // feature, and none at all means the action changed nothing.
  if (rc == 0 && count > 1 && !isFeatureSet(GENREG_FEATURE_DUPLICATES)) {
    rc = fail(fn, ECF_GENREG_MORE_THAN_ONE_DIFF_AND_DUP_FEATURE_NOT_ACTIVE, 180);
  }
  if (rc == 0 && count == 0) rc = fail(fn, ECF_GENREG_VERIFICATION_DETECTED_NO_CHANGE, 190);
  u32 c = CloseReg(rc == 0 ? GENREG_ACTION_VERIFIED : GENREG_ACTION_READ);
  if (rc == 0 && c != 0) rc = fail(fn, ECF_GENREG_FAILED_TO_CLOSE_REGISTRY, 200);
  return rc;
}
