// Security and user: the security attributes with which the library creates named objects and
// processes, token queries, the common application-data folder, and the current user.
//
// Calling sequence of a host that wants its own attributes on every object the library creates:
//
//     SECURITY_ATTRIBUTES mine = ...;                 // must outlive every creating call
//     ossSetSecurityAttributesForOSS(&mine);          // before objects are created
//     ...
//     ossSetSecurityAttributesForOSS(nullptr);        // back to the default
//
// The default (ossInitSecurityAttributes2) is a descriptor of revision 1 whose access list is
// present and null, with inheritable handles: every user may open the objects. On Linux that
// means permission bits 0666 on the object (platform/security.h), applied whatever the umask.
//
// What each query means on Linux (the platform layer reads the token, platform/security.h):
//   - administrator (ossDoesProcessHaveLocalAdminSID): the process runs as uid 0, or is a member
//     of a group named "sudo", "wheel" or "admin": the token then holds S-1-5-32-544;
//   - integrity level (ossGetProcessIntegrityLevel): 0x3000 (high) for uid 0, else 0x2000
//     (medium);
//   - filtered token (ossIsProcessRunningWithFilteredToken): an administrator by group who does
//     not run as uid 0 (so below high integrity), as a member of the administrators running
//     unelevated under user account control. Asked only when the machine reports Vista or later
//     (g_bIsPlatformID_Vista); before that the answer is false without opening anything;
//   - common application data (ossGetCommonAppDataPath): `ProgramData` below the platform root;
//   - the user's "display" (ossGetCurrentUserDisplay): the kernel's session id of this process,
//     the counterpart of the Windows logon session, in decimal.
//
// Every function returns 0 or an ECF code, traces entry and exit, and logs each failure (a
// failed platform call through the system error handler, under the Windows call it stands in
// for).
#pragma once

#include <cstdint>

#include "platform/handle.h"
#include "platform/process.h"   // SECURITY_ATTRIBUTES
#include "platform/security.h"  // SECURITY_DESCRIPTOR, TOKEN_INFORMATION_CLASS

using OSSSecurityAttributes = tarn::platform::SECURITY_ATTRIBUTES;
using OSSSecurityDescriptor = tarn::platform::SECURITY_DESCRIPTOR;

// The integrity levels (the last sub-authority of a token's mandatory label).
inline constexpr std::uint32_t OSS_INTEGRITY_LOW = 0x1000;
inline constexpr std::uint32_t OSS_INTEGRITY_MEDIUM = 0x2000;
inline constexpr std::uint32_t OSS_INTEGRITY_HIGH = 0x3000;
inline constexpr std::uint32_t OSS_INTEGRITY_SYSTEM = 0x4000;

struct OSSUserInfoParam {
  std::uint32_t version;     // OSS_VERSION_STAMP
  std::uint32_t bufferSize;  // bytes of the caller's buffer
};

// Installs the process-wide attributes (null: back to the default) and returns the pointer given.
// The record is not copied until a creating call copies it: it must stay valid meanwhile.
OSSSecurityAttributes* ossSetSecurityAttributesForOSS(OSSSecurityAttributes* attributes) noexcept;

// The attributes for one creating call: a copy of the installed record, or else the default
// built in `storage` (ossInitSecurityAttributes2). `storage` must live as long as `out` is used.
std::uint32_t ossInitSecurityAttributes(OSSSecurityDescriptor* storage, OSSSecurityAttributes* out) noexcept;
std::uint32_t ossInitSecurityAttributes2(OSSSecurityDescriptor* storage, OSSSecurityAttributes* out) noexcept;

// The information of `infoClass` of `token` in a buffer of the library's heap (*buffer; the caller
// frees it with ossMemFree) of *length bytes. On failure *buffer is null.
std::uint32_t ossGetTokenInformation(tarn::platform::HANDLE token, tarn::platform::TOKEN_INFORMATION_CLASS infoClass,
                                     void** buffer, std::uint32_t* length) noexcept;

std::uint32_t ossDoesProcessHaveLocalAdminSID(std::uint32_t processId, bool* hasAdminSid) noexcept;
std::uint32_t ossIsProcessRunningWithFilteredToken(std::uint32_t processId, bool* filtered) noexcept;
std::uint32_t ossGetProcessIntegrityLevel(std::uint32_t processId, std::uint32_t* level) noexcept;

// The common application-data folder into `buffer` of `size` bytes: ECF_BUFFER_TOO_SMALL unless
// the path and its terminator fit; ECF_FAILED (no log record) when the folder is not known.
std::uint32_t ossGetCommonAppDataPath(char* buffer, std::uint32_t size) noexcept;

// The effective user's name, and this process's session id in decimal, into `buffer` of
// param->bufferSize bytes. The name is refused with ECF_BUFFER_TOO_SMALL when it does not fit;
// the session id is cut to the buffer (always terminated).
std::uint32_t ossGetCurrentUserName(const OSSUserInfoParam* param, char* buffer) noexcept;
std::uint32_t ossGetCurrentUserDisplay(const OSSUserInfoParam* param, char* buffer) noexcept;
