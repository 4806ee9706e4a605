// Dynamic libraries loaded by name: LoadLibrary, GetProcAddress and FreeLibrary of kernel32.
//
// The product asks for its libraries and the outside components by their Windows names
// ("tarngenreg.dll", "CLUSAPI.DLL"). A name is tried as given, then as lib<X>.so for a name X.dll
// (the ".dll" matched without regard to case), first in the directory of the running program,
// then on the loader's normal search path (the run path, LD_LIBRARY_PATH, the system
// directories). So "tarngenreg.dll" finds libtarngenreg.so beside the program, and a stand-in
// built under its Windows name ("CLUSAPI.DLL") is found as it is. A name holding '/' is a path
// and is tried only as given.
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
// The address of the exported function `name`, to be cast to its type; null with 127 when the
// library has none.
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);

}  // namespace tarn::platform
