/*
 * Reads, from the registry, the side-by-side installed copies of the database product and their
 * settings, and keeps a process-wide list of them. InstallCopy's constructor reads a copy's key
 * path, install path and per-user flag, and loads its component names. The registry-backed queries
 * open the copy's keys again on each call and copy into the caller's buffer through CopyOut.
 * InstallCopyList builds InstallCopy objects from the pre-copy installation and the
 * InstalledCopies subkeys, giving each the list's own view flags, and searches them by path, name
 * or default flags. InstallCopyListSingleton holds one such list behind a mutex, and the 32-bit
 * view setting is read only when a list is built.
 */
#include "install/copies.h"

#include <climits>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "install/installedprod.h"
#include "install/instancelist.h"
#include "install/text.h"
#include "platform/diagnostics.h"
#include "platform/paths.h"
#include "platform/winerror.h"

namespace tarn::isupport {

using platform::ERROR_FILE_NOT_FOUND;
using platform::ERROR_MORE_DATA;
using platform::ERROR_NO_MORE_ITEMS;
using platform::ERROR_SUCCESS;
using platform::KEY_ENUMERATE_SUB_KEYS;
using platform::KEY_QUERY_VALUE;
using platform::KEY_WOW64_32KEY;
using platform::KEY_WOW64_64KEY;

namespace {

// Its "Version" value tells the list constructor whether a pre-copy installation is present.
constexpr char kCurrentVersionKey[] = "SOFTWARE\\Velk\\TARN\\CurrentVersion";
constexpr char kGlobalProfile[] = "\\GLOBAL_PROFILE";
// Fixed reads of the copy's values, in bytes with the terminating zero.
constexpr std::size_t kPathRead = 256;     // "TARN Path Name", "Version" of the pre-copy check
constexpr std::size_t kNumberRead = 64;    // the numbers of CurrentVersion
constexpr std::size_t kFlagRead = 65;      // "YES" flags of GLOBAL_PROFILE: at most 64 characters
constexpr std::size_t kCopyNameRead = 256; // names of the default copies
// Copy subkeys are key names: at most 255 characters.
constexpr DWORD kSubKeyCapacity = 256;

// The leading decimal number of a text, as the installer writes version numbers ("9"); 0 when
// there is none, and held to the range of a signed 32-bit number.
std::int32_t ParseDecimal(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  // Leading blanks and one sign are skipped: " -12abc" gives -12, while "abc" and "" give 0.
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // Digit reading stops once the value passes INT_MAX + 1, so long digit runs cannot overflow
    // long long; INT_MAX + 1 itself is allowed so that "-2147483648" negates exactly to INT_MIN.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  // Clamping example: "99999999999" breaks at 9999999999 and returns INT_MAX, and with a leading
  // '-' it returns INT_MIN.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<std::int32_t>(value);
}

// The short form of a file path, or false when the platform has none (the path is missing).
bool ShortForm(const char* path, std::string* out) {
  // Called with a null buffer of size 0, it reports the size needed with the terminating zero; 0
  // means the path has no short form.
  DWORD needed = platform::GetShortPathName(path, nullptr, 0);
  // At most three tries are made, each with a buffer of the size the previous call reported.
  for (int attempt = 0; needed != 0 && attempt < 3; ++attempt) {
    std::vector<char> buffer(needed);
    const DWORD length = platform::GetShortPathName(path, buffer.data(), needed);
    if (length == 0) return false;
    // A length below the buffer size means the text and its zero fit; a length at or above it is
    // the size now needed.
    if (length < needed) {
      out->assign(buffer.data(), length);
      return true;
    }
    needed = length;  // the path changed between the calls: ask again with the new size
  }
  return false;
}

// The value's text equals `expected`, ignoring case.
bool ValueEquals(HKEY root, const std::string& keyPath, REGSAM views, const char* valueName,
                 std::size_t limit, const char* expected) {
  TarniRegistry key;
  // A key that cannot be opened or a value that cannot be read counts as not equal.
  if (key.Open(root, keyPath.c_str(), KEY_QUERY_VALUE | views) != 0) return false;
  std::string text;
  return ReadText(key.GetKey(), valueName, limit, &text) == 0 &&
         EqualNoCase(text.c_str(), expected);
}

}  // namespace

InstallCopy::InstallCopy(const char* name, bool view32, bool view64) {
  // The view flags are set before any early return, so even an unnamed or failed copy carries the
  // views it was built for.
  view32_ = view32 ? KEY_WOW64_32KEY : 0;
  view64_ = view64 ? KEY_WOW64_64KEY : 0;
  // name_, keyPath_ and installPath_ keep their zero-filled initial values here.
  if (name == nullptr || *name == '\0') return;  // a copy without key or install path
  const std::size_t nameLength = std::strlen(name);
  // For example, 64 characters need 65 bytes and fill name_ exactly, while 65 characters need 66
  // and fail the copy.
  if (nameLength + 1 > sizeof name_) {
    // A cut name could name another copy; a registry key this long is no copy of ours.
    failed_ = 1;
    return;
  }
  std::memcpy(name_, name, nameLength + 1);

  std::string keyPath;
  // The name is matched ignoring case, so any spelling of the pre-copy name reads the product key
  // itself instead of a subkey of InstalledCopies.
  if (EqualNoCase(name_, kPreCopyName)) {
    isPreCopy_ = true;
    keyPath = kPreCopyKey;
  } else {
    keyPath = std::string(kInstalledCopiesKey) + "\\" + name_;
  }
  std::memcpy(keyPath_, keyPath.c_str(), keyPath.size() + 1);  // at most 35 + 1 + 64 + 1

  TarniRegistry key;
  std::string installPath;
  // If the key cannot be opened or has no "TARN Path Name", the copy fails, but its name_ and
  // keyPath_ stay filled.
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath_, KEY_QUERY_VALUE | view32_ | view64_) !=
          0 ||
      ReadText(key.GetKey(), "TARN Path Name", kPathRead, &installPath) != 0) {
    failed_ = 1;
    return;
  }
  // The installer may record the directory with a closing separator; the root directory keeps
  // its one.
  if (installPath.size() > 1 && installPath.back() == '/') installPath.pop_back();
  std::memcpy(installPath_, installPath.c_str(), installPath.size() + 1);

  TarniRegistry users;
  // Only the existence of a "Users" subkey is used to mark a per-user copy, and that key is opened
  // without view flags.
  perUser_ = users.Open(HKEY_LOCAL_MACHINE, (keyPath + "\\Users").c_str(), KEY_QUERY_VALUE) == 0;

  // This runs last because it picks its hive from perUser_ and its key from keyPath_, both set
  // above; its result is ignored.
  LoadComponents();
}

InstallCopy::~InstallCopy() {
  // The copy owns both lazily created lists, and deleting them is a no-op when they were never
  // made.
  delete products_;
  delete instances_;
}

TarniStatus InstallCopy::GetName(char* buffer, std::size_t capacity) const {
  return CopyOut(name_, buffer, capacity);
}

TarniStatus InstallCopy::GetInstallPath(char* buffer, std::size_t capacity) const {
  return CopyOut(installPath_, buffer, capacity);
}

TarniStatus InstallCopy::GetKeyPath(char* buffer, std::size_t capacity) const {
  return CopyOut(keyPath_, buffer, capacity);
}

TarniStatus InstallCopy::GetShortInstallPath(char* buffer, std::size_t capacity) const {
  // The buffer is checked before the short form is requested, so a null buffer gives
  // RC_NULL_ARGUMENT even for a missing directory.
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  std::string shortPath;
  if (!ShortForm(installPath_, &shortPath)) return RC_REGISTRY_FAILURE;
  return CopyOut(shortPath.c_str(), buffer, capacity);
}

bool ReadValueNames(HKEY root, const char* keyPath, REGSAM views, ILIST<char>* names) {
  // Clearing first means that a key that cannot be opened, a null path or an empty path leaves
  // `names` empty. Only those cases return true; any enumeration returns false, even one cut
  // short.
  names->Clear();
  TarniRegistry key;
  if (keyPath == nullptr || *keyPath == '\0' ||
      key.Open(root, keyPath, KEY_QUERY_VALUE | views) != 0) {
    return true;
  }
  // One buffer, sized for the longest value name plus its zero, is reused for every index.
  std::vector<char> name(platform::MAX_VALUE_NAME + 1);
  for (DWORD index = 0;; ++index) {
    // size is reset each round because the call overwrites it with the length of the name read,
    // without its zero.
    DWORD size = static_cast<DWORD>(name.size());
    // Any status other than success ends the walk, including the normal end when no items are
    // left, and the names read so far stay in the list.
    if (platform::RegEnumValue(key.GetKey(), index, name.data(), &size, nullptr, nullptr, nullptr,
                               nullptr) != ERROR_SUCCESS) {
      break;
    }
    // Copying size + 1 bytes takes the name and the zero written after it; an allocation or Append
    // failure ends the walk without a status.
    char* text = new (std::nothrow) char[size + 1];
    if (text == nullptr) break;
    std::memcpy(text, name.data(), size + 1);
    if (!names->Append(text)) break;
  }
  return false;
}

bool InstallCopy::LoadComponents() {
  // A copy without a key path has no components, so the list is emptied and true is returned, as
  // for a key that cannot be opened.
  if (keyPath_[0] == '\0') {
    components_.Clear();
    return true;
  }
  const std::string path = std::string(keyPath_) + "\\COMPONENTS";
  // A per-user copy is read under HKEY_CURRENT_USER with only the 32-bit flag; any other copy is
  // read under HKEY_LOCAL_MACHINE with both flags.
  return perUser_ ? ReadValueNames(HKEY_CURRENT_USER, path.c_str(), view32_, &components_)
                  : ReadValueNames(HKEY_LOCAL_MACHINE, path.c_str(), view32_ | view64_,
                                   &components_);
}

TarniStatus ReadVersionKey(const char* keyPath, REGSAM views, bool readFixLevel,
                           VersionRecord** record) {
  if (record == nullptr) return RC_NULL_ARGUMENT;
  *record = new (std::nothrow) VersionRecord();
  if (*record == nullptr) return RC_NO_MEMORY;
  VersionRecord& out = **record;
  // An empty path returns the platform code ERROR_FILE_NOT_FOUND rather than an RC_ status, with
  // every field still 0.
  if (keyPath == nullptr || *keyPath == '\0') return ERROR_FILE_NOT_FOUND;  // no key

  TarniRegistry key;
  if (TarniStatus status = key.Open(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE | views);
      status != 0) {
    return status;
  }
  struct Number {
    const char* valueName;
    std::int32_t* field;
  };
  // The table order is the read order, and an entry with a null name (the fix level when not asked
  // for) is skipped and stays 0. For example, a missing "Modification" returns with version and
  // release already filled.
  const Number numbers[] = {{"Version", &out.version},
                            {"Release", &out.release},
                            {"Modification", &out.modification},
                            {readFixLevel ? "Fix Level" : nullptr, &out.fixLevel}};
  std::string text;
  for (const Number& number : numbers) {
    if (number.valueName == nullptr) continue;
    if (LONG status = ReadText(key.GetKey(), number.valueName, kNumberRead, &text); status != 0) {
      return static_cast<TarniStatus>(status);
    }
    *number.field = ParseDecimal(text.c_str());
  }
  // The limit passed is serviceLevel's own size, 64 bytes including the zero.
  if (LONG status = ReadText(key.GetKey(), "Service Level", sizeof out.serviceLevel, &text);
      status != 0) {
    return static_cast<TarniStatus>(status);
  }
  std::memcpy(out.serviceLevel, text.c_str(), text.size() + 1);
  return 0;
}

TarniStatus InstallCopy::GetVersion(VersionRecord** record) const {
  // The pre-copy installation records no fix level: its record keeps 0.
  const std::string path = keyPath_[0] != '\0' ? std::string(keyPath_) + "\\CurrentVersion" : "";
  return ReadVersionKey(path.c_str(), view32_ | view64_, !isPreCopy_, record);
}

bool InstallCopy::IsDefaultCopy() const {
  if (isPreCopy_) return true;
  if (name_[0] == '\0') return false;
  // The empty value name reads the default value of InstalledCopies, which is compared with name_
  // ignoring case.
  return ValueEquals(HKEY_LOCAL_MACHINE, kInstalledCopiesKey, view32_ | view64_, "",
                     kCopyNameRead, name_);
}

bool InstallCopy::IsDefaultClientCopy() const {
  if (name_[0] == '\0') return false;
  return ValueEquals(HKEY_LOCAL_MACHINE, kInstalledCopiesKey, view32_ | view64_,
                     "defaultClientInterfaceCopy", kCopyNameRead, name_);
}

bool InstallCopy::IsMergeModuleCopy() const {
  if (name_[0] == '\0') return false;
  // The subkey is built from name_, not keyPath_, so for the pre-copy installation this reads
  // InstalledCopies\TARNV8.
  return ValueEquals(HKEY_LOCAL_MACHINE, std::string(kInstalledCopiesKey) + "\\" + name_,
                     view32_ | view64_, "IsMergeModuleCopy", kFlagRead, "YES");
}

bool InstallCopy::IsClientInterfaceOnlyCopy() const {
  if (name_[0] == '\0') return false;
  return ValueEquals(HKEY_LOCAL_MACHINE, std::string(kInstalledCopiesKey) + "\\" + name_,
                     view32_ | view64_, "ClientInterfaceOnlyCopy", kFlagRead, "YES");
}

bool InstallCopy::IsExtendedSecurity() const {
  if (keyPath_[0] == '\0') return false;
  // GLOBAL_PROFILE lies under keyPath_, so this check also covers the pre-copy installation.
  return ValueEquals(HKEY_LOCAL_MACHINE, std::string(keyPath_) + kGlobalProfile,
                     view32_ | view64_, "TARN_EXTSECURITY", kFlagRead, "YES");
}

TarniStatus InstallCopy::GetAdminGroup(char* buffer, std::size_t capacity) const {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  // The capacity floor is checked before any registry access, so a buffer of 64 bytes or fewer is
  // refused even for a short group name.
  if (capacity < kAdminGroupMinCapacity) return RC_BUFFER_TOO_SMALL;
  if (keyPath_[0] == '\0') return RC_REGISTRY_FAILURE;
  TarniRegistry key;
  const std::string path = std::string(keyPath_) + kGlobalProfile;
  std::string text;
  if (key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view32_ | view64_) != 0) {
    return RC_REGISTRY_FAILURE;
  }
  // capacity is the read limit, so a value whose text and zero exceed the buffer gives
  // ERROR_MORE_DATA, which maps to RC_BUFFER_TOO_SMALL and leaves the buffer untouched.
  const LONG status = ReadText(key.GetKey(), "TARN_ADMINGROUP", capacity, &text);
  if (status == static_cast<LONG>(ERROR_MORE_DATA)) return RC_BUFFER_TOO_SMALL;
  if (status != 0) return RC_REGISTRY_FAILURE;
  return CopyOut(text.c_str(), buffer, capacity);
}

TarniStatus InstallCopy::GetDefaultInstance(char* buffer, std::size_t capacity) const {
  // Checking name_ is enough because the constructor writes keyPath_ only after name_, so an empty
  // name_ implies an empty key path.
  if (name_[0] == '\0' || buffer == nullptr) return RC_NULL_ARGUMENT;
  TarniRegistry key;
  const std::string path = std::string(keyPath_) + kGlobalProfile;
  std::string text;
  if (key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view32_ | view64_) != 0) {
    return RC_REGISTRY_FAILURE;
  }
  const LONG status = ReadText(key.GetKey(), "TARNINSTDEF", capacity, &text);
  if (status == static_cast<LONG>(ERROR_MORE_DATA)) return RC_BUFFER_TOO_SMALL;
  if (status != 0) return RC_REGISTRY_FAILURE;
  return CopyOut(text.c_str(), buffer, capacity);
}

TarniStatus InstallCopy::GetInstanceProfileDirectory(char* buffer, std::size_t capacity) const {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  std::string text;
  // Starting from not-found makes a missing key path or an unopenable GLOBAL_PROFILE fall back the
  // same way a missing value does.
  LONG status = ERROR_FILE_NOT_FOUND;
  if (keyPath_[0] != '\0') {
    TarniRegistry key;
    const std::string path = std::string(keyPath_) + kGlobalProfile;
    if (key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view32_ | view64_) == 0) {
      status = ReadText(key.GetKey(), "TARNINSTPROF", capacity, &text);
    }
  }
  // Only a value too long for the buffer is an error; every other read failure falls back to
  // installPath_, which is empty for an unnamed copy.
  if (status == static_cast<LONG>(ERROR_MORE_DATA)) return RC_BUFFER_TOO_SMALL;
  // Without a profile directory of their own, the instances keep their profiles in the copy.
  return CopyOut(status == 0 ? text.c_str() : installPath_, buffer, capacity);
}

TarniStatus InstallCopy::ReadClassIds(char (*ids)[kClassIdCapacity]) const {
  // Each suffix is appended to the provider name to form a value name, for example "TARNOLEDB" + "
  // Enumerator". Index i fills ids[i] in the order of GetOleDbClassIds's parameters.
  static constexpr const char* kSuffixes[5] = {"", " Error Lookup", " Enumerator",
                                               " Advanced Page", " Connection Page"};
  if (name_[0] == '\0') return RC_NULL_ARGUMENT;
  TarniRegistry key;
  const std::string path = std::string(keyPath_) + "\\installData\\OLEDB";
  if (key.Open(HKEY_LOCAL_MACHINE, path.c_str(), KEY_QUERY_VALUE | view32_ | view64_) != 0) {
    return RC_REGISTRY_FAILURE;
  }
  for (int i = 0; i < 5; ++i) {
    const std::string valueName = std::string(kOleDbProviderName) + kSuffixes[i];
    std::string text;
    // The read limit is one slot of 38 characters plus the zero, so any longer value stops the
    // whole read with RC_BUFFER_TOO_SMALL.
    const LONG status = ReadText(key.GetKey(), valueName.c_str(), kClassIdCapacity, &text);
    if (status == static_cast<LONG>(ERROR_MORE_DATA)) return RC_BUFFER_TOO_SMALL;
    if (status != 0) return RC_REGISTRY_FAILURE;
    std::memcpy(ids[i], text.c_str(), text.size() + 1);
  }
  return 0;
}

TarniStatus InstallCopy::GetOleDbClassIds(char* provider, char* errorLookup, char* enumerator,
                                          char* advancedPage, char* connectionPage) const {
  // All five buffers are checked for null first, so one null buffer leaves every buffer unwritten.
  char* const out[5] = {provider, errorLookup, enumerator, advancedPage, connectionPage};
  for (char* buffer : out) {
    if (buffer == nullptr) return RC_NULL_ARGUMENT;
  }
  // A local array takes all five reads, so the caller's buffers change only after every read has
  // succeeded.
  char ids[5][kClassIdCapacity];
  if (TarniStatus status = ReadClassIds(ids); status != 0) return status;
  // Each caller buffer must hold kClassIdCapacity bytes, and strlen + 1 copies the zero too.
  for (int i = 0; i < 5; ++i) std::memcpy(out[i], ids[i], std::strlen(ids[i]) + 1);
  return 0;
}

TarniStatus InstallCopy::GetOleDbClassIds(char16_t* provider, char16_t* errorLookup,
                                          char16_t* enumerator, char16_t* advancedPage,
                                          char16_t* connectionPage) const {
  char16_t* const out[5] = {provider, errorLookup, enumerator, advancedPage, connectionPage};
  for (char16_t* buffer : out) {
    if (buffer == nullptr) return RC_NULL_ARGUMENT;
  }
  char ids[5][kClassIdCapacity];
  if (TarniStatus status = ReadClassIds(ids); status != 0) return status;
  // A class identifier is ASCII ("{" hex digits and dashes "}"): each byte is one UTF-16 unit.
  // Anything else is no identifier this system registered.
  for (const auto& id : ids) {
    // This check runs before any conversion, so one non-ASCII value leaves all five buffers as
    // they were.
    for (const char* c = id; *c != '\0'; ++c) {
      if (static_cast<unsigned char>(*c) >= 0x80) return RC_REGISTRY_FAILURE;
    }
  }
  for (int i = 0; i < 5; ++i) {
    std::size_t j = 0;
    // The do-while also writes the terminating zero, so a 38-character identifier writes 39 units.
    do {
      out[i][j] = static_cast<char16_t>(ids[i][j]);
    } while (ids[i][j++] != '\0');
  }
  return 0;
}

TarniStatus InstallCopy::GetInstanceList(ITARNINSTANCELIST** list) {
  if (list == nullptr) return RC_NULL_ARGUMENT;
  if (name_[0] == '\0') return RC_REGISTRY_FAILURE;
  // The list is created once and cached, and later calls return the same object.
  if (instances_ == nullptr) {
    instances_ = new (std::nothrow) ITARNINSTANCELIST(this);
    if (instances_ == nullptr) return RC_NO_MEMORY;
  }
  // A list whose filling failed stays with the copy, failed: it is never filled again.
  if (instances_->IsFailed()) return RC_REGISTRY_FAILURE;
  *list = instances_;
  return 0;
}

bool InstallCopy::HasInstance(const char* instanceName) {
  ITARNINSTANCELIST* list = nullptr;
  // Short-circuit evaluation keeps `list` from being dereferenced when GetInstanceList failed.
  return GetInstanceList(&list) == 0 && list->HasInstance(instanceName);
}

TarniStatus InstallCopy::LoadInstances() {
  ITARNINSTANCELIST* list = nullptr;
  // This is called only to create and fill the cached list; the pointer itself is discarded.
  return GetInstanceList(&list);
}

InstallCopyList::InstallCopyList(bool view32, bool view64) {
  // The flag values are kept for GetView32 and GetView64, while the bools are passed on to each
  // InstallCopy.
  view32_ = view32 ? KEY_WOW64_32KEY : 0;
  view64_ = view64 ? KEY_WOW64_64KEY : 0;
  const REGSAM views = view32_ | view64_;

  // A pre-copy installation announces itself by version 8 in the product's CurrentVersion key,
  // read in the list's view so that it is looked for where its copy is then read.
  {
    TarniRegistry key;
    std::string version;
    // Because ParseDecimal reads only the leading number, both "8" and "8.2" mark a pre-copy
    // installation; a missing key or value means there is none.
    if (key.Open(HKEY_LOCAL_MACHINE, kCurrentVersionKey, KEY_QUERY_VALUE | views) == 0 &&
        ReadText(key.GetKey(), "Version", kPathRead, &version) == 0 &&
        ParseDecimal(version.c_str()) == 8) {
      auto* copy = new (std::nothrow) InstallCopy(kPreCopyName, view32, view64);
      // If the pre-copy installation cannot be read or appended, the whole list fails and no named
      // copies are enumerated.
      if (copy == nullptr || copy->IsFailed()) {
        delete copy;
        failed_ = true;
        return;
      }
      if (!Append(copy)) {
        failed_ = true;
        return;
      }
      // preCopy_ is set only after Append has taken the copy into the list.
      preCopy_ = copy;
    }
  }

  TarniRegistry copies;
  // A missing InstalledCopies key is not a failure: the list then holds only the pre-copy
  // installation, if there is one.
  if (copies.Open(HKEY_LOCAL_MACHINE, kInstalledCopiesKey,
                  KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | views) != 0) {
    return;  // no named copies
  }
  char name[kSubKeyCapacity];
  for (DWORD index = 0;; ++index) {
    // size is reset each round because the call replaces it with the name's length; 256 bytes hold
    // a name of 255 characters and its zero.
    DWORD size = kSubKeyCapacity;
    const LONG status = platform::RegEnumKeyEx(copies.GetKey(), index, name, &size, nullptr,
                                               nullptr, nullptr, nullptr);
    if (status == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) break;
    // Any other status stops the enumeration and fails the list, but copies already appended are
    // kept.
    if (status != ERROR_SUCCESS) {
      failed_ = true;
      break;
    }
    auto* copy = new (std::nothrow) InstallCopy(name, view32, view64);
    // An unreadable copy is skipped, with its name sent to debugger output, and it does not fail
    // the list.
    if (copy == nullptr || copy->IsFailed()) {
      delete copy;
      platform::OutputDebugString("Invalid Installation Name");
      platform::OutputDebugString(name);
      continue;
    }
    Append(copy);  // a copy that finds no room in the list is deleted by Append
  }
}

TarniStatus InstallCopyList::FindByPath(const char* path, InstallCopy** copy) {
  if (path == nullptr || copy == nullptr) return RC_NULL_ARGUMENT;
  // A working copy of the path lets one trailing '/' be dropped: "C:/db/" is looked up as "C:/db",
  // while "/" stays as it is.
  std::string wanted(path);
  if (wanted.size() > 1 && wanted.back() == '/') wanted.pop_back();
  std::string wantedShort;
  // Long and short spellings of the same directory give equal short forms; a path that does not
  // exist has no short form.
  if (!ShortForm(wanted.c_str(), &wantedShort)) return RC_REGISTRY_FAILURE;
  // Windows paths ignore case, so any copy equal ignoring case is the one. Here two directories
  // may differ in case alone: the copy whose path is exactly the one given wins, and only without
  // one does a copy equal ignoring case count.
  InstallCopy* found = FindIf([&](InstallCopy* candidate) {
    std::string candidateShort;
    // A candidate whose install path has no short form never matches, in either pass.
    return ShortForm(candidate->InstallPath(), &candidateShort) && candidateShort == wantedShort;
  });
  if (found == nullptr) {
    found = FindIf([&](InstallCopy* candidate) {
      std::string candidateShort;
      return ShortForm(candidate->InstallPath(), &candidateShort) &&
             EqualNoCase(candidateShort.c_str(), wantedShort.c_str());
    });
  }
  if (found == nullptr) return RC_NOT_FOUND;
  *copy = found;
  return 0;
}

TarniStatus InstallCopyList::FindByName(const char* name, InstallCopy** copy) {
  return FindNamed(*this, name, copy);
}

bool InstallCopyList::ContainsName(const char* name) {
  InstallCopy* found = nullptr;
  // The found copy is discarded; only the status matters.
  return FindByName(name, &found) == 0;
}

bool InstallCopyList::ContainsCopy(const InstallCopy* copy) {
  // The comparison goes through the name lookup, not pointer identity, so a separately built copy
  // with the same name counts as contained.
  return copy != nullptr && ContainsName(copy->Name());
}

TarniStatus InstallCopyList::FindDefaultCopy(InstallCopy** copy) {
  if (copy == nullptr) return RC_NULL_ARGUMENT;
  // Each candidate check opens the registry, except for the pre-copy installation, which answers
  // true at once.
  InstallCopy* found = FindIf([](InstallCopy* candidate) { return candidate->IsDefaultCopy(); });
  if (found == nullptr) return RC_NOT_FOUND;
  *copy = found;
  return 0;
}

TarniStatus InstallCopyList::FindDefaultClientCopy(InstallCopy** copy) {
  if (copy == nullptr) return RC_NULL_ARGUMENT;
  InstallCopy* found =
      FindIf([](InstallCopy* candidate) { return candidate->IsDefaultClientCopy(); });
  if (found == nullptr) return RC_NOT_FOUND;
  *copy = found;
  return 0;
}

namespace {

// This mutex guards g_singleton and g_use32BitView, and every static member of the singleton locks
// it.
std::mutex g_singletonMutex;
InstallCopyListSingleton* g_singleton = nullptr;
// The setting is read only when a list is built, so changing it leaves an existing list as it is
// until Refresh or Release.
bool g_use32BitView = false;

}  // namespace

InstallCopyListSingleton* InstallCopyListSingleton::GetInstance() {
  std::lock_guard<std::mutex> lock(g_singletonMutex);
  if (g_singleton == nullptr) {
    // A failed allocation leaves the pointer null, so the next call tries again.
    g_singleton = new (std::nothrow) InstallCopyListSingleton(g_use32BitView);
  }
  return g_singleton;
}

InstallCopyListSingleton* InstallCopyListSingleton::Refresh() {
  std::lock_guard<std::mutex> lock(g_singletonMutex);
  // The old list is deleted before the new one is built, so pointers obtained earlier must not be
  // used even when the new build fails and null is returned.
  delete g_singleton;
  g_singleton = new (std::nothrow) InstallCopyListSingleton(g_use32BitView);
  return g_singleton;
}

void InstallCopyListSingleton::Release() {
  std::lock_guard<std::mutex> lock(g_singletonMutex);
  delete g_singleton;
  g_singleton = nullptr;
}

void InstallCopyListSingleton::SetUse32BitView(bool use32BitView) {
  std::lock_guard<std::mutex> lock(g_singletonMutex);
  g_use32BitView = use32BitView;
}

bool InstallCopyListSingleton::GetUse32BitView() {
  std::lock_guard<std::mutex> lock(g_singletonMutex);
  return g_use32BitView;
}

// The nodes of the lists the program hands to the installer's modules: every member defined
// here, visible outside the program whatever the build's default visibility, and put in the
// program's dynamic symbol table by its export list (update/velkupdateutil.exports).
template struct __attribute__((visibility("default"))) INODE<char>;
template struct __attribute__((visibility("default"))) INODE<InstallCopy>;
template struct __attribute__((visibility("default"))) INODE<ITARNINSTANCE>;
template struct __attribute__((visibility("default"))) INODE<InstalledProd>;

}  // namespace tarn::isupport
