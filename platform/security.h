// Security descriptors, access tokens and the user's name, as advapi32 gives them, with the
// meaning each has on Linux.
//
// Descriptors. The product builds one descriptor: revision 1, an access list marked present and
// null, which on Windows lets every user in. Linux has permission bits, not access lists, so a
// descriptor means exactly one of two things to the objects created with it (platform/
// namedobject.h, ObjectPermissions):
//   - no attributes, or a descriptor without an access list: the creator's default, 0600 (on
//     Windows the default list of a process names its own user, the administrators and the
//     system; a user of the Linux build expects owner-only);
//   - an access list marked present and null: everyone, 0666, applied whatever the umask;
//   - a non-null access list: its entries cannot be read into permission bits here, so it counts
//     as owner-only (the safe reading). The product never builds one.
//
// Tokens. Windows asks a process's access token who runs it; here the token is read from
// /proc/<pid>/status when it is opened (effective user, effective group and supplementary groups)
// and from the kernel's session id (getsid):
//   TokenGroups          every group as the identifier S-1-22-2-<gid>, the world group S-1-1-0,
//                        and the built-in Administrators group S-1-5-32-544 when the process is
//                        an administrator: it runs as uid 0, or one of its groups is named
//                        "sudo", "wheel" or "admin" (the groups that may become root on the
//                        usual distributions). A member of such a group that does not run as
//                        uid 0 holds the group deny-only (SE_GROUP_USE_FOR_DENY_ONLY), as a
//                        filtered administrator token on Windows holds it.
//   TokenIntegrityLevel  S-1-16-0x3000 (high) for uid 0, S-1-16-0x2000 (medium) for anyone else.
//   TokenSessionId       the kernel's session id of the process (getsid), the Linux counterpart
//                        of the logon session.
// OpenProcessToken takes the process id: Windows opens the process first (OpenProcess with
// PROCESS_QUERY_INFORMATION) and then its token; Linux has no handle on another process to query
// through, so the two steps are one here. A process that does not exist gives
// ERROR_INVALID_PARAMETER (87), as OpenProcess gives for it.
#pragma once

#include <cstddef>

#include "platform/handle.h"
#include "platform/process.h"  // SECURITY_ATTRIBUTES
#include "platform/wintypes.h"

namespace tarn::platform {

inline constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
inline constexpr WORD SE_DACL_PRESENT = 0x0004;
inline constexpr WORD SE_DACL_DEFAULTED = 0x0008;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;

struct ACL;  // never built here: see the header comment

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  void* Owner;
  void* Group;
  ACL* Sacl;
  ACL* Dacl;
};

// InitializeSecurityDescriptor: an empty descriptor (no owner, no lists). FALSE with 87 for a null
// descriptor, 1305 for a revision other than 1.
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision);
// SetSecurityDescriptorDacl: marks the access list present (with `dacl`, null meaning everyone)
// or absent. FALSE with 87 for a null descriptor, 1305 for one that was not initialised.
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL present, ACL* dacl, BOOL defaulted);

// ---- Identifiers and tokens -----------------------------------------------------------------

inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_READ = 0x00020008;

inline constexpr DWORD SE_GROUP_MANDATORY = 0x1;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x2;
inline constexpr DWORD SE_GROUP_ENABLED = 0x4;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x10;
inline constexpr DWORD SE_GROUP_INTEGRITY = 0x20;

inline constexpr DWORD SECURITY_MANDATORY_LOW_RID = 0x1000;
inline constexpr DWORD SECURITY_MANDATORY_MEDIUM_RID = 0x2000;
inline constexpr DWORD SECURITY_MANDATORY_HIGH_RID = 0x3000;
inline constexpr DWORD SECURITY_MANDATORY_SYSTEM_RID = 0x4000;

// An identifier. Windows sizes the sub-authorities by their count; the identifiers of this layer
// have at most two, so the record is fixed.
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES_HERE = 2;
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  BYTE IdentifierAuthority[6];
  DWORD SubAuthority[SID_MAX_SUB_AUTHORITIES_HERE];
};

struct SID_AND_ATTRIBUTES {
  SID* Sid;
  DWORD Attributes;
};

struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];  // GroupCount entries; the identifiers follow in the same buffer
};

struct TOKEN_MANDATORY_LABEL {
  SID_AND_ATTRIBUTES Label;
};

enum TOKEN_INFORMATION_CLASS : DWORD {
  TokenGroups = 2,
  TokenSessionId = 12,
  TokenIntegrityLevel = 25,
};

// S-1-5-32-544, the built-in Administrators group.
SID AdministratorsSid();
// EqualSid: same authority, same count, same sub-authorities.
BOOL EqualSid(const SID* a, const SID* b);
// GetSidSubAuthorityCount and GetSidSubAuthority. GetSidSubAuthority of an index past the count
// is null with 87 (Windows leaves it undefined).
BYTE* GetSidSubAuthorityCount(SID* sid);
DWORD* GetSidSubAuthority(SID* sid, DWORD index);

// The token of process `processId` (see the header comment), for `access` (TOKEN_QUERY and
// friends; every access is granted: a Linux process may read another's status). FALSE with 87 for
// a process that does not exist, 87 for a null out pointer.
BOOL OpenProcessToken(DWORD processId, DWORD access, HANDLE* token);

// GetTokenInformation: copies the information of `infoClass` into `buffer` (`length` bytes) and
// its size into *returnLength. A buffer too small (or null) gives FALSE with
// ERROR_INSUFFICIENT_BUFFER (122) and the size needed in *returnLength; an unknown class 87; a
// handle that is not a token 6.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* buffer, DWORD length,
                         DWORD* returnLength);

// ---- The user -------------------------------------------------------------------------------

// GetUserName: the name of the effective user (its password entry, or its number in decimal when
// it has none) with its terminator. *size is the buffer's capacity on entry and the characters
// copied with the terminator on success; a buffer too small gives FALSE with 122 and the capacity
// needed in *size.
BOOL GetUserName(char* buffer, DWORD* size);

}  // namespace tarn::platform
