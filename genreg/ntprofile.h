// The instance and service lists read from the Windows profile registry, where the product's
// installer records its installed copies:
//
//   HKLM\SOFTWARE\Velk\TARN\INSTALLEDCOPIES\COPY            "TARN Path Name" (install directory)
//       CurrentVersion        "Version" "Release" "Modification" "Service Level" (decimal texts)
//       PROFILES\INSTANCE     "TARNINSTPROF" (profile directory), "TARNREMOTEPREG" (machine of a
//                             remote instance), "TARNCLUSTER" (cluster of a cluster instance)
//       DAS_PROFILES\INSTANCE "TARNDASPROF" (administration servers)
//   HKLM\SOFTWARE\Velk\TARN   the pre-copy root: an installation made before installed copies
//                             existed, laid out like a copy key, with the empty copy name
//
// An instance walk visits the copies in the registry's enumeration order, each copy's profile
// keys in order, then the pre-copy root, whose instances count only for a version of 8 or lower
// (a later installation lists them under its installed copy). A service walk yields "TARN" per
// copy, with one "DAS" before the "TARN" of the first copy that has administration-server
// profiles; the pre-copy root comes last and, like a copy, yields its "DAS" (when none came
// before) and then its "TARN".
//
// Each instance record carries the start type of the Windows service named like the instance
// (platform/services.h), and a remote instance's profile directory is read from its machine's
// registry (RegConnectRegistry), a cluster instance's from the cluster database through the
// cluster library "CLUSAPI.DLL", loaded once per process by name (platform/clusapi.h).
//
// Results: 0; ECF_GENREG_EOF at the end (and at every later call); a failure code. A failure
// that belongs to one instance (its remote or cluster profile, a profile directory that does not
// fit: ERROR_BUFFER_OVERFLOW 111) moves the walk on; a failure to read the copy's version or
// install path or to open the instance key leaves it in place. Instance keys whose names do not
// fit a record (over 63 characters) are passed over with a log record: a cut name would name
// another key. `use64BitView` adds KEY_WOW64_64KEY to every open; this library is a 64-bit
// process, whose own view that already is, so both settings read the same keys here.
#pragma once

#include <cstdint>

#include "genreg/instinfo.h"

namespace genregnt {

struct InstanceWalk;
struct ServiceWalk;

// `listType` "TARN" (instances) or "DAS" (administration servers); anything else
// ECF_GENREG_OPEN_LIST_FAILURE. ECF_GENREG_SERVICE_DOESNT_EXIST when no copy has such profiles.
std::uint32_t NTOpenInstanceList(InstanceWalk** state, const char* listType, bool use64BitView);
std::uint32_t NTGetNextInstance(InstanceWalk* state, OSSInstanceInfo_t* out, bool use64BitView);
std::uint32_t NTCloseInstanceList(InstanceWalk* state);
// The first entry that matches: instance name (upper-cased, when given), copy name (when given)
// and version (unless 0). 0, ECF_GENREG_EOF or the failure.
std::uint32_t NTGetInstanceInfo(const char* listType, std::uint64_t versionCode, const char* instanceName,
                                const char* copyName, OSSInstanceInfo_t* out, bool use64BitView);

std::uint32_t NTOpenServiceList(ServiceWalk** state, bool use64BitView);
std::uint32_t NTGetNextService(ServiceWalk* state, OSSServiceInfo_t* out, bool use64BitView);
std::uint32_t NTCloseServiceList(ServiceWalk* state);
std::uint32_t NTGetServiceInfo(const char* name, std::uint64_t versionCode, const char* installPath,
                               const char* copyName, OSSServiceInfo_t* out, bool use64BitView);

// Helpers of the walks; copyName "" is the pre-copy root. A named copy's registry failure comes
// back as the Windows error; at the pre-copy root any failure is ECF_GENREG_EOF (nothing there).
std::uint32_t GetTarnVersionCode(const char* copyName, std::uint64_t* code, bool use64BitView);
std::uint32_t GetTarnPath(const char* copyName, char (&path)[260], bool use64BitView);
bool IsDasInstalled(const char* copyName, bool use64BitView);

// The 12 editions of earlier versions whose "CurrentVersion" keys stand in for a copy's own.
extern const char* const kEditionNames[12];

}  // namespace genregnt
