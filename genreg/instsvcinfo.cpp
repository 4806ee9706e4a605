// The exported instance and service lists and lookups (see instsvcinfo.h): the Windows profile
// registry walk of ntprofile.cpp behind the codes this library's callers compare against.
#include "genreg/instsvcinfo.h"

#include <cstring>

#include "genreg/genregsys.h"
#include "genreg/ntprofile.h"
#include "osse/diag/ecf.h"

using genregsys::fail;
using genregsys::TraceScope;

namespace {

// A lookup's failure other than "no such entry": logged with the walk's own code, which the
// caller does not get to see, then reported as the lookup's code.
std::uint32_t LookupFailed(std::uint32_t fn, std::uint32_t walkCode, std::uint32_t lookupCode, std::uint32_t probe) {
  genregsys::logFailure(fn, walkCode, probe, 3);
  genregsys::traceError(fn, probe, lookupCode);
  return lookupCode;
}

}  // namespace

// Both pointers are checked before any walk is allocated, so a rejected call leaves nothing to
// close. Every return assigns `rc`, the variable whose address the TraceScope holds, so the traced
// code is the one returned.
std::uint32_t ossOpenInstanceList(char* listType, void** handle, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_ossOpenInstanceList;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  // Only null is caught here; a non-null text other than "TARN" or "DAS" is rejected inside
  // NTOpenInstanceList, under that function's own probe.
  if (listType == nullptr) return rc = fail(fn, ECF_GENREG_SERVICENAME_PARAMETER_IS_NULL, 10);
  if (handle == nullptr) return rc = fail(fn, ECF_GENREG_INVALID_GLOB_REG_HANDLE, 20);
  genregnt::InstanceWalk* walk = nullptr;
  rc = genregnt::NTOpenInstanceList(&walk, listType, use64BitView);
  // The walk's code goes to `fail` along with the list type, so the log shows which list could not
  // be opened.
  if (rc != 0) return rc = fail(fn, rc, 30, listType);
  *handle = walk;
  return rc;
}

// Forwards without reading the third argument, so both forms give the same list.
std::uint32_t ossOpenInstanceList(char* listType, void** handle, bool /*ignored*/, bool use64BitView) {
  return ossOpenInstanceList(listType, handle, use64BitView);
}

std::uint32_t ossGetNextInstance(void* handle, OSSInstanceInfo_t* out, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_ossGetNextInstance;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (handle == nullptr) return rc = fail(fn, ECF_GENREG_INVALID_GLOB_REG_HANDLE, 10);
  if (out == nullptr) return rc = fail(fn, ECF_GENREG_INSTANCE_INFO_POINTER_IS_NULL, 20);
  // `handle` must be a walk from ossOpenInstanceList that has not been closed yet; the cast cannot
  // tell any other pointer apart.
  rc = genregnt::NTGetNextInstance(static_cast<genregnt::InstanceWalk*>(handle), out, use64BitView);
  // End of list is an ordinary result and passes through without a log entry; every other walk
  // code is logged and replaced by the next-instance failure code.
  if (rc == 0 || rc == ECF_GENREG_EOF) return rc;
  return rc = LookupFailed(fn, rc, ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_INSTANCE, 30);
}

std::uint32_t ossCloseInstanceList(void* handle) {
  constexpr std::uint32_t fn = ECF_FN_ossCloseInstanceList;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (handle == nullptr) return rc = fail(fn, ECF_GENREG_INVALID_GLOB_REG_HANDLE, 10);
  // NTCloseInstanceList frees the walk and gives 0 for any non-null walk, so past the null check
  // this returns 0.
  return rc = genregnt::NTCloseInstanceList(static_cast<genregnt::InstanceWalk*>(handle));
}

std::uint32_t ossGetInstanceInfo(char* listType, std::uint64_t versionCode, char* instanceName, char* copyName,
                                 OSSInstanceInfo_t* out, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_ossGetInstanceInfo;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  // Unlike the list open, a null `listType` is accepted here and selects the instance list.
  if (out == nullptr) return rc = fail(fn, ECF_GENREG_INSTANCE_INFO_POINTER_IS_NULL, 10);
  // The walk takes every list type other than "TARN" (and null) for the administration servers
  // and upper-cases the wanted name, as the installer names instance keys.
  const char* kind = listType == nullptr || std::strcmp(listType, "TARN") == 0 ? "TARN" : "DAS";
  // `kind` can only be "TARN" or "DAS", so the walk's list-type check cannot reject this lookup.
  rc = genregnt::NTGetInstanceInfo(kind, versionCode, instanceName, copyName, out, use64BitView);
  if (rc == 0) return rc;
  if (rc == ECF_GENREG_EOF) return rc = ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO;  // not found: no failure to log
  return rc = LookupFailed(fn, rc, ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO, 20);
}

// A null copy name matches instances of every copy and of the pre-copy root.
std::uint32_t ossGetInstanceInfo(char* listType, std::uint64_t versionCode, char* instanceName, OSSInstanceInfo_t* out,
                                 bool use64BitView) {
  return ossGetInstanceInfo(listType, versionCode, instanceName, nullptr, out, use64BitView);
}

std::uint32_t ossOpenServiceList(void** handle, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_ossOpenServiceList;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (handle == nullptr) return rc = fail(fn, ECF_GENREG_INVALID_GLOB_REG_HANDLE, 10);
  genregnt::ServiceWalk* walk = nullptr;
  rc = genregnt::NTOpenServiceList(&walk, use64BitView);
  // Every open failure, the missing-copies-key case included, reaches the caller as
  // ECF_GENREG_OPEN_LIST_FAILURE; the walk's own code goes only to the log.
  if (rc != 0) return rc = LookupFailed(fn, rc, ECF_GENREG_OPEN_LIST_FAILURE, 20);
  *handle = walk;
  return rc;
}

std::uint32_t ossGetNextService(void* handle, OSSServiceInfo_t* out, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_ossGetNextService;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (handle == nullptr) return rc = fail(fn, ECF_GENREG_INVALID_GLOB_REG_HANDLE, 10);
  if (out == nullptr) return rc = fail(fn, ECF_GENREG_SERVICE_INFO_POINTER_IS_NULL, 20);
  rc = genregnt::NTGetNextService(static_cast<genregnt::ServiceWalk*>(handle), out, use64BitView);
  // As for instances: end of list passes unlogged, any other code is logged and replaced.
  if (rc == 0 || rc == ECF_GENREG_EOF) return rc;
  return rc = LookupFailed(fn, rc, ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_SERVICE, 30);
}

std::uint32_t ossCloseServiceList(void* handle) {
  constexpr std::uint32_t fn = ECF_FN_ossCloseServiceList;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (handle == nullptr) return rc = fail(fn, ECF_GENREG_INVALID_GLOB_REG_HANDLE, 10);
  return rc = genregnt::NTCloseServiceList(static_cast<genregnt::ServiceWalk*>(handle));
}

std::uint32_t ossGetServiceInfo(char* name, std::uint64_t versionCode, char* installPath, char* copyName,
                                OSSServiceInfo_t* out, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_ossGetServiceInfo;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (out == nullptr) return rc = fail(fn, ECF_GENREG_SERVICE_INFO_POINTER_IS_NULL, 10);
  // Null `name`, `installPath` and `copyName` are passed on unchanged; the walk skips the
  // comparison for each null.
  rc = genregnt::NTGetServiceInfo(name, versionCode, installPath, copyName, out, use64BitView);
  if (rc == 0) return rc;
  if (rc == ECF_GENREG_EOF) return rc = ECF_GENREG_FAILED_TO_GET_SERVICE_INFO;  // not found: no failure to log
  return rc = LookupFailed(fn, rc, ECF_GENREG_FAILED_TO_GET_SERVICE_INFO, 20);
}

std::uint32_t ossGetServiceInfo(char* name, std::uint64_t versionCode, char* installPath, OSSServiceInfo_t* out,
                                bool /*ignored*/) {
  // Callers of this form have always been answered from the default view, whatever they pass.
  return ossGetServiceInfo(name, versionCode, installPath, nullptr, out, false);
}

// The null check comes first, so a null record gets its own code rather than the unsupported one.
std::uint32_t ossSetInstanceInfo(OSSInstanceInfo_t* info) {
  constexpr std::uint32_t fn = ECF_FN_ossSetInstanceInfo;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (info == nullptr) return rc = fail(fn, ECF_GENREG_INSTANCE_INFO_POINTER_IS_NULL, 10);
  return rc = fail(fn, ECF_NOT_SUPPORTED, 20);
}

std::uint32_t ossSetServiceInfo(OSSServiceInfo_t* info) {
  constexpr std::uint32_t fn = ECF_FN_ossSetServiceInfo;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  if (info == nullptr) return rc = fail(fn, ECF_GENREG_SERVICE_INFO_POINTER_IS_NULL, 10);
  return rc = fail(fn, ECF_NOT_SUPPORTED, 20);
}

// Nothing is looked up or removed; only the instance name reaches the log, with the unsupported
// code.
std::uint32_t ossRemoveInstanceInfo(char* /*listType*/, std::uint64_t /*versionCode*/, char* instanceName) {
  constexpr std::uint32_t fn = ECF_FN_ossRemoveInstanceInfo;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  return rc = fail(fn, ECF_NOT_SUPPORTED, 10, instanceName);
}

// The service name is logged and nothing else is read.
std::uint32_t ossRemoveServiceInfo(char* name, std::uint64_t /*versionCode*/) {
  constexpr std::uint32_t fn = ECF_FN_ossRemoveServiceInfo;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  return rc = fail(fn, ECF_NOT_SUPPORTED, 10, name);
}
