// Page-file-backed file mappings and their views, as CreateFileMapping and MapViewOfFileEx give
// them.
//
// A mapping is a named (or unnamed) object of platform/namedobject.h whose backing is a POSIX
// shared-memory object of the mapping's size, zero-filled at creation. It lives while a handle or
// a view of it lives anywhere: a view keeps its mapping alive after CloseHandle, as on Windows.
//
//     HANDLE mapping = CreateFileMapping(&attributes, PAGE_READWRITE, 0, 4096, "name");
//     bool existed = GetLastError() == ERROR_ALREADY_EXISTS;   // opened, not created
//     void* view = MapViewOfFileEx(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0, nullptr);
//     ...
//     UnmapViewOfFile(view);
//     CloseHandle(mapping);                                     // the last one removes it
//
// Only mappings of the page file exist here (the product maps its files through OSSHFile), so
// CreateFileMapping takes no file handle. A mapping of size 0 is refused with 87, as Windows
// refuses an empty page-file mapping. The size of an existing mapping is kept when a create opens
// it. A preferred view address is honoured exactly or the view fails with
// ERROR_INVALID_ADDRESS (487), as MapViewOfFileEx does.
#pragma once

#include <cstddef>

#include "platform/handle.h"
#include "platform/process.h"  // SECURITY_ATTRIBUTES
#include "platform/wintypes.h"

namespace tarn::platform {

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

inline constexpr DWORD FILE_MAP_COPY = 0x0001;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// CreateFileMapping on the page file: a new mapping of sizeHigh:sizeLow bytes with the
// permissions of `attributes` (platform/namedobject.h), or the existing one of that name with
// ERROR_ALREADY_EXISTS as the last error (0 otherwise). Null with the last error on failure: 87
// for a size of 0 or a protection other than PAGE_READONLY or PAGE_READWRITE, 206 for a name
// over 263 characters, 5 when the existing object belongs to another user who did not let
// everyone in.
HANDLE CreateFileMapping(const SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                         const char* name);

// OpenFileMapping: the existing mapping `name` for `access` (FILE_MAP_*); the handle is
// inheritable when asked (it matters only to CreateProcess, which passes no mapping on here).
// Null with ERROR_FILE_NOT_FOUND (2) when no such mapping lives.
HANDLE OpenFileMapping(DWORD access, BOOL inheritHandle, const char* name);

// MapViewOfFileEx: maps `bytes` of the mapping (0: from the offset to the end) at `baseAddress`
// (null: where the system chooses). The access may not exceed what the handle was opened for
// (5). Null with the last error on failure.
void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t bytes,
                      void* baseAddress);

// UnmapViewOfFile: the view that starts at `address`. FALSE with ERROR_INVALID_ADDRESS (487) for
// an address that starts no view.
BOOL UnmapViewOfFile(const void* address);

struct MEMORY_BASIC_INFORMATION {
  void* BaseAddress;
  void* AllocationBase;
  DWORD AllocationProtect;
  std::size_t RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_MAPPED = 0x40000;

// VirtualQueryEx of the current process, for addresses inside views: fills `info` for the pages
// from `address`'s page to the end of its view (RegionSize is a whole number of pages) and
// returns sizeof(MEMORY_BASIC_INFORMATION); 0 with 87 for an address in no view or a record
// shorter than MEMORY_BASIC_INFORMATION.
std::size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, std::size_t length);

}  // namespace tarn::platform
