// Security descriptors, tokens and the user. See security.h for the Linux meaning of each.
#include "platform/security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/kernelobject.h"
#include "platform/winerror.h"

namespace tarn::platform {

// Fails with ERROR_INVALID_PARAMETER for a null descriptor and ERROR_UNKNOWN_REVISION for any
// other revision. Otherwise it zeroes the whole descriptor before setting the revision, so control
// flags and the DACL pointer start cleared.
BOOL InitializeSecurityDescriptor(SECURITY_DESCRIPTOR* descriptor, DWORD revision) {
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return 0;
  }
  *descriptor = SECURITY_DESCRIPTOR {};
  descriptor->Revision = static_cast<BYTE>(revision);
  return 1;
}

// The revision check refuses a descriptor that InitializeSecurityDescriptor has not prepared.
BOOL SetSecurityDescriptorDacl(SECURITY_DESCRIPTOR* descriptor, BOOL present, ACL* dacl, BOOL defaulted) {
  if (descriptor == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (descriptor->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_UNKNOWN_REVISION);
    return 0;
  }
  // Both flags are cleared first so that a call with `present` zero leaves neither set.
  // `defaulted` only counts when a DACL is present, and a present DACL may still be a null
  // pointer.
  descriptor->Control = static_cast<WORD>(descriptor->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
  if (present != 0) {
    descriptor->Control |= SE_DACL_PRESENT;
    if (defaulted != 0) descriptor->Control |= SE_DACL_DEFAULTED;
    descriptor->Dacl = dacl;
  } else {
    descriptor->Dacl = nullptr;
  }
  return 1;
}

namespace {

// Only the last byte of the six-byte authority is set, and only two sub-authorities are filled;
// `count` says how many are meaningful. For example, MakeSid(5, 2, 32, 544) gives S-1-5-32-544.
SID MakeSid(BYTE authority, BYTE count, DWORD first, DWORD second) {
  SID sid {};
  sid.Revision = 1;
  sid.SubAuthorityCount = count;
  sid.IdentifierAuthority[5] = authority;
  sid.SubAuthority[0] = first;
  sid.SubAuthority[1] = second;
  return sid;
}

// The groups that may become root on the usual distributions: their members are this machine's
// administrators.
bool IsAdministratorsGroup(gid_t gid) {
  // A group name that this system does not define is skipped; the first name whose gid matches
  // wins.
  for (const char* name : {"sudo", "wheel", "admin"}) {
    const group* entry = ::getgrnam(name);
    if (entry != nullptr && entry->gr_gid == gid) return true;
  }
  return false;
}

// What a token knows, read once when it is opened.
struct TokenData {
  uid_t uid = 0;
  std::vector<gid_t> groups;  // effective group first, then the supplementary ones
  DWORD sessionId = 0;
};

// Parses /proc/<pid>/status and keeps the effective ids (the second column of Uid: and Gid:). It
// fails if the file cannot be opened, getsid fails for the process, or no Uid: line was read.
bool ReadStatus(DWORD processId, TokenData* data) {
  std::ifstream status("/proc/" + std::to_string(processId) + "/status");
  if (!status) return false;
  std::string line;
  bool haveUid = false;
  while (std::getline(status, line)) {
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    if (key == "Uid:") {
      unsigned long real = 0, effective = 0;
      fields >> real >> effective;
      data->uid = static_cast<uid_t>(effective);
      haveUid = true;
    } else if (key == "Gid:") {
      unsigned long real = 0, effective = 0;
      fields >> real >> effective;
      // Inserted at the front so the effective group comes before the supplementary ones whatever
      // the line order; a gid that is also supplementary then appears twice.
      data->groups.insert(data->groups.begin(), static_cast<gid_t>(effective));
    } else if (key == "Groups:") {
      unsigned long gid = 0;
      while (fields >> gid) data->groups.push_back(static_cast<gid_t>(gid));
    }
  }
  const pid_t session = ::getsid(static_cast<pid_t>(processId));
  if (session < 0) return false;
  data->sessionId = static_cast<DWORD>(session);
  return haveUid;
}

class TokenObject : public KernelObject {
 public:
  explicit TokenObject(TokenData data) : data_(std::move(data)) {}
  // A duplicate gets its own copy of the snapshot taken at open time; the flag is ignored.
  KernelObject* Duplicate(bool) override { return new TokenObject(data_); }
  const TokenData& data() const { return data_; }

 private:
  TokenData data_;
};

bool IsAdministrator(const TokenData& data) {
  if (data.uid == 0) return true;
  for (gid_t gid : data.groups)
    if (IsAdministratorsGroup(gid)) return true;
  return false;
}

// The groups of a token as identifiers with their attributes.
std::vector<SID_AND_ATTRIBUTES> GroupList(const TokenData& data, std::vector<SID>* sids) {
  // Every group gets the same enabled attributes except the administrators entry below. The first
  // entry is always everyone (S-1-1-0), followed by one S-1-22-2-<gid> per group.
  constexpr DWORD kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
  std::vector<DWORD> attributes;
  sids->push_back(MakeSid(1, 1, 0, 0));  // S-1-1-0, everyone
  attributes.push_back(kEnabled);
  for (gid_t gid : data.groups) {
    sids->push_back(MakeSid(22, 2, 2, static_cast<DWORD>(gid)));  // S-1-22-2-<gid>
    attributes.push_back(kEnabled);
  }
  if (IsAdministrator(data)) {
    sids->push_back(AdministratorsSid());
    // Root gets the administrators group enabled; a member of sudo, wheel or admin gets it only
    // for deny checks.
    attributes.push_back(data.uid == 0 ? kEnabled : SE_GROUP_USE_FOR_DENY_ONLY);
  }
  // The Sid pointers are left null: the caller copies the SIDs into its own buffer and points the
  // entries there.
  std::vector<SID_AND_ATTRIBUTES> list(sids->size());
  for (std::size_t i = 0; i < list.size(); ++i) list[i].Attributes = attributes[i];
  return list;
}

bool Fits(void* buffer, DWORD length, DWORD needed, DWORD* returnLength) {
  // The needed size is stored even on failure, so a caller can probe with a null buffer.
  if (returnLength != nullptr) *returnLength = needed;
  if (buffer == nullptr || length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

}  // namespace

SID AdministratorsSid() { return MakeSid(5, 2, 32, 544); }

BOOL EqualSid(const SID* a, const SID* b) {
  if (a == nullptr || b == nullptr) return 0;
  if (a->SubAuthorityCount != b->SubAuthorityCount) return 0;
  if (std::memcmp(a->IdentifierAuthority, b->IdentifierAuthority, sizeof a->IdentifierAuthority) != 0) return 0;
  // The count is capped at the array size, so a larger SubAuthorityCount cannot read past it.
  // Revision is not compared.
  for (BYTE i = 0; i < a->SubAuthorityCount && i < SID_MAX_SUB_AUTHORITIES_HERE; ++i)
    if (a->SubAuthority[i] != b->SubAuthority[i]) return 0;
  return 1;
}

BYTE* GetSidSubAuthorityCount(SID* sid) { return sid == nullptr ? nullptr : &sid->SubAuthorityCount; }

DWORD* GetSidSubAuthority(SID* sid, DWORD index) {
  // The index must be below both the SID's own count and the array's capacity.
  if (sid == nullptr || index >= sid->SubAuthorityCount || index >= SID_MAX_SUB_AUTHORITIES_HERE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return &sid->SubAuthority[index];
}

// The access mask is ignored. The token is a snapshot read now and does not follow later changes
// to the process. Any read failure reports ERROR_INVALID_PARAMETER.
BOOL OpenProcessToken(DWORD processId, DWORD, HANDLE* token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  TokenData data;
  if (!ReadStatus(processId, &data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *token = AddHandle(new TokenObject(std::move(data)));
  return 1;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void* buffer, DWORD length,
                         DWORD* returnLength) {
  // A handle to any other kind of kernel object, or an unknown handle, gives ERROR_INVALID_HANDLE.
  auto* object = dynamic_cast<TokenObject*>(FindHandle(token));
  if (object == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  const TokenData& data = object->data();
  switch (infoClass) {
    case TokenSessionId: {
      if (!Fits(buffer, length, sizeof(DWORD), returnLength)) return 0;
      std::memcpy(buffer, &data.sessionId, sizeof(DWORD));
      return 1;
    }
    case TokenIntegrityLevel: {
      // The label and its SID share the caller's buffer, with the SID placed right after the
      // label. Label.Sid therefore stays valid as long as the buffer does.
      constexpr DWORD needed = sizeof(TOKEN_MANDATORY_LABEL) + sizeof(SID);
      if (!Fits(buffer, length, needed, returnLength)) return 0;
      auto* label = static_cast<TOKEN_MANDATORY_LABEL*>(buffer);
      auto* sid = reinterpret_cast<SID*>(static_cast<char*>(buffer) + sizeof(TOKEN_MANDATORY_LABEL));
      *sid = MakeSid(16, 1, data.uid == 0 ? SECURITY_MANDATORY_HIGH_RID : SECURITY_MANDATORY_MEDIUM_RID, 0);
      label->Label.Sid = sid;
      label->Label.Attributes = SE_GROUP_INTEGRITY;
      return 1;
    }
    case TokenGroups: {
      std::vector<SID> sids;
      const std::vector<SID_AND_ATTRIBUTES> list = GroupList(data, &sids);
      const std::size_t head = offsetof(TOKEN_GROUPS, Groups) + list.size() * sizeof(SID_AND_ATTRIBUTES);
      // Rounds the end of the entry array up to SID alignment. For example, with an alignment of
      // 4, a head of 38 becomes 40 and a head of 36 stays 36.
      const std::size_t sidsAt = (head + alignof(SID) - 1) / alignof(SID) * alignof(SID);
      const auto needed = static_cast<DWORD>(sidsAt + sids.size() * sizeof(SID));
      if (!Fits(buffer, length, needed, returnLength)) return 0;
      auto* groups = static_cast<TOKEN_GROUPS*>(buffer);
      auto* sidArea = reinterpret_cast<SID*>(static_cast<char*>(buffer) + sidsAt);
      groups->GroupCount = static_cast<DWORD>(list.size());
      // The entries run past the single Groups element the type declares, into the space `needed`
      // reserved.
      SID_AND_ATTRIBUTES* entries = groups->Groups;  // GroupCount of them, past the declared one
      for (std::size_t i = 0; i < list.size(); ++i) {
        sidArea[i] = sids[i];
        entries[i].Sid = &sidArea[i];
        entries[i].Attributes = list[i].Attributes;
      }
      return 1;
    }
  }
  // Any other information class is refused.
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

// Reports the name of the effective uid, or its decimal number when there is no passwd entry.
// Unlike the registry lengths, `size` counts the terminating zero both on input and on output.
BOOL GetUserName(char* buffer, DWORD* size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const uid_t uid = ::geteuid();
  std::string name;
  if (const passwd* entry = ::getpwuid(uid); entry != nullptr && entry->pw_name != nullptr)
    name = entry->pw_name;
  else
    name = std::to_string(uid);
  const auto needed = static_cast<DWORD>(name.size() + 1);
  // A null buffer or a short one stores the needed size, terminating zero included, and fails.
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, name.c_str(), needed);
  *size = needed;
  return 1;
}

}  // namespace tarn::platform
