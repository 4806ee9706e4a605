// The instance and service walks over the Windows profile registry (see ntprofile.h).
#include "genreg/ntprofile.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "genreg/genregsys.h"
#include "osse/diag/ecf.h"
#include "osse/diag/syserror.h"
#include "platform/clusapi.h"
#include "platform/com.h"
#include "platform/library.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/winerror.h"

namespace pf = tarn::platform;
using genregsys::fail;
using genregsys::logFailure;
using genregsys::TraceScope;

namespace genregnt {

// The edition key names GetTarnVersionCode tries, in this order, when a copy's own CurrentVersion
// key cannot be opened; the first one that opens supplies the version. It sits outside the
// anonymous namespace, so it has external linkage.
const char* const kEditionNames[12] = {
    "TARN Personal Edition",         "TARN Workgroup Edition",
    "TARN Enterprise Edition",       "TARN Enterprise Extended Edition",
    "TARN Personal Developer's Edition", "TARN Universal Developer's Edition",
    "TARN Express Edition",          "TARN Satellite Edition",
    "TARN Connect Personal Edition", "TARN Connect Enterprise Edition",
    "TARN Runtime Client",           "TARN Application Development Client",
};

namespace {

// The pre-copy root; it also holds the copies key and the per-edition version keys.
constexpr const char* kProductKey = "SOFTWARE\\Velk\\TARN";
// Each subkey of this key is one installed copy, named by the copy name.
constexpr const char* kCopiesKey = "SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES";
// The values of InstanceWalk::listKind; the kind picks PROFILES or DAS_PROFILES and the profile
// value names read.
constexpr std::uint32_t kListInstances = 0, kListDas = 1;
constexpr pf::LONG kBufferOverflow = 111;  // ERROR_BUFFER_OVERFLOW: a profile path that does not fit

// Read access only; with `use64BitView` KEY_WOW64_64KEY is added, so a 32-bit process reads the
// 64-bit view of the registry.
pf::REGSAM Sam(bool use64BitView) { return pf::KEY_READ | (use64BitView ? pf::KEY_WOW64_64KEY : 0); }

pf::LONG Open(pf::HKEY parent, const char* path, bool use64BitView, pf::HKEY* key) {
  *key = nullptr;
  return pf::RegOpenKeyEx(parent, path, 0, Sam(use64BitView), key);
}

void Close(pf::HKEY* key) {
  // The key is nulled after closing, so a second Close of the same variable does nothing.
  if (*key != nullptr) pf::RegCloseKey(*key);
  *key = nullptr;
}

// A text value into `out` (capacity `size`, terminator included); ERROR_MORE_DATA when the text
// and its terminator do not fit: a cut path or name would name something else.
pf::LONG ReadText(pf::HKEY key, const char* name, char* out, pf::DWORD size) {
  // `got` carries the capacity in and the number of bytes stored out.
  pf::DWORD type = 0, got = size;
  const pf::LONG rc = pf::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<pf::BYTE*>(out), &got);
  if (rc != 0) return rc;
  // A value stored with its terminator is already a complete text.
  if (got > 0 && out[got - 1] == '\0') return 0;
  // Example with `size` 16: a 16-byte value without a terminator gives ERROR_MORE_DATA, while a
  // 15-byte one has its terminator written at out[15].
  if (got >= size) return static_cast<pf::LONG>(pf::ERROR_MORE_DATA);
  out[got] = '\0';
  return 0;
}

// `text` into `out` of `size` bytes; false (and nothing useful in `out`) when it does not fit.
bool CopyText(char* out, std::size_t size, const char* text) {
  // snprintf returns the length the whole text needs, so n below `size` means text and terminator
  // fit. With `size` 64, a 63-character text fits and a 64-character one is cut.
  const int n = std::snprintf(out, size, "%s", text);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

// The copy key's path: a named copy below INSTALLEDCOPIES, the pre-copy root for "".
bool CopyKeyPath(char (&path)[512], const char* copyName, const char* below) {
  // Example: copy "C1" below "PROFILES" gives kCopiesKey + "\C1\PROFILES"; copy "" below "" gives
  // kProductKey alone, with no trailing separator.
  const int n = copyName[0] == '\0' ? std::snprintf(path, sizeof path, "%s%s%s", kProductKey, below[0] ? "\\" : "", below)
                                    : std::snprintf(path, sizeof path, "%s\\%s%s%s", kCopiesKey, copyName,
                                                    below[0] ? "\\" : "", below);
  // False when the path would need more than 511 characters.
  return n >= 0 && static_cast<std::size_t>(n) < sizeof path;
}

// The cluster library's functions, bound once per process on the first cluster instance.
struct ClusterLibrary {
  // Set before the load is tried, so a failed load is not tried again.
  bool tried = false;
  // Each function pointer may stay null on its own when the library lacks that export;
  // ReadClusterProfile checks the ones it calls.
  pf::OpenClusterFunction open = nullptr;
  pf::CloseClusterFunction close = nullptr;
  pf::GetClusterKeyFunction key = nullptr;
  pf::ClusterRegOpenKeyFunction openKey = nullptr;
  pf::ClusterRegCloseKeyFunction closeKey = nullptr;
  pf::ClusterRegQueryValueFunction query = nullptr;
};
// One binding shared by every walk in the process.
ClusterLibrary g_cluster;

void BindClusterLibrary() {
  if (g_cluster.tried) return;
  g_cluster.tried = true;  // one attempt per process, even a failed one
  pf::HMODULE module = pf::LoadLibraryA(pf::CLUSAPI_LIBRARY);
  if (module == nullptr) return;  // the library stays loaded for the process
  // Looked up by export name; a missing export leaves just that member null.
  g_cluster.open = reinterpret_cast<pf::OpenClusterFunction>(pf::GetProcAddress(module, "OpenCluster"));
  g_cluster.close = reinterpret_cast<pf::CloseClusterFunction>(pf::GetProcAddress(module, "CloseCluster"));
  g_cluster.key = reinterpret_cast<pf::GetClusterKeyFunction>(pf::GetProcAddress(module, "GetClusterKey"));
  g_cluster.openKey = reinterpret_cast<pf::ClusterRegOpenKeyFunction>(pf::GetProcAddress(module, "ClusterRegOpenKey"));
  g_cluster.closeKey = reinterpret_cast<pf::ClusterRegCloseKeyFunction>(pf::GetProcAddress(module, "ClusterRegCloseKey"));
  g_cluster.query =
      reinterpret_cast<pf::ClusterRegQueryValueFunction>(pf::GetProcAddress(module, "ClusterRegQueryValue"));
}

// A cluster handle and its root key, opened for a walk's first cluster instance and released by
// NTCloseInstanceList.
struct ClusterPair {
  pf::HKEY root = nullptr;
  pf::HCLUSTER cluster = nullptr;
};

}  // namespace

struct InstanceWalk {
  // The PROFILES or DAS_PROFILES key of the current copy, enumerated by `profileIndex`; null once
  // the walk has ended or failed, which makes NTGetNextInstance report end of list.
  pf::HKEY profilesKey = nullptr;
  // The copies key, enumerated by `copyIndex`; null when it was absent at open or has run out,
  // which sends ChangeProfilesKey to the pre-copy root.
  pf::HKEY copiesKey = nullptr;
  // May be null when the service manager could not be opened; ReadServiceFlags then leaves the
  // flags as they are.
  pf::SC_HANDLE serviceManager = nullptr;
  ClusterPair* cluster = nullptr;
  std::uint32_t profileIndex = 0;
  // Signed so that -1 can mark the pre-copy root, the last place the walk visits.
  std::int32_t copyIndex = 0;
  std::uint32_t listKind = kListInstances;
  // The same size as OSSInstanceInfo_t::copyName, so the copy into a record fits; "" at the root.
  char copyName[129] = {};
  // The current copy's version and install directory, read for its first instance and kept
  // for the others: every instance of a copy shares them, and reading them again per instance
  // cost more than the instance's own values. Cleared whenever the walk moves to another copy.
  bool copyRead = false;
  std::uint64_t copyVersion = 0;
  // The same size as GetTarnPath's buffer, which fills it directly.
  char copyPath[260] = {};
};

// `key` is the copies key until it runs out, then the pre-copy root. `copyIndex` advances only
// after a "TARN" entry, and `dasReported` is set once and not cleared, so a single "DAS" entry is
// given per walk.
struct ServiceWalk {
  std::uint32_t copyIndex = 0;
  pf::HKEY key = nullptr;
  std::uint32_t dasReported = 0;
  bool rootDone = false;
  bool atRoot = false;  // the walk has left the copies for the pre-copy root
};

// Root failures become ECF_GENREG_EOF, so walks end quietly at a root with no installation; a
// named copy's failure returns the Windows code.
std::uint32_t GetTarnPath(const char* copyName, char (&path)[260], bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_GetTarnPath;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  const bool root = copyName[0] == '\0';
  char keyPath[512];
  // A copy name that makes the key path too long is reported as ERROR_INVALID_NAME without any
  // registry access.
  if (!CopyKeyPath(keyPath, copyName, "")) return rc = root ? ECF_GENREG_EOF : pf::ERROR_INVALID_NAME;
  pf::HKEY key = nullptr;
  pf::LONG win = Open(HKEY_LOCAL_MACHINE, keyPath, use64BitView, &key);
  if (win != 0) {
    logFailure(fn, static_cast<std::uint32_t>(win), 10, root ? 5 : 3, keyPath);
    return rc = root ? ECF_GENREG_EOF : static_cast<std::uint32_t>(win);
  }
  win = ReadText(key, "TARN Path Name", path, sizeof path);
  Close(&key);
  if (win != 0) {
    logFailure(fn, static_cast<std::uint32_t>(win), 20, root ? 5 : 3, keyPath);
    return rc = root ? ECF_GENREG_EOF : static_cast<std::uint32_t>(win);
  }
  const std::size_t length = std::strlen(path);
  // One trailing separator is dropped, so "C:\X\" becomes "C:\X".
  if (length > 0 && path[length - 1] == '\\') path[length - 1] = '\0';
  return rc;
}

std::uint32_t GetTarnVersionCode(const char* copyName, std::uint64_t* code, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_GetTarnVersionCode;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  const bool root = copyName[0] == '\0';
  char keyPath[512];
  pf::HKEY key = nullptr;
  // A key path that does not fit is treated like an unopenable key, so the edition keys are still
  // tried.
  pf::LONG win = CopyKeyPath(keyPath, copyName, "CurrentVersion") ? Open(HKEY_LOCAL_MACHINE, keyPath, use64BitView, &key)
                                                                   : static_cast<pf::LONG>(pf::ERROR_INVALID_NAME);
  // Installations of earlier editions kept their version under the edition's own key.
  for (std::size_t i = 0; win != 0 && i < std::size(kEditionNames); ++i) {
    std::snprintf(keyPath, sizeof keyPath, "%s\\%s\\CurrentVersion", kProductKey, kEditionNames[i]);
    win = Open(HKEY_LOCAL_MACHINE, keyPath, use64BitView, &key);
  }
  std::uint32_t parts[4] = {};
  const char* const names[4] = {"Version", "Release", "Modification", "Service Level"};
  // Stops at the first value that cannot be read; the parts read before it keep their numbers for
  // the log below.
  for (std::size_t i = 0; win == 0 && i < 4; ++i) {
    char text[16];
    win = ReadText(key, names[i], text, sizeof text);
    // Base 10; text with no leading digits gives 0 for that part.
    if (win == 0) parts[i] = static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  }
  Close(&key);
  if (win != 0) {
    // A named copy's failure is reported with the Windows code and the copy name.
    if (!root) return rc = fail(fn, static_cast<std::uint32_t>(win), 10, copyName);
    char numbers[96];
    // The root's failure is only logged, with the parts read so far, and becomes end of list for
    // the walks.
    std::snprintf(numbers, sizeof numbers, "pre-copy root: %u %u %u %u", parts[0], parts[1], parts[2], parts[3]);
    logFailure(fn, static_cast<std::uint32_t>(win), 20, 5, numbers);
    return rc = ECF_GENREG_EOF;
  }
  *code = (static_cast<std::uint64_t>((parts[0] << 16) | (parts[1] & 0xFFFF)) << 32) |
          (((parts[2] & 0xFFFF) << 16) | (parts[3] & 0xFFFF));
  return rc;
}

// A copy counts as having administration servers only when its DAS_PROFILES key opens and has at
// least one subkey; an empty key or any failure gives false.
bool IsDasInstalled(const char* copyName, bool use64BitView) {
  char keyPath[512];
  if (!CopyKeyPath(keyPath, copyName, "DAS_PROFILES")) return false;
  pf::HKEY key = nullptr;
  if (Open(HKEY_LOCAL_MACHINE, keyPath, use64BitView, &key) != 0) return false;
  pf::DWORD subKeys = 0;
  const pf::LONG win = pf::RegQueryInfoKey(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr);
  Close(&key);
  return win == 0 && subKeys > 0;
}

// Moves the walk to the next copy that has a profile key of the list's kind.
static std::uint32_t ChangeProfilesKey(InstanceWalk* s, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_ChangeProfilesKey;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  // The key name for this walk's kind, looked up below each copy in turn.
  const char* profiles = s->listKind == kListDas ? "DAS_PROFILES" : "PROFILES";
  for (;;) {
    pf::HKEY copyKey = nullptr;
    pf::LONG win = 0;
    if (s->copiesKey != nullptr) {
      // Reset on every pass because RegEnumKeyEx overwrites it with the name length.
      pf::DWORD size = sizeof s->copyName;
      win = pf::RegEnumKeyEx(s->copiesKey, static_cast<pf::DWORD>(s->copyIndex), s->copyName, &size, nullptr, nullptr,
                             nullptr, nullptr);
      if (win == 0) {
        // Advanced before the open, so after a failed open the next pass enumerates the following
        // copy.
        ++s->copyIndex;
        win = Open(s->copiesKey, s->copyName, use64BitView, &copyKey);
        if (win != 0) {
          // Closing the profiles key makes every later NTGetNextInstance on this walk report end
          // of list.
          Close(&s->profilesKey);
          return rc = fail(fn, static_cast<std::uint32_t>(win), 10, s->copyName);
        }
      } else if (win == static_cast<pf::LONG>(pf::ERROR_NO_MORE_ITEMS)) {
        // Copies are exhausted; `copyKey` stays null, so this same pass goes on to the root.
        Close(&s->copiesKey);
      } else {
        Close(&s->profilesKey);
        return rc = fail(fn, static_cast<std::uint32_t>(win), 20);
      }
    }
    if (copyKey == nullptr) {
      // The root is marked by -1 and an empty copy name, which GetTarnPath, GetTarnVersionCode and
      // ReadRemoteProfile take as the pre-copy root.
      s->copyIndex = -1;
      s->copyName[0] = '\0';
      win = Open(HKEY_LOCAL_MACHINE, kProductKey, use64BitView, &copyKey);
      if (win != 0) return rc = fail(fn, static_cast<std::uint32_t>(win), 30, kProductKey);
    }
    Close(&s->profilesKey);
    // The next instance rereads version and install path, which belong to the new copy.
    s->copyRead = false;
    win = Open(copyKey, profiles, use64BitView, &s->profilesKey);
    Close(&copyKey);
    if (win == 0) {
      // Enumeration of the new key starts from its first instance.
      s->profileIndex = 0;
      return rc;
    }
    if (s->copyIndex == -1) return rc = static_cast<std::uint32_t>(win);  // 2: the root has none either
    // A copy without profiles of this kind: on to the next one.
  }
}

std::uint32_t NTOpenInstanceList(InstanceWalk** state, const char* listType, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_NTOpenInstanceList;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  *state = nullptr;
  std::uint32_t kind = 0;
  // Exact, case-sensitive comparison.
  if (listType != nullptr && std::strcmp(listType, "TARN") == 0) kind = kListInstances;
  else if (listType != nullptr && std::strcmp(listType, "DAS") == 0) kind = kListDas;
  else return rc = fail(fn, ECF_GENREG_OPEN_LIST_FAILURE, 5, listType);
  auto* s = new (std::nothrow) InstanceWalk;
  if (s == nullptr) return rc = fail(fn, ECF_NO_MEMORY, 10);
  s->listKind = kind;
  const pf::LONG win = Open(HKEY_LOCAL_MACHINE, kCopiesKey, use64BitView, &s->copiesKey);
  // A missing copies key is not an error: `copiesKey` stays null and ChangeProfilesKey goes
  // straight to the root.
  if (win != 0 && win != static_cast<pf::LONG>(pf::ERROR_FILE_NOT_FOUND)) {
    // The Windows code is passed through ossErrorMapSystem and its result is what gets reported.
    rc = ossErrorMapSystem(fn, 20, ECF_FN_RegOpenKeyEx, static_cast<std::uint32_t>(win), nullptr);
    delete s;
    return rc = fail(fn, rc, 20, kCopiesKey);
  }
  // Positions the walk on the first copy with profiles of this kind before any next call.
  const std::uint32_t changed = ChangeProfilesKey(s, use64BitView);
  if (changed != 0) {
    // Releases whatever the positioning left open, then frees the walk.
    NTCloseInstanceList(s);
    // When the root lacks a profile key as well, ChangeProfilesKey returns the open's
    // ERROR_FILE_NOT_FOUND, which becomes ECF_GENREG_SERVICE_DOESNT_EXIST; every other code
    // becomes ECF_GENREG_OPEN_LIST_FAILURE.
    return rc = fail(fn, changed == pf::ERROR_FILE_NOT_FOUND ? ECF_GENREG_SERVICE_DOESNT_EXIST : ECF_GENREG_OPEN_LIST_FAILURE,
                     30);
  }
  // A failure here does not fail the open: `serviceManager` stays null and instances get no
  // start-type flags.
  s->serviceManager = pf::OpenSCManagerA(nullptr, nullptr, pf::SC_MANAGER_CONNECT);
  *state = s;
  return rc;
}

std::uint32_t NTCloseInstanceList(InstanceWalk* s) {
  std::uint32_t rc = 0;
  TraceScope trace(ECF_FN_NTCloseInstanceList, &rc);
  // Null is accepted, so callers may close a walk that was never opened.
  if (s == nullptr) return rc;
  if (s->cluster != nullptr) {
    if (g_cluster.closeKey(s->cluster->root) == 0) g_cluster.close(s->cluster->cluster);
    delete s->cluster;
  }
  if (s->serviceManager != nullptr) pf::CloseServiceHandle(s->serviceManager);
  Close(&s->profilesKey);
  Close(&s->copiesKey);
  delete s;
  return rc;
}

namespace {

// The start type of the Windows service named like the instance; nothing when it cannot be read.
void ReadServiceFlags(pf::SC_HANDLE manager, const char* instance, std::uint32_t* flags) {
  // Without a manager, or without a service named like the instance, the flags stay as they are.
  if (manager == nullptr) return;
  pf::SC_HANDLE service = pf::OpenServiceA(manager, instance, pf::SERVICE_QUERY_CONFIG);
  if (service == nullptr) return;
  // The largest configuration a service manager hands out.
  alignas(pf::QUERY_SERVICE_CONFIGA) unsigned char buffer[8192];
  pf::DWORD needed = 0;
  auto* config = reinterpret_cast<pf::QUERY_SERVICE_CONFIGA*>(buffer);
  // When the call fails, for instance because the configuration needs more than the buffer, no
  // flag is set.
  if (pf::QueryServiceConfigA(service, config, sizeof buffer, &needed)) {
    // A start type is one value, so at most one of the two flags is added.
    if (config->dwStartType == pf::SERVICE_AUTO_START) *flags |= OSS_INSTANCE_START_AT_BOOT;
    if (config->dwStartType == pf::SERVICE_DISABLED) *flags |= OSS_INSTANCE_SERVICE_DISABLED;
  }
  pf::CloseServiceHandle(service);
}

// A remote instance's profile directory, from its machine's registry.
pf::LONG ReadRemoteProfile(const char* machine, const char* copyName, const char* instance, char* out,
                           pf::DWORD size, bool use64BitView) {
  pf::HKEY remote = nullptr;
  // The remote key is closed on every path after a successful connect.
  pf::LONG win = pf::RegConnectRegistry(machine, HKEY_LOCAL_MACHINE, &remote);
  if (win != 0) return win;
  char keyPath[512];
  // The pre-copy root has no copy component; a named copy keeps its instance keys below it.
  const int n = copyName[0] == '\0' ? std::snprintf(keyPath, sizeof keyPath, "%s\\%s", kProductKey, instance)
                                    : std::snprintf(keyPath, sizeof keyPath, "%s\\%s\\%s", kCopiesKey, copyName, instance);
  pf::HKEY key = nullptr;
  // A key path that does not fit gives ERROR_INVALID_NAME without opening anything.
  win = n < 0 || static_cast<std::size_t>(n) >= sizeof keyPath ? static_cast<pf::LONG>(pf::ERROR_INVALID_NAME)
                                                                : Open(remote, keyPath, use64BitView, &key);
  // Only instance lists come here, so the instance profile value is the one read.
  if (win == 0) win = ReadText(key, "TARNINSTPROF", out, size);
  Close(&key);
  pf::RegCloseKey(remote);
  return win;
}

// A cluster instance's profile directory, from the cluster database. 0 with an empty path when
// the cluster cannot be opened; -1 when the library lacks a function the read needs.
pf::LONG ReadClusterProfile(InstanceWalk* s, const char* instance, char* out, pf::DWORD size, std::uint32_t* code) {
  // Binding happens on the first cluster instance of the process, not at open.
  BindClusterLibrary();
  // One pair per walk, kept for the walk's later cluster instances and released at close.
  if (s->cluster == nullptr) {
    auto* pair = new (std::nothrow) ClusterPair;
    if (pair == nullptr) {
      *code = ECF_NO_MEMORY;
      return 0;
    }
    if (g_cluster.open != nullptr && g_cluster.key != nullptr) pair->cluster = g_cluster.open(nullptr);
    if (pair->cluster != nullptr) pair->root = g_cluster.key(pair->cluster, pf::KEY_READ);
    // Cleans up whatever part was opened; the walk keeps no pair, so the next cluster instance
    // tries to open the cluster again.
    if (pair->root == nullptr) {
      if (pair->cluster != nullptr && g_cluster.close != nullptr) g_cluster.close(pair->cluster);
      delete pair;
      return 0;  // not a cluster node now: the next cluster instance tries again
    }
    s->cluster = pair;
  }
  // The read needs all three; the -1 is passed to the caller as its failure code.
  if (g_cluster.openKey == nullptr || g_cluster.query == nullptr || g_cluster.closeKey == nullptr) return -1;
  char keyPath[512];
  // The path is relative to the cluster root key, so it has no SOFTWARE prefix; the kind selects
  // the profile key name.
  const int n = std::snprintf(keyPath, sizeof keyPath, "%s\\%s",
                              s->listKind == kListDas ? "Velk\\TARN\\DAS_PROFILES" : "Velk\\TARN\\PROFILES", instance);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof keyPath) return static_cast<pf::LONG>(pf::ERROR_INVALID_NAME);
  pf::WCHAR wideKey[512];
  // Converted with the ANSI code page into as many wide characters as `keyPath` has bytes.
  if (pf::MultiByteToWideChar(pf::GetACP(), 0, keyPath, -1, wideKey, 512) <= 0) return static_cast<pf::LONG>(pf::ERROR_INVALID_NAME);
  pf::HKEY key = nullptr;
  pf::LONG win = g_cluster.openKey(s->cluster->root, wideKey, pf::KEY_READ, &key);
  if (win != 0) return win;
  pf::WCHAR value[257] = {};  // 514 bytes
  // 512 bytes are offered for 257 zero-filled wide characters, so at most 256 are written and the
  // last one stays a terminator.
  pf::DWORD bytes = sizeof value - sizeof(pf::WCHAR);  // room kept for a terminator
  win = g_cluster.query(key, s->listKind == kListDas ? u"TARNDASPROF" : u"TARNINSTPROF", nullptr,
                        reinterpret_cast<pf::BYTE*>(value), &bytes);
  g_cluster.closeKey(key);
  if (win != 0) return win;
  // Converted into `out` of `size` bytes; a result that does not fit makes the conversion fail,
  // reported as ERROR_MORE_DATA.
  if (pf::WideCharToMultiByte(pf::GetACP(), 0, value, -1, out, static_cast<int>(size), nullptr, nullptr) <= 0)
    return static_cast<pf::LONG>(pf::ERROR_MORE_DATA);
  return 0;
}

}  // namespace

std::uint32_t NTGetNextInstance(InstanceWalk* s, OSSInstanceInfo_t* out, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_NTGetNextInstance;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  char name[64];
  for (;;) {
    // Reached on every call after the walk ended or a copy change failed.
    if (s->profilesKey == nullptr) return rc = ECF_GENREG_EOF;
    // Reset on each attempt because the enumeration overwrites it.
    pf::DWORD size = sizeof name;
    const pf::LONG win =
        pf::RegEnumKeyEx(s->profilesKey, s->profileIndex, name, &size, nullptr, nullptr, nullptr, nullptr);
    // `profileIndex` is advanced only at the end, after the record is built; the failures returned
    // before that leave the same instance to be read again.
    if (win == 0) break;
    if (win == static_cast<pf::LONG>(pf::ERROR_MORE_DATA)) {
      // No record holds the name, and a cut name would name another key: pass it over.
      logFailure(fn, static_cast<std::uint32_t>(win), 5, 4, "instance key name longer than 63 characters passed over");
      ++s->profileIndex;
      continue;
    }
    if (win != static_cast<pf::LONG>(pf::ERROR_NO_MORE_ITEMS)) return rc = fail(fn, ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_INSTANCE, 10);
    // The root is the last place visited, so running out of its instances ends the list.
    if (s->copyIndex == -1) {
      Close(&s->profilesKey);
      return rc = ECF_GENREG_EOF;
    }
    const std::uint32_t changed = ChangeProfilesKey(s, use64BitView);
    // A root without a profile key ends the list instead of failing it.
    if (changed == pf::ERROR_NO_MORE_ITEMS || (changed != 0 && s->copyIndex == -1)) {
      Close(&s->profilesKey);
      return rc = ECF_GENREG_EOF;
    }
    // ChangeProfilesKey has closed the profiles key, so later calls report end of list.
    if (changed != 0) return rc = fail(fn, ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_INSTANCE, 20);
  }
  const bool root = s->copyIndex == -1;
  std::uint32_t got = 0;
  // Version first, once per copy; the install path is read below, and `copyRead` is set only when
  // both have succeeded.
  if (!s->copyRead) {
    // A failure leaves nothing kept, so the next call reads again.
    got = GetTarnVersionCode(s->copyName, &s->copyVersion, use64BitView);
    if (got != 0) return rc = got == ECF_GENREG_EOF ? got : fail(fn, ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO, 30);
  }
  const std::uint64_t version = s->copyVersion;
  // A pre-copy root of version 9 or later lists its instances under its installed copy.
  if (root && (version >> 32) > 0x0008FFFFu) {
    Close(&s->profilesKey);
    return rc = ECF_GENREG_EOF;
  }
  // Cleared here as well, so fields never set below, usage and comment among them, are empty.
  std::memset(out, 0, sizeof *out);
  out->versionCode = version;
  CopyText(out->instanceName, sizeof out->instanceName, name);  // no stack bytes past the name
  CopyText(out->service, sizeof out->service, s->listKind == kListDas ? "DAS" : "TARN");
  // "" for instances of the pre-copy root.
  CopyText(out->copyName, sizeof out->copyName, s->copyName);
  if (!s->copyRead) {
    got = GetTarnPath(s->copyName, s->copyPath, use64BitView);
    if (got != 0) return rc = got == ECF_GENREG_EOF ? got : fail(fn, ECF_GENREG_FAILED_TO_GET_INSTANCE_INFO, 40);
    s->copyRead = true;
  }
  CopyText(out->installPath, sizeof out->installPath, s->copyPath);

  pf::HKEY key = nullptr;
  // The enumerated name is opened below the current profiles key; a key that cannot be found gives
  // the service-not-found code.
  pf::LONG win = Open(s->profilesKey, name, use64BitView, &key);
  if (win == static_cast<pf::LONG>(pf::ERROR_FILE_NOT_FOUND)) return rc = fail(fn, ECF_GENREG_SERVICE_DOESNT_EXIST, 50, name);
  if (win != 0) {
    rc = ossErrorMapSystem(fn, 60, ECF_FN_RegOpenKeyEx, static_cast<std::uint32_t>(win), nullptr);
    return rc = fail(fn, rc, 60, name);
  }
  // Start-type flags come first; the remote and cluster flags are added to them.
  ReadServiceFlags(s->serviceManager, name, &out->flags);

  std::uint32_t result = 0;
  // 16 bytes: a longer machine or cluster name makes ReadText fail, and the instance is then
  // handled by the next branch as if it had no such value.
  char machine[16];
  char cluster[16];
  // Remote profiles are checked only for instance lists; administration servers go straight to the
  // cluster check.
  if (s->listKind == kListInstances && ReadText(key, "TARNREMOTEPREG", machine, sizeof machine) == 0) {
    out->flags |= OSS_INSTANCE_REMOTE;
    CopyText(out->remoteProfile, sizeof out->remoteProfile, machine);
    char profile[260];
    win = ReadRemoteProfile(machine, s->copyName, name, profile, sizeof profile, use64BitView);
    // A failure is returned with the record still filled; `profileIndex` advances anyway, so the
    // list moves on.
    if (win == 0) CopyText(out->instancePath, sizeof out->instancePath, profile);
    else result = fail(fn, static_cast<std::uint32_t>(win), 70, machine);
  } else if (ReadText(key, "TARNCLUSTER", cluster, sizeof cluster) == 0) {
    out->flags |= OSS_INSTANCE_CLUSTER;
    CopyText(out->remoteProfile, sizeof out->remoteProfile, cluster);
    char profile[260] = {};
    std::uint32_t memory = 0;
    win = ReadClusterProfile(s, name, profile, sizeof profile, &memory);
    // Out of memory abandons the instance without advancing, so the next call retries it.
    if (memory != 0) {
      Close(&key);
      return rc = fail(fn, memory, 80);
    }
    // A cluster that could not be opened gives 0 with an empty profile, so the path stays empty
    // and no name is appended below.
    if (win == 0) CopyText(out->instancePath, sizeof out->instancePath, profile);
    else result = fail(fn, static_cast<std::uint32_t>(win), 90, cluster);
  } else {
    win = ReadText(key, s->listKind == kListDas ? "TARNDASPROF" : "TARNINSTPROF", out->instancePath,
                   sizeof out->instancePath);
    // A profile directory too long for the record is cleared rather than left cut.
    if (win == static_cast<pf::LONG>(pf::ERROR_MORE_DATA)) {
      out->instancePath[0] = '\0';
      result = fail(fn, static_cast<std::uint32_t>(kBufferOverflow), 100, name);
    } else if (win != 0) {
      // No profile directory of its own: the copy's install directory stands for it.
      CopyText(out->instancePath, sizeof out->instancePath, s->copyPath);
    }
  }
  // An instance's directory is the profile directory with the instance's name below it.
  if (result == 0 && s->listKind == kListInstances && out->instancePath[0] != '\0') {
    const std::size_t length = std::strlen(out->instancePath);
    // Room for "/", the name and the terminator. Example: a 1000-character path and "INST1" need
    // 1007 bytes and fit; a 1020-character path needs 1027 and overflows.
    if (length + std::strlen(name) + 2 > sizeof out->instancePath) {
      result = fail(fn, static_cast<std::uint32_t>(kBufferOverflow), 120, name);
    } else {
      std::snprintf(out->instancePath + length, sizeof out->instancePath - length, "/%s", name);
    }
  }
  Close(&key);
  // Advanced even when `result` is a failure, so that instance is passed over on the next call.
  ++s->profileIndex;
  return rc = result;
}

std::uint32_t NTGetInstanceInfo(const char* listType, std::uint64_t versionCode, const char* instanceName,
                                const char* copyName, OSSInstanceInfo_t* out, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_NTGetInstanceInfo;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  const char* kind = listType == nullptr || std::strcmp(listType, "TARN") == 0 ? "TARN" : "DAS";
  char wanted[64] = {};
  if (instanceName != nullptr) {
    // A name too long for a record names no listed instance; cut, it would name another one.
    if (strnlen(instanceName, sizeof wanted) >= sizeof wanted) return rc = ECF_GENREG_EOF;
    for (std::size_t i = 0; instanceName[i] != '\0'; ++i)
      wanted[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(instanceName[i])));
  }
  InstanceWalk* walk = nullptr;
  // The open validates nothing more, as `kind` is one of the two list types.
  rc = NTOpenInstanceList(&walk, kind, use64BitView);
  if (rc != 0) return rc;
  for (;;) {
    rc = NTGetNextInstance(walk, out, use64BitView);
    // Any non-zero code ends the search and is returned, including a failure of an instance the
    // caller did not ask for and end of list when nothing matched.
    if (rc != 0) break;
    // Compared with the instance key name exactly as enumerated.
    if (instanceName != nullptr && std::strcmp(wanted, out->instanceName) != 0) continue;
    if (copyName != nullptr && std::strcmp(copyName, out->copyName) != 0) continue;
    if (versionCode != 0 && versionCode != out->versionCode) continue;
    break;
  }
  // The walk is closed on every path after a successful open.
  NTCloseInstanceList(walk);
  return rc;
}

std::uint32_t NTOpenServiceList(ServiceWalk** state, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_NTOpenServiceList;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  *state = nullptr;
  auto* s = new (std::nothrow) ServiceWalk;
  if (s == nullptr) return rc = fail(fn, ECF_NO_MEMORY, 10);
  // Only the copies key is opened; without it there is no list, pre-copy root included.
  const pf::LONG win = Open(HKEY_LOCAL_MACHINE, kCopiesKey, use64BitView, &s->key);
  if (win != 0) {
    delete s;
    if (win == static_cast<pf::LONG>(pf::ERROR_FILE_NOT_FOUND)) return rc = fail(fn, ECF_GENREG_SERVICE_DOESNT_EXIST, 20);
    rc = ossErrorMapSystem(fn, 30, ECF_FN_RegOpenKeyEx, static_cast<std::uint32_t>(win), nullptr);
    return rc = fail(fn, rc, 30);
  }
  *state = s;
  return rc;
}

std::uint32_t NTCloseServiceList(ServiceWalk* s) {
  std::uint32_t rc = 0;
  TraceScope trace(ECF_FN_NTCloseServiceList, &rc);
  if (s == nullptr) return rc;
  Close(&s->key);
  delete s;
  return rc;
}

std::uint32_t NTGetNextService(ServiceWalk* s, OSSServiceInfo_t* out, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_NTGetNextService;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  // Set once the root has been reported or has failed; every later call reports end of list.
  if (s->rootDone) return rc = ECF_GENREG_EOF;
  char copyName[129] = {};
  if (!s->atRoot) {
    pf::DWORD size = sizeof copyName;
    // `copyIndex` is advanced only after a "TARN" entry, so a copy that gave the "DAS" entry is
    // enumerated again on the next call.
    const pf::LONG win = pf::RegEnumKeyEx(s->key, s->copyIndex, copyName, &size, nullptr, nullptr, nullptr, nullptr);
    // Copies are exhausted: the walk switches to the root and reports it in this same call, with
    // an empty copy name.
    if (win == static_cast<pf::LONG>(pf::ERROR_NO_MORE_ITEMS)) {
      Close(&s->key);
      s->atRoot = true;
      copyName[0] = '\0';
      const pf::LONG opened = Open(HKEY_LOCAL_MACHINE, kProductKey, use64BitView, &s->key);
      if (opened != 0) {
        // A root that cannot be opened ends the walk after this failure.
        s->rootDone = true;
        return rc = fail(fn, static_cast<std::uint32_t>(opened), 10, kProductKey);
      }
    } else if (win != 0) {
      // The state is unchanged, so the next call tries the same index again.
      return rc = fail(fn, ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_SERVICE, 20);
    }
  }
  const bool root = s->atRoot;
  const char* service = "TARN";
  // Example: copies A (no administration servers) and B (with them) give A "TARN", B "DAS", B
  // "TARN", then the root's "TARN".
  if (s->dasReported == 0 && IsDasInstalled(copyName, use64BitView)) {
    s->dasReported = 1;  // the same copy comes again on the next call, as "TARN"
    service = "DAS";
  } else if (root) {
    s->rootDone = true;  // the root's "TARN" is its last entry
  } else {
    ++s->copyIndex;
  }
  std::uint64_t version = 0;
  // Read for every entry, the second entry of a copy included.
  std::uint32_t got = GetTarnVersionCode(copyName, &version, use64BitView);
  if (got != 0 || (root && (version >> 32) > 0x0008FFFFu)) {
    if (root) s->rootDone = true;
    // `got` 0 here means a root at version 9 or later, which ends the walk.
    if (got == 0 || got == ECF_GENREG_EOF) return rc = ECF_GENREG_EOF;
    return rc = fail(fn, ECF_GENREG_FAILURE_WHEN_GETTING_NEXT_SERVICE, 30, copyName);
  }
  char path[260];
  got = GetTarnPath(copyName, path, use64BitView);
  if (got != 0) {
    // A root without an install path ends the walk instead of failing it.
    if (root) {
      s->rootDone = true;
      return rc = ECF_GENREG_EOF;
    }
    return rc = fail(fn, ECF_GENREG_FAILED_TO_GET_SERVICE_INFO, 40, copyName);
  }
  // Cleared so that fields the walk does not read stay zero or empty.
  std::memset(out, 0, sizeof *out);
  out->versionCode = version;
  CopyText(out->name, sizeof out->name, service);
  CopyText(out->installPath, sizeof out->installPath, path);
  CopyText(out->copyName, sizeof out->copyName, copyName);
  // The Modification part: for 0x0009000700050004 this gives 5.
  out->fixpackNumber = static_cast<std::uint32_t>((version >> 16) & 0xFFFF);
  return rc;
}

std::uint32_t NTGetServiceInfo(const char* name, std::uint64_t versionCode, const char* installPath,
                               const char* copyName, OSSServiceInfo_t* out, bool use64BitView) {
  constexpr std::uint32_t fn = ECF_FN_NTGetServiceInfo;
  std::uint32_t rc = 0;
  TraceScope trace(fn, &rc);
  ServiceWalk* walk = nullptr;
  rc = NTOpenServiceList(&walk, use64BitView);
  if (rc != 0) return rc;
  for (;;) {
    // As for instances, any non-zero code ends the search and is returned, end of list when
    // nothing matched.
    rc = NTGetNextService(walk, out, use64BitView);
    if (rc != 0) break;
    // `name` is compared with "TARN" or "DAS", the only names the walk gives.
    if (name != nullptr && std::strcmp(name, out->name) != 0) continue;
    if (installPath != nullptr && std::strcmp(installPath, out->installPath) != 0) continue;
    if (copyName != nullptr && std::strcmp(copyName, out->copyName) != 0) continue;
    if (versionCode != 0 && versionCode != out->versionCode) continue;
    break;
  }
  NTCloseServiceList(walk);
  return rc;
}

}  // namespace genregnt
