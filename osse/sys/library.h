// Dynamic libraries: OSSHLibrary loads one library and looks up its functions.
//
//     OSSHLibrary library;
//     library.load("tarngenreg.dll", 0);              // finds libtarngenreg.so (platform/library.h)
//     void (*open)() = nullptr;
//     library.getFuncAddress("ossOpenInstanceList", &open);
//     ...
//     library.unload();                               // the destructor does not unload
//
// Libraries are found by their Windows names through the platform's module loader: a name is tried
// as given, then as libX.so for X.dll, beside the running program first, then on the loader's
// search path. A library that no candidate finds gives ECF_LIB_CANNOT_LOAD; a file that is found
// but is no library for this process gives the mapping of ERROR_BAD_EXE_FORMAT.
//
// Load options (the second argument of load; other bits are ignored):
//   OSS_LIB_LOAD_QUIET               failures write no log record
//   OSS_LIB_LOAD_NO_RESOLVE          the library's functions are bound when first called instead
//                                    of at load (DONT_RESOLVE_DLL_REFERENCES; its start-up code
//                                    still runs on Linux)
//   OSS_LIB_LOAD_IGNORE_AUTHZ        passed on; no effect on Linux (LOAD_IGNORE_CODE_AUTHZ_LEVEL)
//   OSS_LIB_LOAD_AS_DATAFILE         passed on; no effect on Linux (LOAD_LIBRARY_AS_DATAFILE)
//   OSS_LIB_LOAD_ALTERED_SEARCH_PATH passed on; no effect on Linux (LOAD_WITH_ALTERED_SEARCH_PATH)
#pragma once

#include <cstdint>

#include "osse/sys/latch.h"  // OSS_VERSION_STAMP
#include "platform/library.h"

inline constexpr std::uint32_t OSS_LIB_LOAD_QUIET = 0x2;
inline constexpr std::uint32_t OSS_LIB_LOAD_NO_RESOLVE = 0x8;
inline constexpr std::uint32_t OSS_LIB_LOAD_IGNORE_AUTHZ = 0x10;
inline constexpr std::uint32_t OSS_LIB_LOAD_AS_DATAFILE = 0x20;
inline constexpr std::uint32_t OSS_LIB_LOAD_ALTERED_SEARCH_PATH = 0x40;

// OSSLibGetFuncAddressParam::options.
inline constexpr std::uint32_t OSS_LIB_QUIET = 0x1;

using OSSLibFunction = tarn::platform::FARPROC;

struct OSSLibGetFuncAddressParam {
  explicit OSSLibGetFuncAddressParam(const char* name = nullptr, std::uint32_t flags = 0) noexcept
      : functionName(name), options(flags) {}
  std::uint32_t version = OSS_VERSION_STAMP;
  const char* functionName;
  std::uint32_t options;  // OSS_LIB_QUIET
};

struct OSSLibGetFuncAddressInfo {
  std::uint32_t version = OSS_VERSION_STAMP;
  OSSLibFunction address = nullptr;
};

struct OSSLibGetFunctionAddressesParam {
  std::uint32_t version;              // OSS_VERSION_STAMP
  std::uint32_t count;
  const char* const* functionNames;   // count names
};

class OSSHLibrary {
 public:
  OSSHLibrary() noexcept = default;
  OSSHLibrary(const OSSHLibrary&) = delete;
  OSSHLibrary& operator=(const OSSHLibrary&) = delete;

  std::uint32_t load(const char* name, std::uint32_t options) noexcept;
  std::uint32_t unload() noexcept;
  bool isLoaded() const noexcept { return m_bLoaded; }

  std::uint32_t getFuncAddress(const OSSLibGetFuncAddressParam* param, OSSLibGetFuncAddressInfo* info) noexcept;
  // The short form (options 0): *address is written only when the function was found.
  std::uint32_t getFuncAddress(const char* name, OSSLibFunction* address) noexcept;
  template <typename Function>
  std::uint32_t getFuncAddress(const char* name, Function** address) noexcept {
    OSSLibFunction found = nullptr;
    const std::uint32_t rc = getFuncAddress(name, &found);
    if (rc == 0) *address = reinterpret_cast<Function*>(found);
    return rc;
  }
  // Looks up every name; ECF_PARTIAL_INFO when some were missing (their entries null), 0 when all
  // were found; any other failure stops the walk and is returned.
  std::uint32_t getFunctionAddresses(const OSSLibGetFunctionAddressesParam* param, OSSLibFunction* addresses) noexcept;

  tarn::platform::HMODULE m_hModule = nullptr;
  bool m_bLoaded = false;
};
