// Ready-made record types over the registry engine:
//   GenRegBinVarVal  name/value pairs of 36 bytes in a binary registry file;
//   GenRegVarVal     "name = value  # comment" lines of a text registry file, with typed getters;
//   GenRegServices   lines of a services file: "name  port/protocol  aliases...  # comment".
// Each constructor takes the registry file's path and reports a failure through *rc (null or
// empty path ECF_GENREG_NULL_ARGUMENT, 254 characters or more ECF_GENREG_ARGUMENT_TOO_LARGE, or
// what setting the companion names gave); such an object keeps its table but has no names, and
// its actions fail. All actions come from GenRegBin / GenRegText.
#pragma once

#include <cstdint>

#include "genreg/genregbin.h"
#include "genreg/genregtext.h"

inline constexpr u32 GENREG_RECORD_PATH_LIMIT = 254;  // paths of this length or more are refused

// ---------------------------------------------------------------------------------------------
// GenRegBinVarVal: stored as is, these 36 bytes follow the length prefix in the file.
struct GenRegBinVarValRecord {
  char Variable[16];  // NUL-terminated; match bit 0x1 (exact)
  std::int32_t Value; // little-endian; match bit 0x2
  char Comment[16];   // NUL-terminated; never compared
};
static_assert(sizeof(GenRegBinVarValRecord) == 36, "the stored record is 36 bytes");

inline constexpr u64 GENREG_BINVARVAL_VARIABLE = 0x1;
inline constexpr u64 GENREG_BINVARVAL_VALUE = 0x2;

class GenRegBinVarVal : public GenRegBin {
 public:
  GenRegBinVarVal(const char* path, u32* rc);
  ~GenRegBinVarVal();
  // "   Variable = |%s|", "   Value    = %i", "   Comment  = |%s|" on standard output.
  static u32 PrintRecord(const void* record);
};

// ---------------------------------------------------------------------------------------------
// GenRegVarVal: one variable per line. Records point into their own `line`.
inline constexpr u32 GENREG_VARVAL_COMMENT = 0x1;   // the line has a comment
inline constexpr u32 GENREG_VARVAL_CONTAINS = 0x2;  // the line assigns a value
inline constexpr u64 GENREG_VARVAL_VARIABLE = 0x1;  // match bits
inline constexpr u64 GENREG_VARVAL_VALUE = 0x2;

struct GenRegVarValRecord {
  u32 flags;
  char* Comment;   // text after "#", or null
  char* Variable;  // name before "=", or null
  char* Value;     // text after "=", a quoted value with its quotes; or null
  char line[GENREG_LINE_SIZE];
};

class GenRegVarVal : public GenRegText {
 public:
  GenRegVarVal(const char* path, u32* rc);
  ~GenRegVarVal();

  // "Record Dump:", then Variable, Value (each when present), Contains, Comment (when present).
  static u32 PrintRecord(const void* record);

  // The value of `variable` as text. *value points into a record this object holds: it stays
  // valid until the next getter call on this object or the object's destruction, whichever comes
  // first. False when the variable is missing or the file cannot be read.
  bool GetStringValue(const char* variable, const char** value);
  // Typed values: false when the variable is missing or its whole text does not convert (a quoted
  // value keeps its quotes and so converts to no number). Booleans are the words of
  // ossStrToBoolean; integers are base 10 and within their 32-bit range.
  bool GetBooleanValue(const char* variable, bool* value);
  bool GetDoubleValue(const char* variable, double* value);
  bool GetSintValue(const char* variable, std::int32_t* value);
  bool GetUintValue(const char* variable, u32* value);

  // The record-operation table.
  static u32 ParseLineFn(void* record, const char* line);
  static u32 FormatLineFn(const void* record, char* line);
  static u32 MatchRecordFn(u64 mask, const void* stored, const void* pattern);
  static u32 ValidateRecordFn(u64 mask, void* record);
  static u32 GetMaxRecordSizeFn(u32* size);
  static u32 GetRecordSizeFn(const void* record, u32* size);

 private:
  GenRegVarValRecord found_;  // the record of the last GetStringValue
};

// ---------------------------------------------------------------------------------------------
// GenRegServices: one service per line.
inline constexpr u32 GENREG_SERVICES_COMMENT = 0x1;       // a comment (or a line of just a newline)
inline constexpr u32 GENREG_SERVICES_ENTRY = 0x2;         // a service entry
inline constexpr u32 GENREG_SERVICES_BAD_PROTOCOL = 0x4;  // protocol not one of udp tcp ddp divert
inline constexpr u64 GENREG_SERVICES_NAME = 0x1;           // match bits
inline constexpr u64 GENREG_SERVICES_PORT = 0x2;
inline constexpr u64 GENREG_SERVICES_PROTOCOL = 0x4;
inline constexpr u32 GENREG_SERVICES_MAX_ALIASES = 127;   // a line with more is not parsed

struct GenRegServicesRecord {
  u32 flags;
  char* comment;
  char* name;
  char** aliases;  // null, or aliasList
  u32 port;        // the 16-bit port number in network byte order
  char* protocol;
  char line[GENREG_LINE_SIZE];
  char* aliasList[GENREG_SERVICES_MAX_ALIASES + 1];  // ended by a null
};

class GenRegServices : public GenRegText {
 public:
  GenRegServices(const char* path, u32* rc);
  ~GenRegServices();

  // "   name     = |%s|", "   port     = %d", "   protocol = |%s|", "   comment  = |%s|" (NULL
  // for an absent text).
  static u32 PrintRecord(const void* record);

  static u32 ParseLineFn(void* record, const char* line);
  static u32 FormatLineFn(const void* record, char* line);
  static u32 MatchRecordFn(u64 mask, const void* stored, const void* pattern);
  static u32 ValidateRecordFn(u64 mask, void* record);
  static u32 GetMaxRecordSizeFn(u32* size);
  static u32 GetRecordSizeFn(const void* record, u32* size);
};

// A port number in host order as GenRegServicesRecord::port holds it, and back.
u32 GenRegServicesPort(std::uint16_t hostPort);
std::uint16_t GenRegServicesHostPort(u32 port);
