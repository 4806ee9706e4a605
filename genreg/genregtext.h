// Text record files: a registry file an administrator may open in an editor. One record per
// logical line; with GENREG_FEATURE_CONTINUATION a physical line ending in a backslash continues
// on the next one. What a line means is the record type's business: its ParseLine turns a line
// into a record, its FormatLine a record into a line (GenRegVarVal, GenRegServices).
//
// Every update copies the lines it does not touch byte for byte: comments, blank lines, lines that
// do not parse, the layout of other records and CR-LF line ends all survive. A CR-LF pair reads as
// a newline. A changed line keeps the old line's layout as far as FormatLine can (its template is
// the old line's raw text).
//
// Over-long lines. Each action reads through two GENREG_LINE_SIZE buffers, so a logical line of
// more than GENREG_LINE_SIZE - 1 bytes is seen only in part. Such a line is never parsed, never
// matched and never changed: updates copy all its bytes unchanged (the part read and the rest),
// searches pass it over, and a GetNext with mask 0 returns it as a zero-filled record. A cut is
// never turned into two lines or into a shortened value.
//
// Records are buffers of GetMaxRecordSize bytes that hold pointers into their own copy of the line;
// a record handed out by Get or GetNext is parsed again into the caller's buffer, so its pointers
// point into that buffer (and stay valid while it does, wherever the caller copies nothing).
//
// Concurrency and commits are the engine's (genregfile.h): updates hold the lock file and commit
// the temporary file by rename; readers read one complete version.
#pragma once

#include <cstdio>

#include "genreg/genregfile.h"

inline constexpr u32 GENREG_LINE_SIZE = 2048;  // raw and logical line buffers, terminator included

// ParseLine: fills `record` (GetMaxRecordSize bytes) from the logical line; 0 or a code (the line
// is then not a record: searches pass it over, updates copy it unchanged).
using GenRegParseLineFn = u32 (*)(void* record, const char* line);
// FormatLine: `line` (GENREG_LINE_SIZE bytes) holds the template (the old line of a Change, empty
// for an Add) and receives the new line, ended by a newline.
using GenRegFormatLineFn = u32 (*)(const void* record, char* line);

// Read by GenRegVarVal's FormatLine: a new line is written "name=value" when true, "name = value"
// when false. Process-wide and unlocked; the GenRegVarVal constructor resets it to false.
extern bool bCompactFormattedLine;

// Reads one logical line of `stream` into `raw` (the physical lines as read, one after the other)
// and `logical` (the line with every backslash-newline dropped when `joinContinuations`, the final
// newline kept, CR-LF read as a newline), each of `size` bytes. Returns `raw` when anything was
// read, null at the end of the stream or on a bad argument (*rc ECF_GENREG_BAD_ARGUMENT). At the
// end *rc is ECF_GENREG_END_OF_LINE (also with `raw` returned, for a continued line whose
// continuation is missing), else 0. `rc` may be null.
char* GenRegReadLine(char* raw, char* logical, u32 size, std::FILE* stream, u32* rc, bool joinContinuations);

// Writes `line` folded into physical lines of `width` characters, each but the last ended by a
// backslash and a newline: the first holds width - 1 characters of the line, every further one
// width - 2. The caller supplies a final newline in `line` if one is wanted. Refused, with nothing
// written: a null line or stream, or a width below 3 (ECF_GENREG_BAD_ARGUMENT: width 1 or 2 leaves
// no room for the line's own characters); a folded form longer than GENREG_LINE_SIZE - 1
// (ECF_BUFFER_TOO_SMALL).
u32 GenRegWriteLine(const char* line, u32 width, std::FILE* stream);

struct GenRegTextLine;

class GenRegText : public GenRegFile {
 public:
  GenRegText();
  ~GenRegText();

  u32 Add(u64 fieldMask, void* record);
  u32 Change(u64 fieldMask, void* pattern, void* newRecord);
  u32 Delete(u64 fieldMask, void* pattern);
  u32 Get(u64 fieldMask, void* pattern, void* out);
  u32 GetNext(u64 fieldMask, void* pattern, void* out);

  // Internal, used by the actions.
  u32 CheckFuncPtrs();
  u32 Verify(u32 action, u64 fieldMask, void* newRecord, void* pattern);
  // Appends the formatted record as a line to `out`.
  u32 AppendLine(GenRegOutStream& out, const void* record);

  GenRegParseLineFn ParseLine;
  GenRegFormatLineFn FormatLine;

 private:
  u32 maxRecordSize(u32 functionId, u32* size);
  // Reads the next logical line of `stream`; a line over the buffers is copied whole to `copy`
  // when given. 0, ECF_GENREG_EOF, or ECF_GENREG_FAILED_TO_READ_FROM_ORIG_FILE.
  u32 readLine(GenRegStream& stream, GenRegTextLine& line, GenRegOutStream* copy);
  // Parses the line into `record`; false for a line that is not a record (logged).
  bool parse(const GenRegTextLine& line, void* record, u32 functionId);
  // Writes a line as read, with a newline added to a last line that lacks one.
  static u32 copyLine(GenRegOutStream& out, const GenRegTextLine& line);
  u32 search(GenRegStream& stream, u64 fieldMask, const void* pattern, void* out, u32 maxSize, u32 functionId);
  // The start of an update: the arguments, the table, `validated` against the mask, a record
  // buffer of GetMaxRecordSize bytes into *buffer (the caller frees it), Lock and OpenReg. 0, or
  // the action's code with the lock let go again.
  u32 beginUpdate(u32 functionId, u64 fieldMask, void* validated, bool argumentsGiven, u32 lockOptions, u32 action,
                  unsigned char** buffer);
  u32 finishUpdate(u32 rc, u32 functionId);
};
