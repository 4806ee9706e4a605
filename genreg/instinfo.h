// The instance and service records the registry library hands across its boundary, laid out
// field for field as its callers expect them (sizes and offsets are fixed below).
//
// The caller owns a record and clears it before each fill; every text is terminated within its
// field. Version codes are those of genreg/versioncode.h.
#pragma once

#include <cstddef>
#include <cstdint>

// Instance flags.
inline constexpr std::uint32_t OSS_INSTANCE_START_AT_BOOT = 0x1;     // its service starts automatically
inline constexpr std::uint32_t OSS_INSTANCE_REMOTE = 0x4;            // defined on the machine in remoteProfile
inline constexpr std::uint32_t OSS_INSTANCE_CLUSTER = 0x8;           // a cluster instance of cluster remoteProfile
inline constexpr std::uint32_t OSS_INSTANCE_SERVICE_DISABLED = 0x10; // its service is disabled

struct OSSInstanceInfo_t {
  std::uint32_t flags;
  std::uint64_t versionCode;
  char instanceName[64];
  char service[64];        // "TARN" or "DAS"
  char instancePath[1024];
  char usage[64];
  char installPath[1024];
  char remoteProfile[64];
  char comment[256];
  char copyName[129];
};
static_assert(offsetof(OSSInstanceInfo_t, versionCode) == 8);
static_assert(offsetof(OSSInstanceInfo_t, instanceName) == 16);
static_assert(offsetof(OSSInstanceInfo_t, service) == 80);
static_assert(offsetof(OSSInstanceInfo_t, instancePath) == 144);
static_assert(offsetof(OSSInstanceInfo_t, usage) == 1168);
static_assert(offsetof(OSSInstanceInfo_t, installPath) == 1232);
static_assert(offsetof(OSSInstanceInfo_t, remoteProfile) == 2256);
static_assert(offsetof(OSSInstanceInfo_t, comment) == 2320);
static_assert(offsetof(OSSInstanceInfo_t, copyName) == 2576);
static_assert(sizeof(OSSInstanceInfo_t) == 2712);

struct OSSServiceInfo_t {
  std::uint32_t flags;
  std::uint64_t versionCode;
  char name[64];           // "TARN" or "DAS"
  char installPath[1024];
  char gcfModule[1024];
  char comment[256];
  std::uint32_t fixpackNumber;
  std::uint32_t installerUid;
  char interimFixLetter;
  std::uint32_t timestamp;
  std::uint32_t specialInstallNumber;
  char copyName[129];
};
static_assert(offsetof(OSSServiceInfo_t, versionCode) == 8);
static_assert(offsetof(OSSServiceInfo_t, name) == 16);
static_assert(offsetof(OSSServiceInfo_t, installPath) == 80);
static_assert(offsetof(OSSServiceInfo_t, gcfModule) == 1104);
static_assert(offsetof(OSSServiceInfo_t, comment) == 2128);
static_assert(offsetof(OSSServiceInfo_t, fixpackNumber) == 2384);
static_assert(offsetof(OSSServiceInfo_t, installerUid) == 2388);
static_assert(offsetof(OSSServiceInfo_t, interimFixLetter) == 2392);
static_assert(offsetof(OSSServiceInfo_t, timestamp) == 2396);
static_assert(offsetof(OSSServiceInfo_t, specialInstallNumber) == 2400);
static_assert(offsetof(OSSServiceInfo_t, copyName) == 2404);
static_assert(sizeof(OSSServiceInfo_t) == 2536);
