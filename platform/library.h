// Dynamic libraries loaded by name: LoadLibrary, GetProcAddress and FreeLibrary of kernel32.
//
// The product asks for its libraries and the outside components by their Windows names
// ("tarngenreg.dll", "CLUSAPI.DLL"). A name is tried as given, then for a name X.dll (the ".dll"
// matched without regard to case) as lib<X>.so.<major> with this release's major version (the
// run-time name of the product's libraries, which an installation without the development links
// has alone) and as lib<X>.so: first in the directory of the running program, then in the
// machine's system directory (windows/system32 below the platform root, where Windows too looks
// next and where the tests install outside components such as the message library), then on the
// loader's normal search path (the run path, LD_LIBRARY_PATH, the system directories), last in
// the platform layer's own directory, where the product's libraries are installed (its run path
// names it, so the search path finds them there already, save in a sanitizer build, whose
// interposed loader searches without that run path). So "tarngenreg.dll" finds
// libtarngenreg.so.9 or libtarngenreg.so beside the program or in the library directory, and a
// stand-in built under its Windows name ("CLUSAPI.DLL") is found as it is. A name holding '/' is
// a path and is tried only as given.
//
// Each successful LoadLibraryA counts one reference, which FreeLibrary gives back; the library
// is unloaded when the last goes (the dynamic loader's own counting, as Windows counts).
// Failures: ERROR_MOD_NOT_FOUND (126) when no candidate exists, ERROR_BAD_EXE_FORMAT (193) when
// a file was found but is no library for this process, ERROR_PROC_NOT_FOUND (127) for a missing
// function, ERROR_INVALID_PARAMETER for a null or empty name, ERROR_INVALID_HANDLE for a null
// module. Symbols are resolved at load (RTLD_NOW) and kept local to the library, so two stand-ins
// exporting the same names do not see each other's.
#pragma once

#include "platform/wintypes.h"

namespace tarn::platform {

struct ModuleObject;
using HMODULE = ModuleObject*;
using FARPROC = void (*)();

HMODULE LoadLibraryA(const char* name);

// LoadLibraryEx's flags. Only DONT_RESOLVE_DLL_REFERENCES changes anything here: the library's
// functions are then bound when first called (lazy binding) rather than at load, which is as near
// as the dynamic loader comes (its start-up code still runs). The others are accepted and have no
// effect: the loader has no code-authorisation levels, a library's dependencies are found
// through its own run path whatever the search order, and it maps no library as plain data.
inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
inline constexpr DWORD LOAD_IGNORE_CODE_AUTHZ_LEVEL = 0x00000010;
// `file` is reserved and must be null (87 otherwise), as on Windows.
HMODULE LoadLibraryExA(const char* name, void* file, DWORD flags);
// The address of the exported function `name`, to be cast to its type; null with 127 when the
// library has none.
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

// The module `name` when some code of the process loaded it already, else null with
// ERROR_MOD_NOT_FOUND; nothing is loaded and no reference is counted (as on Windows, the handle
// stays valid only while the module's loads hold it). A name without '/' is a module name: it
// matches a loaded module whose file name (the last component of its path) equals the name, or
// lib<X>.so for X.dll, without regard to case, as Windows compares module names, wherever the
// module was loaded from. A name holding '/' matches the module loaded from that file. A null
// name is the running program.
HMODULE GetModuleHandleA(const char* name);

}  // namespace tarn::platform
