// Which database instances and product services this machine has: the registry library's public
// interface over the Windows profile registry walk (genreg/ntprofile.h).
//
// Every function is exported under its C++ name, argument types in the symbol, so that callers
// that bind them at run time find them by their mangled names; those names are this library's
// interface, so the argument types below (the plain `char*` texts included) do not change.
// Each returns 0 or an ECF code and logs its failures.
//
// A list: open, next until ECF_GENREG_EOF (and ECF_GENREG_EOF at every later call), close. The
// handle is the walk state, allocated by the open and freed by the close, which is owed even
// after a failed next. A failure that belongs to one instance (its remote or cluster profile, a
// profile directory too long for the record) moves the list on; a failure to read the copy's
// version or install path or to open the instance key does not, so callers stop at the first
// failure. `use64BitView` adds KEY_WOW64_64KEY to every registry open.
#pragma once

#include <cstdint>

#include "genreg/instinfo.h"

#define OSS_INSTSVC_EXPORT __attribute__((visibility("default")))

// Instance lists. `listType` "TARN" lists database instances, "DAS" administration servers
// (exact comparison); another text ECF_GENREG_OPEN_LIST_FAILURE, null
// ECF_GENREG_SERVICENAME_PARAMETER_IS_NULL; no installed copy with such profiles (or no product
// key) ECF_GENREG_SERVICE_DOESNT_EXIST, with nothing stored in `handle`.
OSS_INSTSVC_EXPORT std::uint32_t ossOpenInstanceList(char* listType, void** handle, bool use64BitView);
// The same; the third argument has no effect.
OSS_INSTSVC_EXPORT std::uint32_t ossOpenInstanceList(char* listType, void** handle, bool ignored, bool use64BitView);
// Fills `out` (cleared by the caller) with the next instance: 0, ECF_GENREG_EOF or
// ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_INSTANCE.
OSS_INSTSVC_EXPORT std::uint32_t ossGetNextInstance(void* handle, OSSInstanceInfo_t* out, bool use64BitView);
OSS_INSTSVC_EXPORT std::uint32_t ossCloseInstanceList(void* handle);

// The first instance whose name equals the upper-cased `instanceName` (when given), whose copy is
// `copyName` (when given) and whose version is `versionCode` (unless 0). `listType` null or
// "TARN" searches instances, any other text administration servers. 0, else
// ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO.
OSS_INSTSVC_EXPORT std::uint32_t ossGetInstanceInfo(char* listType, std::uint64_t versionCode, char* instanceName,
                                                    char* copyName, OSSInstanceInfo_t* out, bool use64BitView);
OSS_INSTSVC_EXPORT std::uint32_t ossGetInstanceInfo(char* listType, std::uint64_t versionCode, char* instanceName,
                                                    OSSInstanceInfo_t* out, bool use64BitView);

// Service lists: one "TARN" entry per installed copy, one "DAS" before the first copy with
// administration servers, the pre-copy installation last (up to version 8). Open fails with
// ECF_GENREG_OPEN_LIST_FAILURE; next gives 0, ECF_GENREG_EOF or
// ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_SERVICE.
OSS_INSTSVC_EXPORT std::uint32_t ossOpenServiceList(void** handle, bool use64BitView);
OSS_INSTSVC_EXPORT std::uint32_t ossGetNextService(void* handle, OSSServiceInfo_t* out, bool use64BitView);
OSS_INSTSVC_EXPORT std::uint32_t ossCloseServiceList(void* handle);

// The first service whose name, install path and copy name equal those given (each when given)
// and whose version is `versionCode` (unless 0): 0, else ECF_GENREG_FAILED_TO_GET_SERVICE_INFO.
OSS_INSTSVC_EXPORT std::uint32_t ossGetServiceInfo(char* name, std::uint64_t versionCode, char* installPath,
                                                   char* copyName, OSSServiceInfo_t* out, bool use64BitView);
// The same without a copy name, always in the default registry view: `ignored` is accepted for
// the callers that pass it and selects nothing.
OSS_INSTSVC_EXPORT std::uint32_t ossGetServiceInfo(char* name, std::uint64_t versionCode, char* installPath,
                                                   OSSServiceInfo_t* out, bool ignored);

// Writers: the lists are the installer's registry entries, which this library does not write.
// A null record gives ECF_GENREG_INSTANCE_INFO_POINTER_IS_NULL or
// ECF_GENREG_SERVICE_INFO_POINTER_IS_NULL; otherwise ECF_NOT_SUPPORTED, and nothing changes.
OSS_INSTSVC_EXPORT std::uint32_t ossSetInstanceInfo(OSSInstanceInfo_t* info);
OSS_INSTSVC_EXPORT std::uint32_t ossSetServiceInfo(OSSServiceInfo_t* info);
OSS_INSTSVC_EXPORT std::uint32_t ossRemoveInstanceInfo(char* listType, std::uint64_t versionCode, char* instanceName);
OSS_INSTSVC_EXPORT std::uint32_t ossRemoveServiceInfo(char* name, std::uint64_t versionCode);
