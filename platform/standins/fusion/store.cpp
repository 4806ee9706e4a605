// The stand-in's global assembly cache on disk (see store.h and platform/fusion.h).
#include "platform/standins/fusion/store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace tarn::fusion {

namespace fs = std::filesystem;
using namespace tarn::platform;

namespace {

constexpr const char* kReferencesFile = "references";
constexpr const char* kStandInKey = "SOFTWARE\\Velk\\AssemblyCacheStandIn";

HRESULT FromErrno(int err) { return HRESULT_FROM_WIN32(WinErrorFromErrno(err)); }
// An error code without a value becomes EIO, so a failure is never reported as success.
HRESULT FromError(const std::error_code& ec) { return FromErrno(ec.value() != 0 ? ec.value() : EIO); }

// <windows>/assembly/GAC, created when missing; empty when the Windows directory is unknown.
std::string CacheRoot() {
  char windows[1024];
  const UINT length = GetWindowsDirectory(windows, sizeof windows);
  // Zero means failure; a length that fills the buffer means the path was cut.
  if (length == 0 || length >= sizeof windows) return {};
  const std::string root = std::string(windows, length) + "/assembly/GAC";
  std::error_code ec;
  // Creates the root and its .tmp in one call; the error is ignored, so a failure surfaces in the
  // first step that needs them.
  fs::create_directories(root + "/.tmp", ec);
  return root;
}

// The cache's lock file, held while the object lives.
class CacheLock {
 public:
  CacheLock(const std::string& root, bool exclusive) {
    // O_CREAT lets the first user make the lock file; its contents are never used.
    fd_ = ::open((root + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      status_ = FromErrno(errno);
      return;
    }
    int rc;
    // The wait is retried when a signal interrupts it; writers lock exclusively and listers
    // shared.
    do rc = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    while (rc != 0 && errno == EINTR);
    // Callers must check status() and stop on failure, since no lock is held then.
    if (rc != 0) status_ = FromErrno(errno);
  }
  ~CacheLock() {
    // An flock lock belongs to the open file, so closing the descriptor releases it.
    if (fd_ >= 0) ::close(fd_);  // the close lets the lock go
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  HRESULT status() const { return status_; }

 private:
  int fd_ = -1;
  HRESULT status_ = S_OK;
};

// What crashed changes left in .tmp; called with the lock held exclusively.
void SweepTemporary(const std::string& root) {
  std::error_code ec;
  // Removes leftovers of interrupted installs and uninstalled directories not yet deleted; errors
  // are ignored.
  for (const auto& entry : fs::directory_iterator(root + "/.tmp", ec)) fs::remove_all(entry.path(), ec);
}

std::string MakeTemporaryDirectory(const std::string& root) {
  std::string pattern = root + "/.tmp/XXXXXX";
  // mkdtemp fills in the Xs in place; on failure the result is empty and errno tells why.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string AssemblyDirectoryName(const AssemblyIdentity& identity) {
  return FormatVersion(identity.version) + "_" + identity.culture.value_or("") + "_" + identity.token.value_or("");
}

// The folder of the name in the cache: an existing one whose name equals it ignoring case, else
// one named as given (names compare ignoring case, as on Windows).
std::string NameDirectory(const std::string& root, const std::string& name) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string found = entry.path().filename().string();
    // Entries starting with a dot, .tmp and .lock among them, are not assembly names.
    if (found[0] != '.' && EqualNoCase(found, name)) return entry.path().string();
  }
  return root + "/" + name;
}

HRESULT ReadReferences(const std::string& directory, std::vector<ReferenceCount>* references) {
  references->clear();
  std::ifstream in(directory + "/" + kReferencesFile);
  // Callers that ignore this status simply see an empty list.
  if (!in) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    // Lines without a tab or with nothing before it are skipped.
    if (tab == std::string::npos || tab == 0) continue;
    ReferenceCount reference;
    // A count that does not parse reads as 0 and is then dropped along with real zero counts.
    reference.count = static_cast<std::uint32_t>(std::strtoul(line.substr(0, tab).c_str(), nullptr, 10));
    reference.key = line.substr(tab + 1);
    if (reference.count != 0) references->push_back(std::move(reference));
  }
  return S_OK;
}

// Writes `content` to `path` through a temporary file beside it and one rename.
HRESULT ReplaceFile(const std::string& path, const std::string& content) {
  const std::string temporary = path + ".new";
  // The temporary is truncated, so a leftover from an earlier failed write is overwritten.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return FromErrno(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    // A write interrupted by a signal is repeated; a write of 0 bytes is reported as EIO.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(temporary.c_str());
      return FromErrno(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync before rename, so the name never points at a file whose data is not yet on disk; on any
  // failure the old file stays and the temporary goes.
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temporary.c_str());
    return FromErrno(err);
  }
  return S_OK;
}

HRESULT WriteReferences(const std::string& directory, const std::vector<ReferenceCount>& references) {
  std::string content;
  // One line per key: count, tab, key; a key holds no tab or newline because its text parts are
  // hex-encoded.
  for (const auto& reference : references) content += std::to_string(reference.count) + "\t" + reference.key + "\n";
  return ReplaceFile(directory + "/" + kReferencesFile, content);
}

HRESULT CopyFileTo(const std::string& from, const std::string& to) {
  std::error_code ec;
  // An existing target is overwritten, as the refresh path needs for its ".new" file.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  return ec ? FromError(ec) : S_OK;
}

// Every assembly of the cache, read with the lock held.
void ListLocked(const std::string& root, const AssemblyIdentity* pattern, std::vector<InstalledAssembly>* out) {
  std::error_code ec;
  for (const auto& nameEntry : fs::directory_iterator(root, ec)) {
    const std::string name = nameEntry.path().filename().string();
    // Dot entries and plain files at the top level are skipped.
    if (name[0] == '.' || !nameEntry.is_directory(ec)) continue;
    std::error_code inner;
    // Each entry is one version directory, whose assembly file carries the name directory's own
    // spelling.
    for (const auto& entry : fs::directory_iterator(nameEntry.path(), inner)) {
      InstalledAssembly assembly;
      assembly.directory = entry.path().string();
      // A directory whose file is missing or does not parse is left out silently.
      if (ReadAssemblyFile(assembly.directory + "/" + name + ".dll", &assembly.identity) != S_OK) continue;
      if (pattern != nullptr && !Matches(*pattern, assembly.identity)) continue;
      out->push_back(std::move(assembly));
    }
  }
  // Sorted by name ignoring ASCII case, then by version, then by directory path, so listings come
  // in a stable order.
  std::sort(out->begin(), out->end(), [](const InstalledAssembly& a, const InstalledAssembly& b) {
    std::string la = a.identity.name, lb = b.identity.name;
    for (char& c : la) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    for (char& c : lb) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (la != lb) return la < lb;
    const int byVersion = CompareVersions(a.identity.version, b.identity.version);
    if (byVersion != 0) return byVersion < 0;
    return a.directory < b.directory;
  });
}

// The partial display name an administrator planted to make uninstalls fail (see fusion.h).
bool FailureInjected(const AssemblyIdentity& identity) {
  HKEY key = nullptr;
  // No key or no value means no failure is planted.
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kStandInKey, 0, KEY_QUERY_VALUE, &key) != 0) return false;
  char text[MAX_ASSEMBLY_DISPLAY_NAME + 1] = {};
  // One byte is held back so the text stays terminated; strnlen then stops at the first zero the
  // value holds.
  DWORD size = sizeof text - 1, type = 0;
  const LONG rc = RegQueryValueEx(key, "FailUninstall", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  AssemblyIdentity pattern;
  // A value that does not parse as a display name matches nothing.
  return rc == 0 && type == REG_SZ && ParseDisplayName(std::string(text, ::strnlen(text, size)), &pattern) &&
         Matches(pattern, identity);
}

// Uninstall reports the highest-ranked result over all matched assemblies: one removed and one
// still in use report STILL_IN_USE.
int DispositionRank(ULONG disposition) {
  switch (disposition) {
    case IASSEMBLYCACHE_UNINSTALL_DISPOSITION_STILL_IN_USE: return 5;
    case IASSEMBLYCACHE_UNINSTALL_DISPOSITION_HAS_INSTALL_REFERENCES: return 4;
    case IASSEMBLYCACHE_UNINSTALL_DISPOSITION_UNINSTALLED: return 3;
    case IASSEMBLYCACHE_UNINSTALL_DISPOSITION_REFERENCE_NOT_FOUND: return 2;
    default: return 1;
  }
}

}  // namespace

std::string EncodeReferenceKey(const GUID& scheme, const std::string& identifier, const std::string& data) {
  static const char kHex[] = "0123456789abcdef";
  // Hex digits keep colons, tabs and newlines of the identifier and data out of the key, so the
  // colon split in DecodeReferenceKey and the lines of the references file hold: "A:" becomes
  // "413a".
  std::string key = StringFromGUID(scheme) + ":";
  for (const unsigned char c : identifier) key += kHex[c >> 4], key += kHex[c & 15];
  key += ":";
  for (const unsigned char c : data) key += kHex[c >> 4], key += kHex[c & 15];
  return key;
}

bool DecodeReferenceKey(const std::string& key, GUID* scheme, std::string* identifier, std::string* data) {
  const std::size_t first = key.find(':');
  const std::size_t second = first == std::string::npos ? first : key.find(':', first + 1);
  // The scheme is the text before the first colon; a key with fewer than two colons fails.
  if (second == std::string::npos || CLSIDFromString(key.substr(0, first), scheme) != S_OK) return false;
  const auto unhex = [](std::string_view hex, std::string* out) {
    out->clear();
    // Each byte is two digits, so an odd length cannot decode.
    if (hex.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int value = 0;
      for (std::size_t j = i; j < i + 2; ++j) {
        const char c = hex[j];
        // A non-digit adds -1000, which no other digit can offset: "4g" gives 4*16 - 1000 = -936
        // and is refused, as are upper-case digits, which encoding never writes.
        value = value * 16 + (c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1000);
      }
      if (value < 0) return false;
      out->push_back(static_cast<char>(value));
    }
    return true;
  };
  return unhex(std::string_view(key).substr(first + 1, second - first - 1), identifier) &&
         unhex(std::string_view(key).substr(second + 1), data);
}

HRESULT ReadAssemblyFile(const std::string& path, AssemblyIdentity* identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return FromErrno(errno);
  // A directory cannot be read as an assembly file and is reported as access denied.
  if (S_ISDIR(st.st_mode)) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  std::ifstream in(path, std::ios::binary);
  if (!in) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  // The first line, read no further than the longest an identity line can be.
  const std::size_t limit = kAssemblyMarker.size() + MAX_ASSEMBLY_DISPLAY_NAME + 2;
  // Room for the marker, a display name of the longest allowed length and a "\r\n".
  std::string line(limit, '\0');
  in.read(line.data(), static_cast<std::streamsize>(limit));
  line.resize(static_cast<std::size_t>(in.gcount()));
  const std::size_t end = line.find('\n');
  // A full buffer with no newline means the first line is longer than any identity line; a shorter
  // file without a newline is taken whole.
  if (end == std::string::npos && line.size() == limit) return COR_E_ASSEMBLYEXPECTED;
  line.resize(end == std::string::npos ? line.size() : end);
  // A Windows line end leaves a carriage return to drop.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.compare(0, kAssemblyMarker.size(), kAssemblyMarker) != 0) return COR_E_ASSEMBLYEXPECTED;
  AssemblyIdentity parsed;
  if (!ParseDisplayName(std::string_view(line).substr(kAssemblyMarker.size()), &parsed)) return COR_E_ASSEMBLYEXPECTED;
  // A missing culture means neutral.
  if (!parsed.culture) parsed.culture = std::string();
  // An assembly without a token, or with "null", is refused as private: the cache keeps only
  // assemblies with a token.
  if (!parsed.token || parsed.token->empty()) return FUSION_E_PRIVATE_ASM_DISALLOWED;
  // The file version defaults to the version, so IsComplete and the refresh comparison see four
  // parts.
  if (parsed.fileVersion.empty()) parsed.fileVersion = parsed.version;
  if (!IsComplete(parsed)) return COR_E_ASSEMBLYEXPECTED;
  *identity = std::move(parsed);
  return S_OK;
}

HRESULT InstallFile(const std::string& path, DWORD flags, const std::string& key) {
  AssemblyIdentity identity;
  HRESULT hr = ReadAssemblyFile(path, &identity);
  if (hr != S_OK) return hr;
  // The file is named after the assembly, as the cache keeps it.
  const std::string file = fs::path(path).filename().string();
  // "Lib.DLL" may hold assembly "lib", but "other.dll" may not.
  if (!EqualNoCase(file, identity.name + ".dll")) return FUSION_E_INVALID_NAME;

  const std::string root = CacheRoot();
  if (root.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  // Held until return: installs and uninstalls run one at a time, and listers wait for them.
  CacheLock lock(root, true);
  if (lock.status() != S_OK) return lock.status();
  SweepTemporary(root);

  // An existing name directory keeps its spelling, so "Lib" and "LIB" share one directory.
  const std::string nameDirectory = NameDirectory(root, identity.name);
  const std::string directory = nameDirectory + "/" + AssemblyDirectoryName(identity);
  // The file takes the name directory's spelling, which is what ListLocked looks for.
  const std::string installed = directory + "/" + fs::path(nameDirectory).filename().string() + ".dll";
  std::error_code ec;
  // A version not yet cached is built in .tmp and moved in by one rename, so a lister never sees
  // half a directory.
  if (!fs::exists(directory, ec)) {
    // Made whole in .tmp, then put in place by one rename.
    const std::string temporary = MakeTemporaryDirectory(root);
    if (temporary.empty()) return FromErrno(errno);
    hr = CopyFileTo(path, temporary + "/" + fs::path(nameDirectory).filename().string() + ".dll");
    // The new directory starts with this reference counted once.
    if (hr == S_OK) hr = WriteReferences(temporary, {ReferenceCount{key, 1}});
    if (hr == S_OK) {
      // The name directory must exist before the rename can put the version directory inside it.
      fs::create_directories(nameDirectory, ec);
      if (::rename(temporary.c_str(), directory.c_str()) != 0) hr = FromErrno(errno);
    }
    // On failure the temporary directory and its contents go; nothing reached the cache.
    if (hr != S_OK) fs::remove_all(temporary, ec);
    return hr;
  }

  std::vector<ReferenceCount> references;
  // A missing references file counts as no references.
  ReadReferences(directory, &references);
  auto it = std::find_if(references.begin(), references.end(), [&](const ReferenceCount& r) { return r.key == key; });
  // A new key starts at 1; a repeated install under the same key adds one.
  if (it == references.end()) references.push_back(ReferenceCount{key, 1});
  else ++it->count;

  AssemblyIdentity current;
  // FORCE_REFRESH always replaces the file; REFRESH replaces it when the installed file is
  // unreadable or the new file version is the same or newer; with neither flag the file stays and
  // only the count changes.
  const bool replace = (flags & IASSEMBLYCACHE_INSTALL_FLAG_FORCE_REFRESH) != 0 ||
                       ((flags & IASSEMBLYCACHE_INSTALL_FLAG_REFRESH) != 0 &&
                        (ReadAssemblyFile(installed, &current) != S_OK ||
                         CompareVersions(identity.fileVersion, current.fileVersion) >= 0));
  if (replace) {
    const std::string temporary = installed + ".new";
    hr = CopyFileTo(path, temporary);
    // Copied beside the installed file, then renamed over it, so the name always refers to a whole
    // file.
    if (hr == S_OK && ::rename(temporary.c_str(), installed.c_str()) != 0) hr = FromErrno(errno);
    if (hr != S_OK) {
      ::unlink(temporary.c_str());
      return hr;
    }
  }
  return WriteReferences(directory, references);
}

HRESULT Uninstall(const AssemblyIdentity& pattern, const std::string& key, ULONG* disposition) {
  *disposition = IASSEMBLYCACHE_UNINSTALL_DISPOSITION_ALREADY_UNINSTALLED;
  const std::string root = CacheRoot();
  if (root.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  CacheLock lock(root, true);
  if (lock.status() != S_OK) return lock.status();
  SweepTemporary(root);

  std::vector<InstalledAssembly> matched;
  ListLocked(root, &pattern, &matched);
  // Nothing matches: S_FALSE with ALREADY_UNINSTALLED.
  if (matched.empty()) return S_FALSE;
  // A held file refuses the whole uninstall before anything changes.
  for (const auto& assembly : matched)
    if (FailureInjected(assembly.identity)) return HRESULT_SHARING_VIOLATION;

  ULONG overall = IASSEMBLYCACHE_UNINSTALL_DISPOSITION_ALREADY_UNINSTALLED;
  // Each matched assembly is handled in turn; an error ends the loop, and assemblies already
  // handled stay changed.
  for (const auto& assembly : matched) {
    std::vector<ReferenceCount> references;
    ReadReferences(assembly.directory, &references);
    auto it = std::find_if(references.begin(), references.end(), [&](const ReferenceCount& r) { return r.key == key; });
    ULONG result;
    HRESULT hr = S_OK;
    // Four outcomes: the key is absent; its count drops but stays above zero; it reaches zero
    // while other keys remain; or the last reference goes and the assembly is removed.
    if (it == references.end()) {
      result = IASSEMBLYCACHE_UNINSTALL_DISPOSITION_REFERENCE_NOT_FOUND;
    } else if (--it->count != 0) {
      result = IASSEMBLYCACHE_UNINSTALL_DISPOSITION_STILL_IN_USE;
      hr = WriteReferences(assembly.directory, references);
    } else if (references.size() > 1) {
      references.erase(it);
      result = IASSEMBLYCACHE_UNINSTALL_DISPOSITION_HAS_INSTALL_REFERENCES;
      hr = WriteReferences(assembly.directory, references);
    } else {
      // Out of the cache by one rename, then deleted at leisure.
      result = IASSEMBLYCACHE_UNINSTALL_DISPOSITION_UNINSTALLED;
      const std::string grave = MakeTemporaryDirectory(root);
      // A rename into a fresh .tmp directory takes the assembly out of the cache at once; deletion
      // follows, and whatever it leaves SweepTemporary clears later.
      if (grave.empty() || ::rename(assembly.directory.c_str(), (grave + "/assembly").c_str()) != 0) {
        hr = FromErrno(errno);
      } else {
        std::error_code ec;
        fs::remove_all(grave, ec);
        // The error for a name directory that still holds other versions is ignored, and the
        // directory stays.
        fs::remove(fs::path(assembly.directory).parent_path(), ec);  // only when it is empty
      }
    }
    if (hr != S_OK) return hr;
    // The reported disposition is the highest-ranked one seen so far.
    if (DispositionRank(result) > DispositionRank(overall)) overall = result;
  }
  *disposition = overall;
  return S_OK;
}

HRESULT List(const AssemblyIdentity* pattern, std::vector<InstalledAssembly>* assemblies) {
  assemblies->clear();
  const std::string root = CacheRoot();
  if (root.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  // Shared, so listers run together and wait only for an install or uninstall.
  CacheLock lock(root, false);
  if (lock.status() != S_OK) return lock.status();
  ListLocked(root, pattern, assemblies);
  return S_OK;
}

HRESULT ListReferences(const InstalledAssembly& assembly, std::vector<ReferenceCount>* references) {
  const std::string root = CacheRoot();
  if (root.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  CacheLock lock(root, false);
  if (lock.status() != S_OK) return lock.status();
  // The directory comes from an earlier List; if it has been uninstalled since, this reports
  // ERROR_FILE_NOT_FOUND.
  return ReadReferences(assembly.directory, references);
}

}  // namespace tarn::fusion
