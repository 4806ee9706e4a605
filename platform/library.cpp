// Dynamic libraries loaded by their Windows names (see library.h).
#include "platform/library.h"

#include <dlfcn.h>
#include <link.h>
#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/module.h"
#include "platform/root.h"
#include "platform/winerror.h"

namespace tarn::platform {

namespace {

// The names a Windows module name stands for: itself, then for X.dll lib<X>.so.<major> (the name
// a library of this release carries at run time, present without the development link) and
// lib<X>.so.
std::vector<std::string> Candidates(const std::string& name) {
  std::vector<std::string> names{name};
  constexpr std::size_t kDll = 4;
  if (name.size() > kDll && strcasecmp(name.c_str() + name.size() - kDll, ".dll") == 0) {
    const std::string plain = "lib" + name.substr(0, name.size() - kDll) + ".so";
    names.push_back(plain + "." TARN_LIBRARY_SOVERSION);
    names.push_back(plain);
  }
  return names;
}

// The directory of a module path as GetProgramFileName and GetModuleFileNameOfAddress give it.
std::string DirectoryOf(const char* path, DWORD length, DWORD size) {
  if (length == 0 || length >= size) return {};
  const std::string file(path, length);
  const std::size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

std::string ProgramDirectory() {
  char path[PATH_MAX];
  return DirectoryOf(path, GetProgramFileName(path, sizeof path), sizeof path);
}

// The directory of the platform layer itself, where the product's libraries are installed.
std::string PlatformDirectory() {
  char path[PATH_MAX];
  return DirectoryOf(path, GetModuleFileNameOfAddress(reinterpret_cast<const void*>(&LoadLibraryA), path, sizeof path),
                     sizeof path);
}

// The machine's system directory, which Windows searches right after the program's directory.
std::string SystemDirectory() { return PlatformRoot() + "/windows/system32"; }

// dlopen with the binding asked for; `found` tells whether a file of that path existed,
// so that a file the loader refused is told from a missing one.
void* Open(const std::string& path, int binding, bool* found) {
  void* module = ::dlopen(path.c_str(), binding | RTLD_LOCAL);
  if (module == nullptr && path.find('/') != std::string::npos && ::access(path.c_str(), F_OK) == 0) *found = true;
  return module;
}

}  // namespace

HMODULE LoadLibraryA(const char* name) { return LoadLibraryExA(name, nullptr, 0); }

HMODULE LoadLibraryExA(const char* name, void* file, DWORD flags) {
  if (name == nullptr || name[0] == '\0' || file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string given(name);
  const int binding = (flags & DONT_RESOLVE_DLL_REFERENCES) != 0 ? RTLD_LAZY : RTLD_NOW;
  bool found = false;
  void* module = nullptr;
  if (given.find('/') != std::string::npos) {
    module = Open(given, binding, &found);
  } else {
    const std::vector<std::string> names = Candidates(given);
    const std::string directory = ProgramDirectory();
    if (!directory.empty())
      for (std::size_t i = 0; module == nullptr && i < names.size(); ++i) module = Open(directory + "/" + names[i], binding, &found);
    const std::string system = SystemDirectory();
    for (std::size_t i = 0; module == nullptr && i < names.size(); ++i) module = Open(system + "/" + names[i], binding, &found);
    // A bare name (no '/') makes the loader search its path.
    for (std::size_t i = 0; module == nullptr && i < names.size(); ++i) module = Open(names[i], binding, &found);
    // The loader searches the run path of its caller, which for the platform layer names the
    // platform layer's own directory. A dlopen that a sanitizer interposes has the sanitizer's
    // runtime for its caller, without a run path: that directory is then tried by name.
    const std::string platform = PlatformDirectory();
    if (!platform.empty())
      for (std::size_t i = 0; module == nullptr && i < names.size(); ++i) module = Open(platform + "/" + names[i], binding, &found);
  }
  if (module == nullptr) {
    SetLastError(found ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return static_cast<HMODULE>(module);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* symbol = ::dlsym(module, name);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr || ::dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return 1;
}

namespace {

// What GetModuleHandleA looks for among the loaded objects.
struct ModuleQuery {
  std::vector<std::string> names;  // module names, compared with a path's last component
  std::string path;                // or a file, compared by its real path
  std::string found;               // the loaded object's path as the loader keeps it
};

int MatchLoaded(dl_phdr_info* info, std::size_t, void* data) {
  auto* query = static_cast<ModuleQuery*>(data);
  const char* loaded = info->dlpi_name;
  if (loaded == nullptr || loaded[0] == '\0') return 0;  // the program, or the kernel's page
  if (!query->path.empty()) {
    char* real = ::realpath(loaded, nullptr);
    const bool same = real != nullptr && query->path == real;
    std::free(real);
    if (!same) return 0;
  } else {
    const char* slash = std::strrchr(loaded, '/');
    const char* file = slash == nullptr ? loaded : slash + 1;
    bool same = false;
    for (const std::string& name : query->names) same = same || strcasecmp(name.c_str(), file) == 0;
    if (!same) return 0;
  }
  query->found = loaded;
  return 1;
}

}  // namespace

HMODULE GetModuleHandleA(const char* name) {
  if (name == nullptr) return static_cast<HMODULE>(::dlopen(nullptr, RTLD_LAZY));
  ModuleQuery query;
  if (std::strchr(name, '/') != nullptr) {
    char* real = ::realpath(name, nullptr);
    if (real == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    query.path = real;
    std::free(real);
  } else {
    query.names = Candidates(name);
  }
  if (name[0] == '\0' || ::dl_iterate_phdr(MatchLoaded, &query) == 0) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // The loader's handle of a loaded object stays the same for as long as it is loaded: take it
  // without loading (RTLD_NOLOAD) and give back the reference that took.
  void* module = ::dlopen(query.found.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (module == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  ::dlclose(module);
  return static_cast<HMODULE>(module);
}

}  // namespace tarn::platform
