// Files of the installer's custom actions: files extracted from the package, unique and temporary
// names, special folders, short forms, extensions, directory tests, listings and tree deletes.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <string>
#include <vector>

#include "install/installhelpers.h"
#include "install/messages.h"
#include "install/text.h"
#include "osse/diag/ecf.h"
#include "osse/sys/fileops.h"
#include "osse/sys/files.h"
#include "osse/sys/paths.h"
#include "osse/sys/process.h"
#include "osse/sys/thread.h"
#include "platform/environment.h"
#include "platform/fileattributes.h"
#include "platform/msi.h"
#include "platform/paths.h"
#include "platform/shellfolder.h"
#include "platform/winerror.h"

namespace tarn::isupport {

namespace tp = platform;

namespace {

// A path as a command line or a property may give it: one pair of surrounding double quotes
// removed. A quote elsewhere is part of a Linux name and stays.
std::string Unquoted(const char* path) {
  std::string text = path != nullptr ? path : "";
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') text = text.substr(1, text.size() - 2);
  return text;
}

// Nothing is there: no file, no directory, and no symbolic link either, even one that leads
// nowhere (a file created under its name would land where the link points). A name that cannot be
// looked at (no permission on the way) counts as taken: it cannot be created either.
bool IsFree(const char* path) {
  if (tp::GetFileAttributes(path) != tp::INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = tp::GetLastError();
  if (error != tp::ERROR_FILE_NOT_FOUND && error != tp::ERROR_PATH_NOT_FOUND) return false;
  // The attributes follow a link; the link itself shows when its name is resolved: a missing name
  // resolves to itself, a link to its target, and a loop of links fails.
  char resolved[OSS_PATH_BUFFER_SIZE];
  return ossFileResolveLinks(path, resolved, sizeof resolved) == 0 && std::strcmp(resolved, path) == 0;
}

// The name of the new file that StreamFileFromBinary fills before it takes the final name: in the
// same directory (a rename across file systems would be a copy, not one step), short (the final
// name may already be as long as a name can be), hidden, and unique to this process and thread.
std::string PartialFileName(const std::string& fileName) {
  static std::atomic<unsigned> counter{0};
  const std::size_t slash = fileName.rfind('/');
  const std::string directory = slash == std::string::npos ? "" : fileName.substr(0, slash + 1);
  char name[64];
  std::snprintf(name, sizeof name, ".tarn-%u-%u-%u.part", static_cast<unsigned>(ossProcessID()),
                static_cast<unsigned>(ossThreadID()), counter.fetch_add(1, std::memory_order_relaxed));
  return directory + name;
}

// Sends "Failed to create the NAME file" to the installer's log.
void LogCreateFailure(tp::MSIHANDLE install, const char* fileName) {
  const std::string text = std::string("Failed to create the ") + fileName + " file";
  LogInstallMessage(install, text.c_str());
}

// Writes the stream of field 2 of `record` to the open `file`: 0, or 1 after reporting.
std::uint32_t CopyStream(tp::MSIHANDLE install, tp::MSIHANDLE record, OSSHFile* file) {
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    DWORD size = static_cast<DWORD>(chunk.size());
    const tp::UINT rc = tp::MsiRecordReadStream(record, 2, chunk.data(), &size);
    if (rc != 0) {
      ReportInstallFailure(install, "MsiRecordReadStream", "StreamFileFromBinary", rc);
      return 1;
    }
    if (size == 0) return 0;
    const OSSFileWriteParam write = {OSS_VERSION_STAMP, chunk.data(), size, 0};
    std::uint32_t written = 0;
    if (const std::uint32_t status = file->write(&write, &written); status != 0) {
      ReportInstallFailure(install, "WriteFile", "StreamFileFromBinary", status);
      return 1;
    }
  }
}

}  // namespace

tp::UINT StreamFileFromBinary(tp::MSIHANDLE install, const char* binaryName, const char* fileName) {
  if (binaryName == nullptr || fileName == nullptr || *fileName == '\0') {
    ReportInstallFailure(install, "StreamFileFromBinary", nullptr, tp::ERROR_INVALID_PARAMETER);
    return 1;
  }
  tp::PMSIHANDLE database(tp::MsiGetActiveDatabase(install));
  if (database == 0) {
    ReportInstallFailure(install, "MsiGetActiveDatabase", nullptr, tp::ERROR_INVALID_HANDLE);
    return 1;
  }
  // The name travels as a parameter, never inside the query's text: a name holding a quote stays a
  // name.
  tp::PMSIHANDLE view;
  tp::UINT rc = tp::MsiDatabaseOpenViewA(database, "SELECT * FROM Binary WHERE Name = ?", &view);
  if (rc != 0) {
    ReportInstallFailure(install, "MsiDatabaseOpenView", nullptr, rc);
    return 1;
  }
  tp::PMSIHANDLE parameters(tp::MsiCreateRecord(1));
  tp::MsiRecordSetStringA(parameters, 1, binaryName);
  if ((rc = tp::MsiViewExecute(view, parameters)) != 0) {
    ReportInstallFailure(install, "MsiViewExecute", nullptr, rc);
    return 1;
  }
  tp::PMSIHANDLE record;
  if ((rc = tp::MsiViewFetch(view, &record)) != 0) {
    ReportInstallFailure(install, "MsiViewFetch", nullptr, rc);
    return 1;
  }
  // The data goes to a new file that takes the name only when it is complete: an installation
  // stopped half-way (a full disk, a killed process) never leaves a cut file under the name.
  const std::string partial = PartialFileName(fileName);
  OSSHFile file;
  const OSSFileOpenParam open = {OSS_VERSION_STAMP, partial.c_str(), OSS_FILE_CREATE_NEW, OSS_FILE_ACCESS_WRITE, 0,
                                 0666, 0};
  if (file.open(&open) != 0) {
    LogCreateFailure(install, fileName);
    return 1;
  }
  std::uint32_t result = CopyStream(install, record, &file);
  if (result == 0 && file.sync() != 0) {
    LogCreateFailure(install, fileName);
    result = 1;
  }
  if (file.close() != 0 && result == 0) {
    LogCreateFailure(install, fileName);
    result = 1;
  }
  if (result == 0 && ossFileRenameReplace(partial.c_str(), fileName) != 0) {
    LogCreateFailure(install, fileName);
    result = 1;
  }
  if (result != 0) ossFileDelete(partial.c_str());
  return result;
}

const char* MakeUniqueFileName(const char* directory, const char* pattern) {
  // One buffer per thread: the installer's callers keep the pointer only until their next call,
  // and two custom-action threads must not write each other's names.
  thread_local char name[kUniqueNameCapacity];
  if (pattern == nullptr) pattern = "????????.???";
  std::string candidate = Unquoted(directory);
  if (!candidate.empty() && candidate.back() != '/') candidate += '/';
  const std::size_t patternStart = candidate.size();
  candidate += pattern;
  if (candidate.size() + 1 > sizeof name) return nullptr;
  std::vector<std::size_t> marks;  // from the right
  for (std::size_t i = candidate.size(); i > patternStart; --i)
    if (candidate[i - 1] == '?') marks.push_back(i - 1);
  if (marks.empty()) {
    if (!IsFree(candidate.c_str())) return nullptr;
    std::memcpy(name, candidate.c_str(), candidate.size() + 1);
    return name;
  }
  for (unsigned long long counter = 0;; ++counter) {
    const std::string digits = std::to_string(counter);
    if (digits.size() > marks.size()) return nullptr;
    for (std::size_t k = 0; k < marks.size(); ++k)
      candidate[marks[k]] = k < digits.size() ? digits[digits.size() - 1 - k] : '0';
    if (IsFree(candidate.c_str())) {
      std::memcpy(name, candidate.c_str(), candidate.size() + 1);
      return name;
    }
  }
}

TarniStatus CreateDirectoryPath(const char* path) {
  if (path == nullptr) return RC_NULL_ARGUMENT;
  // Readable by every user less the umask, as a directory made by the installer is on Windows.
  const OSSDirectoryCreateParam param = {OSS_VERSION_STAMP, path, 0777, OSS_DIR_CREATE_PARENTS};
  return ossDirectoryCreate(&param);
}

bool HasInvalidFileNameCharacter(const char* name) {
  return name == nullptr || std::strpbrk(name, "/?<>*|") != nullptr;
}

TarniStatus GetTempDirectory(char* buffer, std::size_t capacity) {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  std::string directory;
  for (const char* variable : {"TMPDIR", "TMP", "TEMP"}) {
    const DWORD needed = tp::GetEnvironmentVariable(variable, nullptr, 0);
    if (needed == 0) continue;
    std::vector<char> value(needed);
    if (tp::GetEnvironmentVariable(variable, value.data(), needed) >= needed) continue;  // changed meanwhile
    directory = value.data();
    const std::size_t first = directory.find_first_not_of(' ');
    directory = first == std::string::npos ? "" : directory.substr(first, directory.find_last_not_of(' ') + 1 - first);
    if (!directory.empty()) break;
  }
  if (directory.empty()) directory = "/tmp";
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  return CopyOut(directory.c_str(), buffer, capacity);
}

TarniStatus MakeTempFileName(const char* prefix, char* buffer, std::size_t capacity) {
  if (prefix == nullptr || buffer == nullptr) return RC_NULL_ARGUMENT;
  if (HasInvalidFileNameCharacter(prefix)) return tp::ERROR_INVALID_PARAMETER;
  char directory[OSS_PATH_BUFFER_SIZE];
  if (const TarniStatus rc = GetTempDirectory(directory, sizeof directory); rc != 0) return rc;
  // As the installer's temporary names: three characters of the prefix, a number, ".tmp".
  const std::string pattern = std::string(prefix, strnlen(prefix, 3)) + "????.tmp";
  // Another process may take the free name first; the creation then fails and the next is tried.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const char* name = MakeUniqueFileName(directory, pattern.c_str());
    if (name == nullptr) return tp::ERROR_FILE_EXISTS;
    const std::string path = name;
    OSSHFile file;
    const OSSFileOpenParam open = {OSS_VERSION_STAMP, path.c_str(), OSS_FILE_CREATE_NEW, OSS_FILE_ACCESS_WRITE, 0,
                                   0600, 0};
    const std::uint32_t rc = file.open(&open);
    if (rc == ECF_FILE_EXISTS) continue;
    if (rc != 0) return rc;
    file.close();
    const TarniStatus copied = CopyOut(path.c_str(), buffer, capacity);
    if (copied != 0) ossFileDelete(path.c_str());  // a name the caller cannot hold is no use
    return copied;
  }
  return tp::ERROR_FILE_EXISTS;
}

TarniStatus GetSpecialFolderPath(int folder, char* buffer, std::size_t capacity) {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  char path[260];  // the shell's MAX_PATH
  const tp::HRESULT hr = tp::SHGetFolderPath(folder, tp::SHGFP_TYPE_CURRENT, path);
  if (hr != tp::S_OK) return static_cast<TarniStatus>(hr);
  return CopyOut(path, buffer, capacity);
}

int GetShortPath(const char* path, char* buffer, std::size_t capacity) {
  if (path == nullptr || buffer == nullptr || capacity == 0) return -1;
  const DWORD room = capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(capacity);
  const DWORD length = tp::GetShortPathName(path, buffer, room);
  if (length != 0 && length < room) return 0;
  // No short form (or one that does not fit): the caller goes on with the path as given.
  const std::size_t copied = std::min(std::strlen(path), capacity - 1);
  std::memmove(buffer, path, copied);
  buffer[copied] = '\0';
  return -1;
}

TarniStatus InsertBeforeExtension(const char* fileName, const char* text, char* buffer, std::size_t capacity) {
  if (fileName == nullptr || text == nullptr || buffer == nullptr) return RC_NULL_ARGUMENT;
  std::string result = fileName;
  const std::size_t slash = result.rfind('/');
  const std::size_t componentStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t point = result.rfind('.');
  const bool hasExtension = point != std::string::npos && point > componentStart;
  result.insert(hasExtension ? point : result.size(), text);
  return CopyOut(result.c_str(), buffer, capacity);
}

bool IsDirectoryPath(const char* path) {
  if (path == nullptr) return false;
  const DWORD attributes = tp::GetFileAttributes(Unquoted(path).c_str());
  return attributes != tp::INVALID_FILE_ATTRIBUTES && (attributes & tp::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

TarniStatus ListDirectory(const char* directory, std::vector<std::string>* names) {
  if (directory == nullptr || names == nullptr) return RC_NULL_ARGUMENT;
  // The listing reads the last component of its path as a pattern when it holds "*" or "?",
  // which are ordinary characters of a Linux name. Listing "<directory>/." names the directory
  // itself by a component that is never a pattern, whatever the directory is called.
  const std::string path = std::string(directory) + "/.";
  OSSDirectoryListing listing;
  const OSSDirectoryListingParam param = {OSS_VERSION_STAMP, path.c_str(), 0, 0};
  const std::uint32_t rc = listing.begin(&param);
  if (rc != 0) return rc;
  names->clear();
  while (const char* name = listing.getNext())
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names->emplace_back(name);
  listing.end();
  return 0;
}

TarniStatus DeleteDirectoryTree(const char* path) {
  if (path == nullptr) return RC_NULL_ARGUMENT;
  if (IsFree(path)) return 0;
  const OSSDirectoryDeleteParam param = {OSS_VERSION_STAMP, path, OSS_DIR_DELETE_RECURSIVE};
  return ossDirectoryDelete(&param);
}

TarniStatus AddTrailingSeparator(char* buffer, std::size_t capacity) {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  const std::size_t length = strnlen(buffer, capacity);
  if (length == capacity) return RC_BUFFER_TOO_SMALL;  // not even terminated within its capacity
  if (length > 0 && buffer[length - 1] == '/') return 0;
  if (length + 2 > capacity) return RC_BUFFER_TOO_SMALL;
  buffer[length] = '/';
  buffer[length + 1] = '\0';
  return 0;
}

bool IsSamePath(const char* path1, const char* path2) {
  if (path1 == nullptr || path2 == nullptr) return false;
  return ossComparePaths(path1, path2) == 1;
}

char* TrimCharacters(char* text, const char* characters) {
  if (text == nullptr || characters == nullptr) return text;
  const std::size_t length = std::strlen(text);
  std::size_t begin = 0;
  while (begin < length && std::strchr(characters, text[begin]) != nullptr) ++begin;
  std::size_t end = length;
  while (end > begin && std::strchr(characters, text[end - 1]) != nullptr) --end;
  std::memmove(text, text + begin, end - begin);
  text[end - begin] = '\0';
  return text;
}

}  // namespace tarn::isupport
