// Dynamic libraries. See library.h.
#include "osse/sys/library.h"

#include <cstring>

#include "osse/diag/ecf.h"
#include "osse/diag/log.h"
#include "osse/diag/syserror.h"
#include "osse/sys/fsinternal.h"
#include "platform/winerror.h"

namespace fs = tarn::osse::fs;
namespace tp = tarn::platform;

namespace {

// The loader's flags for the load options.
tp::DWORD loaderFlags(std::uint32_t options) noexcept {
  // Each recognised option bit maps to one loader flag, and OSS_LIB_LOAD_QUIET and unknown bits
  // add nothing; for example, options 0x2|0x8 give only DONT_RESOLVE_DLL_REFERENCES.
  tp::DWORD flags = 0;
  if (options & OSS_LIB_LOAD_NO_RESOLVE) flags |= tp::DONT_RESOLVE_DLL_REFERENCES;
  if (options & OSS_LIB_LOAD_IGNORE_AUTHZ) flags |= tp::LOAD_IGNORE_CODE_AUTHZ_LEVEL;
  if (options & OSS_LIB_LOAD_AS_DATAFILE) flags |= tp::LOAD_LIBRARY_AS_DATAFILE;
  if (options & OSS_LIB_LOAD_ALTERED_SEARCH_PATH) flags |= tp::LOAD_WITH_ALTERED_SEARCH_PATH;
  return flags;
}

// A null text counts as length 0, so log calls can pass a name that may be null without calling
// strlen on it.
std::uint32_t length(const char* text) noexcept { return text == nullptr ? 0 : static_cast<std::uint32_t>(std::strlen(text)); }

}  // namespace

std::uint32_t OSSHLibrary::load(const char* name, std::uint32_t options) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHLibrary_load;
  return fs::traced(fn, [&]() -> std::uint32_t {
    // A second load without an unload is refused, so the module handle already held is never
    // overwritten.
    if (m_bLoaded) return fs::argumentFailure(fn, ECF_LIB_ALREADY_LOADED, 10, name);
    // The state is cleared before the loader call, so a failed load leaves the object unloaded and
    // ready for another attempt.
    m_hModule = nullptr;
    m_bLoaded = false;
    const tp::DWORD flags = loaderFlags(options);
    tp::HMODULE module = tp::LoadLibraryExA(name, nullptr, flags);
    if (module != nullptr) {
      m_hModule = module;
      m_bLoaded = true;
      return 0;
    }
    // The error is read straight after the failed load, before any logging call can replace it.
    const tp::DWORD error = tp::GetLastError();
    const bool quiet = (options & OSS_LIB_LOAD_QUIET) != 0;
    const char* shown = name != nullptr ? name : "";
    std::uint32_t rc;
    // A module that is not found maps directly to ECF_LIB_CANNOT_LOAD at error level; any other
    // error goes through ossErrorMapSystem, which chooses both the code and the log level.
    if (error == tp::ERROR_MOD_NOT_FOUND) {
      rc = ECF_LIB_CANNOT_LOAD;
      if (!quiet)
        ossLogSysRC(nullptr, fn, ECF_FN_LoadLibraryExA, error, rc, 20, fs::kErrorLevel, 2, shown, length(shown),
                    OSS_LOG_TYPE_STRING, &flags, 4u, OSS_LOG_TYPE_HEX);
    } else {
      std::uint32_t level = fs::kErrorLevel;
      rc = ossErrorMapSystem(fn, 20, ECF_FN_LoadLibraryExA, error, &level);
      if (!quiet)
        ossLogSysRC(nullptr, fn, ECF_FN_LoadLibraryExA, error, rc, 20, level, 2, shown, length(shown),
                    OSS_LOG_TYPE_STRING, &flags, 4u, OSS_LOG_TYPE_HEX);
    }
    return fs::failed(fn, 20, rc);
  });
}

std::uint32_t OSSHLibrary::unload() noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHLibrary_unload;
  return fs::traced(fn, [&]() -> std::uint32_t {
    // Unloading an object that holds no library is reported as an argument failure.
    if (!m_bLoaded) return fs::argumentFailure(fn, ECF_LIB_NOT_LOADED, 10, nullptr);
    // When FreeLibrary fails, the handle and the loaded flag are kept, so the object still counts
    // as loaded and unload can be called again.
    if (!tp::FreeLibrary(m_hModule))
      return fs::failed(fn, 20,
                        ossSystemErrorHandler(fn, ECF_FN_FreeLibrary, tp::GetLastError(), 20, fs::kErrorLevel,
                                              OSS_ERROR_HANDLER_NO_ANALYSIS, nullptr, 0));
    m_hModule = nullptr;
    m_bLoaded = false;
    return 0;
  });
}

std::uint32_t OSSHLibrary::getFuncAddress(const OSSLibGetFuncAddressParam* param, OSSLibGetFuncAddressInfo* info) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHLibrary_getFuncAddress;
  return fs::traced(fn, [&]() -> std::uint32_t {
    // param is dereferenced only after checkVersion has accepted it; a null param is checked with
    // version 0.
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    if (info == nullptr) return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, param->functionName);
    const bool quiet = (param->options & OSS_LIB_QUIET) != 0;
    if (!m_bLoaded) {
      // The quiet option skips the argument-failure log but returns the same ECF_LIB_NOT_LOADED
      // code.
      if (quiet) return fs::failed(fn, 10, ECF_LIB_NOT_LOADED);
      return fs::argumentFailure(fn, ECF_LIB_NOT_LOADED, 10, param->functionName);
    }
    tp::FARPROC address = tp::GetProcAddress(m_hModule, param->functionName);
    if (address != nullptr) {
      // info is written only on success, so on failure the caller's earlier value stays.
      info->address = address;
      return 0;
    }
    const tp::DWORD error = tp::GetLastError();
    const char* shown = param->functionName != nullptr ? param->functionName : "";
    if (!quiet) {
      ossLogSysRC(nullptr, fn, ECF_FN_GetProcAddress, error, ECF_LIB_FUNC_NOT_FOUND, 20, fs::kErrorLevel, 1, shown,
                  length(shown), OSS_LOG_TYPE_STRING);
      // Two records are written: the system error from GetProcAddress, then the library's own
      // function-not-found record.
      ossLog(nullptr, fn, ECF_LIB_FUNC_NOT_FOUND, 30, fs::kErrorLevel, 1, shown, length(shown), OSS_LOG_TYPE_STRING);
    }
    return fs::failed(fn, 30, ECF_LIB_FUNC_NOT_FOUND);
  });
}

std::uint32_t OSSHLibrary::getFuncAddress(const char* name, OSSLibFunction* address) noexcept {
  // Options 0 mean a missing function is always logged by the full form.
  const OSSLibGetFuncAddressParam param(name, 0);
  OSSLibGetFuncAddressInfo info;
  const std::uint32_t rc = getFuncAddress(&param, &info);
  if (rc == 0 && address != nullptr) *address = info.address;
  return rc;
}

std::uint32_t OSSHLibrary::getFunctionAddresses(const OSSLibGetFunctionAddressesParam* param,
                                                OSSLibFunction* addresses) noexcept {
  constexpr std::uint32_t fn = ECF_FN_OSSHLibrary_getFunctionAddresses;
  return fs::traced(fn, [&]() -> std::uint32_t {
    if (const std::uint32_t rc = fs::checkVersion(fn, param, param == nullptr ? 0 : param->version); rc != 0) return rc;
    // With count 0 the arrays may be null, no lookup is made and 0 is returned.
    if (param->count != 0 && (param->functionNames == nullptr || addresses == nullptr))
      return fs::argumentFailure(fn, ECF_INVALID_PARAMETER, 5, nullptr);
    bool missing = false;
    for (std::uint32_t i = 0; i < param->count; ++i) {
      const char* name = param->functionNames[i];
      OSSLibFunction found = nullptr;
      const std::uint32_t rc = getFuncAddress(name, &found);
      // A missing name nulls its entry and the walk goes on; for example, three names with the
      // second missing give {a, null, c} and ECF_PARTIAL_INFO.
      if (rc == ECF_LIB_FUNC_NOT_FOUND) {
        addresses[i] = nullptr;
        missing = true;
        fs::argumentFailure(fn, rc, 10, name);
        continue;
      }
      // Any other failure, such as no library being loaded, stops the walk and leaves entries from
      // i onward untouched.
      if (rc != 0) {
        ossLogRC(nullptr, fn, ECF_FN_OSSHLibrary_getFuncAddress, rc, rc, 20, fs::kErrorLevel, 1,
                 name != nullptr ? name : "", length(name), OSS_LOG_TYPE_STRING);
        return fs::failed(fn, 20, rc);
      }
      addresses[i] = found;
    }
    return missing ? ECF_PARTIAL_INFO : 0;
  });
}
