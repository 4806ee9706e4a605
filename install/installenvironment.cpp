// What the machine offers the installer: OLE DB class identifiers, the data-access components,
// the locale of a language, the Windows version, the administrators group, and yes/no texts.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "install/copies.h"
#include "install/installhelpers.h"
#include "install/registry.h"
#include "install/text.h"
#include "osse/sys/process.h"  // ossProcessID
#include "platform/com.h"  // GetACP
#include "platform/handle.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/security.h"
#include "platform/winerror.h"

namespace tarn::isupport {

namespace {

namespace tp = platform;

// A class identifier with its braces has 38 characters; a value longer than that holds none.
constexpr std::size_t kClassIdValueLimit = kClassIdCapacity;

// True when a value of the key holds `classId`, ignoring case.
bool KeyHoldsClassId(const char* keyPath, const char* classId) {
  TarniRegistry key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath, tp::KEY_QUERY_VALUE) != 0) return false;
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD nameSize = sizeof name;
    const LONG rc = tp::RegEnumValue(key.GetKey(), index, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LONG>(tp::ERROR_NO_MORE_ITEMS)) return false;
    if (rc == static_cast<LONG>(tp::ERROR_MORE_DATA)) continue;  // a name this long names no class
    if (rc != 0) return false;
    std::string value;
    if (ReadText(key.GetKey(), name, kClassIdValueLimit, &value) == 0 && EqualNoCase(value.c_str(), classId))
      return true;
  }
}

}  // namespace

bool IsOleDbClsidFree(const char* classId) {
  // Only one key name can be a class identifier: no text may name CLSID itself or a key below a
  // class, whose absence would pass for a free class.
  if (classId == nullptr || *classId == '\0' || std::strchr(classId, '\\') != nullptr) return false;
  const std::string classKey = std::string("CLSID\\") + classId;
  {
    TarniRegistry key;
    if (key.Open(HKEY_CLASSES_ROOT, classKey.c_str(), tp::KEY_QUERY_VALUE) != 0) return true;
  }
  // The class is registered: free for the product only when the product registered it.
  if (KeyHoldsClassId((std::string(kPreCopyKey) + "\\InstallData\\OLEDB").c_str(), classId)) return true;
  InstallCopyList copies(false, false);
  for (InstallCopy* copy = copies.GetFirst(); copy != nullptr; copy = copies.GetNext()) {
    if (copy->IsPreCopy()) continue;  // its key is the one above
    char keyPath[kCopyPathCapacity + 64];
    const int length = std::snprintf(keyPath, sizeof keyPath, "%s\\%s\\%s\\InstallData\\OLEDB", kPreCopyKey,
                                     "InstalledCopies", copy->Name());
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof keyPath) continue;
    if (KeyHoldsClassId(keyPath, classId)) return true;
  }
  return false;
}

int IsMdacTooOld() {
  TarniRegistry key;
  if (key.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\DataAccess", tp::KEY_QUERY_VALUE) != 0) return -1;
  std::string version;
  if (ReadText(key.GetKey(), "FullInstallVer", 64, &version) != 0) return -1;
  // "MAJOR.MINOR[.BUILD.REVISION]": both numbers must be there to be compared.
  if (version.empty() || version[0] < '0' || version[0] > '9') return -1;  // no sign, no blank
  unsigned major = 0;
  unsigned minor = 0;
  int used = 0;
  if (std::sscanf(version.c_str(), "%5u.%5u%n", &major, &minor, &used) != 2 || used == 0) return -1;
  if (version[static_cast<std::size_t>(used)] != '\0' && version[static_cast<std::size_t>(used)] != '.') return -1;
  if (major < 2 || (major == 2 && minor < 80)) return -1;
  return 0;
}

// The languages the product's messages are translated into. Territory numbers and catalogue
// numbers are the product's own; the first row is the answer for a language without a row.
const LocaleInfo kLocaleTable[kLocaleRows] = {
    {1, 0x09, 0x01, "US", "", "en_US", 1},
    {44, 0x09, 0x02, "GB", "", "en_GB", 2},
    {1, 0x09, kAnySublanguage, "US", "", "en_US", 1},
    {49, 0x07, kAnySublanguage, "DE", "", "de_DE", 3},
    {33, 0x0C, kAnySublanguage, "FR", "", "fr_FR", 4},
    {39, 0x10, kAnySublanguage, "IT", "", "it_IT", 5},
    {34, 0x0A, kAnySublanguage, "ES", "", "es_ES", 6},
    {55, 0x16, 0x01, "BR", "", "pt_BR", 7},
    {351, 0x16, 0x02, "PT", "", "pt_PT", 8},
    {31, 0x13, kAnySublanguage, "NL", "", "nl_NL", 9},
    {46, 0x1D, kAnySublanguage, "SE", "", "sv_SE", 10},
    {45, 0x06, kAnySublanguage, "DK", "", "da_DK", 11},
    {47, 0x14, kAnySublanguage, "NO", "", "nb_NO", 12},
    {358, 0x0B, kAnySublanguage, "FI", "", "fi_FI", 13},
    {81, 0x11, kAnySublanguage, "JP", "", "ja_JP", 14},
    {82, 0x12, kAnySublanguage, "KR", "", "ko_KR", 15},
    {86, 0x04, 0x02, "CN", "", "zh_CN", 16},
    {88, 0x04, 0x01, "TW", "", "zh_TW", 17},
    {7, 0x19, kAnySublanguage, "RU", "", "ru_RU", 18},
    {48, 0x15, kAnySublanguage, "PL", "", "pl_PL", 19},
    {420, 0x05, kAnySublanguage, "CZ", "", "cs_CZ", 20},
    {36, 0x0E, kAnySublanguage, "HU", "", "hu_HU", 21},
    {90, 0x1F, kAnySublanguage, "TR", "", "tr_TR", 22},
    {30, 0x08, kAnySublanguage, "GR", "", "el_GR", 23},
    {972, 0x0D, kAnySublanguage, "IL", "", "he_IL", 24},
    {966, 0x01, kAnySublanguage, "SA", "", "ar_SA", 25},
    {66, 0x1E, kAnySublanguage, "TH", "", "th_TH", 26},
    {421, 0x1B, kAnySublanguage, "SK", "", "sk_SK", 27},
    {386, 0x24, kAnySublanguage, "SI", "", "sl_SI", 28},
};

TarniStatus GetLocaleInfoForLanguage(tp::WORD language, LocaleInfo* row) {
  if (row == nullptr) return RC_NULL_ARGUMENT;
  if (tp::PRIMARYLANGID(language) == 0) language = tp::GetSystemDefaultLangID();
  const unsigned primary = tp::PRIMARYLANGID(language);
  const unsigned sublanguage = static_cast<unsigned>(language >> 10);
  const LocaleInfo* found = nullptr;
  for (const LocaleInfo& candidate : kLocaleTable) {
    if (candidate.primaryLanguage != primary) continue;
    if (candidate.sublanguageRule != kAnySublanguage && candidate.sublanguageRule != sublanguage) continue;
    found = &candidate;
    break;
  }
  *row = found != nullptr ? *found : kLocaleTable[0];
  std::snprintf(row->codePage, sizeof row->codePage, "%u", static_cast<unsigned>(tp::GetACP()));
  return found != nullptr ? 0 : kLocaleNotFound;
}

std::uint32_t ComputePlatformBits() {
  tp::OSVERSIONINFOEXA version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (!tp::GetVersionEx(&version)) return kPlatformWinNT4;
  if (version.dwPlatformId == tp::VER_PLATFORM_WIN32_WINDOWS) {
    if (version.dwMinorVersion == 0) return kPlatformWin95;
    if (version.dwMinorVersion == 10) return kPlatformWin98;
    return kPlatformWinMe;
  }
  std::uint32_t bits = 0;
  const DWORD major = version.dwMajorVersion;
  const DWORD minor = version.dwMinorVersion;
  if (major >= 6) {
    bits = kPlatformVistaOrLater;
  } else if (major == 5 && minor == 0) {
    bits = kPlatformWin2000;
  } else if (major == 5 && minor == 1) {
    bits = (version.wSuiteMask & tp::VER_SUITE_PERSONAL) != 0 ? kPlatformWinXPHome : kPlatformWinXP;
  } else if (major == 5) {
    bits = kPlatformWin2003;  // 5.2 and any later minor version of 5
  } else {
    bits = kPlatformWinNT4;
  }
  return bits | (version.wProductType == tp::VER_NT_WORKSTATION ? kPlatformWorkstation : kPlatformServer);
}

std::uint32_t GetPlatformBits() {
  static const std::uint32_t bits = ComputePlatformBits();  // the machine does not change under us
  return bits;
}

bool IsUserInAdministratorsGroup() {
  tp::HANDLE token = nullptr;
  if (!tp::OpenProcessToken(ossProcessID(), tp::TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  tp::GetTokenInformation(token, tp::TokenGroups, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  const bool read = needed != 0 &&
                    tp::GetTokenInformation(token, tp::TokenGroups, buffer.data(), needed, &needed) != 0;
  tp::CloseHandle(token);
  if (!read) return false;
  tp::OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  // From Windows 6 on, an administrator runs unelevated with the group held for deny only; the
  // elevated token of the same log-on holds it, so the user is a member.
  const bool elevationKnown = tp::GetVersionEx(&version) && version.dwPlatformId == tp::VER_PLATFORM_WIN32_NT &&
                              version.dwMajorVersion >= 6;
  const tp::SID administrators = tp::AdministratorsSid();
  const auto* groups = reinterpret_cast<const tp::TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (!tp::EqualSid(groups->Groups[i].Sid, &administrators)) continue;
    if ((groups->Groups[i].Attributes & tp::SE_GROUP_USE_FOR_DENY_ONLY) == 0) return true;
    if (elevationKnown) return true;
  }
  return false;
}

namespace {

bool IsOneOf(const char* text, const char* const* words, std::size_t count) {
  if (text == nullptr) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (EqualNoCase(text, words[i])) return true;
  return false;
}

}  // namespace

bool IsTrueText(const char* text) {
  static const char* const kWords[] = {"yes", "true", "1", "on", "y", "t", "ACCEPT"};
  return IsOneOf(text, kWords, std::size(kWords));
}

bool IsFalseText(const char* text) {
  static const char* const kWords[] = {"no", "false", "0", "off", "n", "f", "DECLINE"};
  return IsOneOf(text, kWords, std::size(kWords));
}

}  // namespace tarn::isupport
