// The service control manager over the service keys of the registry (see services.h).
#include "platform/services.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/winerror.h"

namespace tarn::platform {

struct ScObject {
  bool manager = false;
  DWORD access = 0;
  HKEY key = nullptr;     // manager: the machine's HKEY_LOCAL_MACHINE; service: its own key
  bool ownsKey = false;   // a connected machine's root and every service key are closed with us
  std::string name;       // the service's name as it was created; empty until first asked for
  std::string machine;    // the machine's name, empty for this one
  HKEY services = nullptr;  // manager: the machine's Services key when it existed at the open
};

namespace {

std::mutex g_mutex;
std::set<ScObject*> g_live;  // every open handle, so that a stale one is told from a live one

BOOL Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

ScObject* Live(SC_HANDLE handle, bool manager) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (handle == nullptr || g_live.count(handle) == 0 || handle->manager != manager) return nullptr;
  return handle;
}

SC_HANDLE Register(ScObject* object) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_live.insert(object);
  return object;
}

// The name a service was created under, whatever case it was opened in: the last component of
// its key's path, looked up on first use only, since walking the key's parents costs more than
// the queries most callers make.
const std::string& StoredName(ScObject* svc) {
  if (svc->name.empty()) {
    const std::string stored = RegKeyPath(svc->key);
    svc->name = stored.substr(stored.rfind('\\') + 1);
  }
  return svc->name;
}

void Release(ScObject* object) {
  if (object->services != nullptr) RegCloseKey(object->services);
  if (object->ownsKey) RegCloseKey(object->key);
  delete object;
}

DWORD MapManagerRights(DWORD asked) {
  DWORD granted = asked & 0x00FFFFFF & ~SC_MAXIMUM_ALLOWED;
  if (asked & (SC_GENERIC_ALL | SC_MAXIMUM_ALLOWED)) granted |= SC_MANAGER_ALL_ACCESS;
  if (asked & SC_GENERIC_READ) granted |= 0x00020000 | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (asked & SC_GENERIC_WRITE) granted |= 0x00020000 | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (asked & SC_GENERIC_EXECUTE) granted |= 0x00020000 | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  return granted | SC_MANAGER_CONNECT;  // every manager handle may connect
}

DWORD MapServiceRights(DWORD asked) {
  DWORD granted = asked & 0x00FFFFFF & ~SC_MAXIMUM_ALLOWED;
  if (asked & (SC_GENERIC_ALL | SC_MAXIMUM_ALLOWED)) granted |= SERVICE_ALL_ACCESS;
  if (asked & SC_GENERIC_READ)
    granted |= 0x00020000 | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS;
  if (asked & SC_GENERIC_WRITE) granted |= 0x00020000 | SERVICE_CHANGE_CONFIG;
  if (asked & SC_GENERIC_EXECUTE)
    granted |= 0x00020000 | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  return granted;
}

bool ValidName(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  const std::size_t length = std::strlen(name);
  return length <= MAX_KEY_NAME && std::strpbrk(name, "/\\") == nullptr;
}

bool ValidType(DWORD type) {
  switch (type) {
    case SERVICE_KERNEL_DRIVER: case SERVICE_FILE_SYSTEM_DRIVER:
    case SERVICE_WIN32_OWN_PROCESS: case SERVICE_WIN32_SHARE_PROCESS:
    case SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS:
    case SERVICE_WIN32_SHARE_PROCESS | SERVICE_INTERACTIVE_PROCESS:
      return true;
    default:
      return false;
  }
}

// A key that was deleted under an open service handle means the service was deleted.
DWORD ServiceError(LONG error) {
  return error == static_cast<LONG>(ERROR_KEY_DELETED) ? ERROR_SERVICE_MARKED_FOR_DELETE : static_cast<DWORD>(error);
}

// Stored text without its stored terminators; REG_MULTI_SZ keeps its inner ones.
std::string TextOf(std::string data) {
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

// A stored number: anything but a 4-byte REG_DWORD is damage, not a number.
LONG DwordOf(DWORD type, const void* data, std::size_t size, DWORD* value) {
  if (type != REG_DWORD || size != sizeof *value) return static_cast<LONG>(ERROR_INVALID_DATA);
  std::memcpy(value, data, sizeof *value);
  return 0;
}

// A value as text; a missing value is empty. REG_MULTI_SZ keeps its inner terminators.
LONG ReadText(HKEY key, const char* name, std::string* text) {
  text->clear();
  // Most texts fit the first buffer, so one query reads them; a longer one is asked again with
  // the size the first query gave.
  std::string data(512, '\0');
  DWORD type = 0, size = static_cast<DWORD>(data.size());
  LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return 0;
  if (rc == static_cast<LONG>(ERROR_MORE_DATA)) {
    data.assign(size, '\0');
    rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  }
  if (rc != 0) return rc;
  data.resize(size);
  *text = TextOf(std::move(data));
  return 0;
}

LONG ReadDword(HKEY key, const char* name, DWORD fallback, DWORD* value) {
  DWORD type = 0, data = 0, size = sizeof data;
  LONG rc = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    *value = fallback;
    return 0;
  }
  if (rc != 0) return rc;
  return DwordOf(type, &data, size, value);
}

LONG WriteDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueEx(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

LONG WriteText(HKEY key, const char* name, const char* text) {
  return RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       static_cast<DWORD>(std::strlen(text) + 1));
}

// A list of names, each terminated, with an empty one last ("a\0b\0\0").
LONG WriteList(HKEY key, const char* name, const char* list) {
  const char* end = list;
  while (*end != '\0') end += std::strlen(end) + 1;
  return RegSetValueEx(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list),
                       static_cast<DWORD>(end - list + 1));
}

// True when `displayName` is the name or display name of a service other than `self`.
LONG DisplayNameTaken(HKEY root, const char* displayName, const std::string& self, bool* taken) {
  *taken = false;
  HKEY services = nullptr;
  LONG rc = RegOpenKeyEx(root, SERVICES_KEY, 0, KEY_READ, &services);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return 0;
  if (rc != 0) return rc;
  for (DWORD index = 0; rc == 0 && !*taken; ++index) {
    char name[MAX_KEY_NAME + 1];
    DWORD size = sizeof name;
    rc = RegEnumKeyEx(services, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) break;
    if (strcasecmp(name, self.c_str()) == 0) continue;
    if (strcasecmp(name, displayName) == 0) {
      *taken = true;
      break;
    }
    HKEY service = nullptr;
    if (RegOpenKeyEx(services, name, 0, KEY_QUERY_VALUE, &service) != 0) continue;
    std::string other;
    if (ReadText(service, "DisplayName", &other) == 0 && strcasecmp(other.c_str(), displayName) == 0) *taken = true;
    RegCloseKey(service);
  }
  RegCloseKey(services);
  return rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS) ? 0 : rc;
}

// Writes the settings that are given; the common part of creating and changing a service.
LONG WriteConfig(HKEY key, DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName,
                 const char* loadOrderGroup, const char* dependencies, const char* serviceStartName,
                 const char* displayName) {
  LONG rc = 0;
  if (rc == 0 && serviceType != SERVICE_NO_CHANGE) rc = WriteDword(key, "Type", serviceType);
  if (rc == 0 && startType != SERVICE_NO_CHANGE) rc = WriteDword(key, "Start", startType);
  if (rc == 0 && errorControl != SERVICE_NO_CHANGE) rc = WriteDword(key, "ErrorControl", errorControl);
  if (rc == 0 && binaryPathName != nullptr) rc = WriteText(key, "ImagePath", binaryPathName);
  if (rc == 0 && loadOrderGroup != nullptr) rc = WriteText(key, "Group", loadOrderGroup);
  if (rc == 0 && dependencies != nullptr) rc = WriteList(key, "DependOnService", dependencies);
  if (rc == 0 && serviceStartName != nullptr) rc = WriteText(key, "ObjectName", serviceStartName);
  if (rc == 0 && displayName != nullptr) rc = WriteText(key, "DisplayName", displayName);
  return rc;
}

// The checks shared by create and change: values outside their lists, and a tag.
DWORD CheckSettings(DWORD serviceType, DWORD startType, DWORD errorControl, const DWORD* tagId) {
  if (serviceType != SERVICE_NO_CHANGE && !ValidType(serviceType)) return ERROR_INVALID_PARAMETER;
  if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) return ERROR_INVALID_PARAMETER;
  if (errorControl != SERVICE_NO_CHANGE && errorControl > SERVICE_ERROR_CRITICAL) return ERROR_INVALID_PARAMETER;
  // Tags order the drivers started at boot; this manager starts nothing and keeps none.
  if (tagId != nullptr) return ERROR_INVALID_PARAMETER;
  return 0;
}

}  // namespace

SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD desiredAccess) {
  if (databaseName != nullptr && strcasecmp(databaseName, "ServicesActive") != 0) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  auto* object = new ScObject;
  object->manager = true;
  object->access = MapManagerRights(desiredAccess);
  object->key = HKEY_LOCAL_MACHINE;
  if (machineName != nullptr && machineName[0] != '\0') {
    HKEY remote = nullptr;
    const LONG rc = RegConnectRegistry(machineName, HKEY_LOCAL_MACHINE, &remote);
    if (rc != 0) {
      delete object;
      SetLastError(static_cast<DWORD>(rc));
      return nullptr;
    }
    object->key = remote;
    object->ownsKey = remote != HKEY_LOCAL_MACHINE;
    object->machine = machineName;
  }
  // Services are opened below it, one key down rather than four from the machine's root.
  if (RegOpenKeyEx(object->key, SERVICES_KEY, 0, KEY_ALL_ACCESS, &object->services) != 0) object->services = nullptr;
  return Register(object);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess) {
  ScObject* scm = Live(manager, true);
  if (scm == nullptr) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if (!ValidName(serviceName)) return SetLastError(ERROR_INVALID_NAME), nullptr;
  HKEY key = nullptr;
  LONG rc = static_cast<LONG>(ERROR_FILE_NOT_FOUND);
  if (scm->services != nullptr) rc = RegOpenKeyEx(scm->services, serviceName, 0, KEY_ALL_ACCESS, &key);
  if (rc != 0) {
    // The Services key may have been made, or deleted and made again, since the manager opened.
    const std::string path = std::string(SERVICES_KEY) + "\\" + serviceName;
    rc = RegOpenKeyEx(scm->key, path.c_str(), 0, KEY_ALL_ACCESS, &key);
  }
  if (rc != 0) {
    SetLastError(rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND) ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc));
    return nullptr;
  }
  auto* object = new ScObject;
  object->access = MapServiceRights(desiredAccess);
  object->key = key;
  object->ownsKey = true;
  object->machine = scm->machine;
  return Register(object);
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (handle == nullptr || g_live.erase(handle) == 0) return Fail(ERROR_INVALID_HANDLE);
  }
  Release(handle);
  return 1;
}

BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD bufferSize, DWORD* bytesNeeded) {
  ScObject* svc = Live(service, false);
  if (svc == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if ((svc->access & SERVICE_QUERY_CONFIG) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // The configuration is most of the service key's values: one read takes them all, where a
  // query per value would look the key up eight times (the instance walks ask this per instance).
  std::vector<RegValueData> stored;
  LONG rc = RegQueryValues(svc->key, &stored);
  if (rc != 0) return Fail(ServiceError(rc));
  const auto find = [&stored](const char* name) -> const RegValueData* {
    for (const RegValueData& value : stored)
      if (strcasecmp(value.name.c_str(), name) == 0) return &value;  // value names fold ASCII
    return nullptr;
  };
  const auto number = [&find](const char* name, DWORD fallback, DWORD* value) -> LONG {
    const RegValueData* found = find(name);
    if (found == nullptr) {
      *value = fallback;
      return 0;
    }
    return DwordOf(found->type, found->data.data(), found->data.size(), value);
  };
  const auto text = [&find](const char* name) {
    const RegValueData* found = find(name);
    return found != nullptr ? TextOf(found->data) : std::string();
  };
  DWORD type = 0, start = 0, errorControl = 0;
  rc = number("Type", SERVICE_WIN32_OWN_PROCESS, &type);
  if (rc == 0) rc = number("Start", SERVICE_DEMAND_START, &start);
  if (rc == 0) rc = number("ErrorControl", SERVICE_ERROR_NORMAL, &errorControl);
  if (rc != 0) return Fail(ServiceError(rc));
  std::string image = text("ImagePath"), group = text("Group"),
              dependencies = text("DependOnService"), account = text("ObjectName"),
              display = text("DisplayName");
  if (display.empty()) display = StoredName(svc);  // it stands for a missing display name
  if (!dependencies.empty()) dependencies += '\0';  // the list's own terminator, before the string's
  const std::string* texts[] = {&image, &group, &dependencies, &account, &display};
  std::size_t needed = sizeof(QUERY_SERVICE_CONFIGA);
  for (const std::string* text : texts) needed += text->size() + 1;
  if (dependencies.empty()) needed += 1;  // an empty list is two terminators
  if (needed > 0xFFFFFFFFu) return Fail(ERROR_INVALID_DATA);
  *bytesNeeded = static_cast<DWORD>(needed);
  if (config == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  char* out = reinterpret_cast<char*>(config + 1);
  char* strings[5];
  for (std::size_t i = 0; i < 5; ++i) {
    strings[i] = out;
    std::memcpy(out, texts[i]->data(), texts[i]->size());
    out += texts[i]->size();
    *out++ = '\0';
    if (texts[i] == &dependencies && dependencies.empty()) *out++ = '\0';
  }
  config->dwServiceType = type;
  config->dwStartType = start;
  config->dwErrorControl = errorControl;
  config->lpBinaryPathName = strings[0];
  config->lpLoadOrderGroup = strings[1];
  config->dwTagId = 0;
  config->lpDependencies = strings[2];
  config->lpServiceStartName = strings[3];
  config->lpDisplayName = strings[4];
  return 1;
}

BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                          const char* dependencies, const char* serviceStartName, const char* /*password*/,
                          const char* displayName) {
  ScObject* svc = Live(service, false);
  if (svc == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if ((svc->access & SERVICE_CHANGE_CONFIG) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (const DWORD bad = CheckSettings(serviceType, startType, errorControl, tagId)) return Fail(bad);
  if (binaryPathName != nullptr && binaryPathName[0] == '\0') return Fail(ERROR_INVALID_PARAMETER);
  // A key that is gone answers on its first query: check before the display name walk.
  DWORD ignored = 0;
  LONG rc = ReadDword(svc->key, "Start", 0, &ignored);
  if (rc != 0) return Fail(ServiceError(rc));
  if (displayName != nullptr) {
    // The other services' names are read on the machine this service lives on.
    HKEY root = nullptr;
    bool taken = false;
    rc = RegConnectRegistry(svc->machine.c_str(), HKEY_LOCAL_MACHINE, &root);
    if (rc == 0) {
      rc = DisplayNameTaken(root, displayName, StoredName(svc), &taken);
      if (root != HKEY_LOCAL_MACHINE) RegCloseKey(root);
    }
    if (rc != 0) return Fail(ServiceError(rc));
    if (taken) return Fail(ERROR_DUPLICATE_SERVICE_NAME);
  }
  rc = WriteConfig(svc->key, serviceType, startType, errorControl, binaryPathName, loadOrderGroup, dependencies,
                   serviceStartName, displayName);
  return rc == 0 ? 1 : Fail(ServiceError(rc));
}

SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                         const char* serviceStartName, const char* /*password*/) {
  ScObject* scm = Live(manager, true);
  if (scm == nullptr) return SetLastError(ERROR_INVALID_HANDLE), nullptr;
  if ((scm->access & SC_MANAGER_CREATE_SERVICE) == 0) return SetLastError(ERROR_ACCESS_DENIED), nullptr;
  if (!ValidName(serviceName)) return SetLastError(ERROR_INVALID_NAME), nullptr;
  if (displayName != nullptr && std::strlen(displayName) > 256) return SetLastError(ERROR_INVALID_NAME), nullptr;
  if (serviceType == SERVICE_NO_CHANGE || startType == SERVICE_NO_CHANGE || errorControl == SERVICE_NO_CHANGE ||
      binaryPathName == nullptr || binaryPathName[0] == '\0')
    return SetLastError(ERROR_INVALID_PARAMETER), nullptr;
  if (const DWORD bad = CheckSettings(serviceType, startType, errorControl, tagId)) return SetLastError(bad), nullptr;

  const std::string path = std::string(SERVICES_KEY) + "\\" + serviceName;
  HKEY existing = nullptr;
  LONG rc = RegOpenKeyEx(scm->key, path.c_str(), 0, KEY_QUERY_VALUE, &existing);
  if (rc == 0) {
    RegCloseKey(existing);
    return SetLastError(ERROR_SERVICE_EXISTS), nullptr;
  }
  bool taken = false;
  rc = DisplayNameTaken(scm->key, serviceName, serviceName, &taken);  // another's display name
  if (rc == 0 && !taken && displayName != nullptr) rc = DisplayNameTaken(scm->key, displayName, serviceName, &taken);
  if (rc != 0) return SetLastError(static_cast<DWORD>(rc)), nullptr;
  if (taken) return SetLastError(ERROR_DUPLICATE_SERVICE_NAME), nullptr;

  HKEY key = nullptr;
  DWORD disposition = 0;
  rc = RegCreateKeyEx(scm->key, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition);
  if (rc != 0) return SetLastError(static_cast<DWORD>(rc)), nullptr;
  // Own-process services run as the system unless told otherwise; Windows writes the account.
  const bool ownProcess = (serviceType & (SERVICE_WIN32_OWN_PROCESS | SERVICE_WIN32_SHARE_PROCESS)) != 0;
  const char* account = serviceStartName != nullptr ? serviceStartName : (ownProcess ? "LocalSystem" : nullptr);
  rc = WriteConfig(key, serviceType, startType, errorControl, binaryPathName, loadOrderGroup, dependencies, account,
                   displayName);
  if (rc != 0) {
    RegDeleteTree(key, "");
    RegDeleteKey(key, "");
    RegCloseKey(key);
    return SetLastError(static_cast<DWORD>(rc)), nullptr;
  }
  auto* object = new ScObject;
  object->access = MapServiceRights(desiredAccess);
  object->key = key;
  object->ownsKey = true;
  object->name = serviceName;
  object->machine = scm->machine;
  return Register(object);
}

BOOL DeleteService(SC_HANDLE service) {
  ScObject* svc = Live(service, false);
  if (svc == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if ((svc->access & SERVICE_DELETE) == 0) return Fail(ERROR_ACCESS_DENIED);
  LONG rc = RegDeleteTree(svc->key, "");
  if (rc == 0) rc = RegDeleteKey(svc->key, "");
  return rc == 0 ? 1 : Fail(ServiceError(rc));
}

namespace {
// The status of a service as the stand-in keeps it: its type, and running or stopped.
LONG ReadStatus(ScObject* svc, SERVICE_STATUS* status) {
  DWORD type = 0, state = 0;
  LONG rc = ReadDword(svc->key, "Type", SERVICE_WIN32_OWN_PROCESS, &type);
  if (rc == 0) rc = ReadDword(svc->key, SERVICE_STAND_IN_STATE_VALUE, SERVICE_STOPPED, &state);
  if (rc != 0) return rc;
  const bool running = state == SERVICE_RUNNING;
  *status = SERVICE_STATUS{type, running ? SERVICE_RUNNING : SERVICE_STOPPED, running ? SERVICE_ACCEPT_STOP : 0,
                           0, 0, 0, 0};
  return 0;
}
}  // namespace

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  ScObject* svc = Live(service, false);
  if (svc == nullptr) return Fail(ERROR_INVALID_HANDLE);
  DWORD right = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP: right = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE: case SERVICE_CONTROL_CONTINUE: right = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: right = SERVICE_INTERROGATE; break;
    default:
      if (control < 128 || control > 255) return Fail(ERROR_INVALID_PARAMETER);
      right = SERVICE_USER_DEFINED_CONTROL;
  }
  if ((svc->access & right) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  LONG rc = ReadStatus(svc, status);
  if (rc != 0) return Fail(ServiceError(rc));
  if (status->dwCurrentState != SERVICE_RUNNING) return Fail(ERROR_SERVICE_NOT_ACTIVE);
  if (control == SERVICE_CONTROL_INTERROGATE) return 1;
  if (control != SERVICE_CONTROL_STOP) return Fail(ERROR_INVALID_SERVICE_CONTROL);
  rc = RegDeleteValue(svc->key, SERVICE_STAND_IN_STATE_VALUE);
  if (rc != 0) return Fail(ServiceError(rc));
  status->dwCurrentState = SERVICE_STOPPED;
  status->dwControlsAccepted = 0;
  return 1;
}

BOOL StartServiceA(SC_HANDLE service, DWORD, const char**) {
  ScObject* svc = Live(service, false);
  if (svc == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if ((svc->access & SERVICE_START) == 0) return Fail(ERROR_ACCESS_DENIED);
  SERVICE_STATUS status {};
  DWORD start = 0;
  LONG rc = ReadStatus(svc, &status);
  if (rc == 0) rc = ReadDword(svc->key, "Start", SERVICE_DEMAND_START, &start);
  if (rc != 0) return Fail(ServiceError(rc));
  if (status.dwCurrentState == SERVICE_RUNNING) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  if (start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);
  rc = WriteDword(svc->key, SERVICE_STAND_IN_STATE_VALUE, SERVICE_RUNNING);
  return rc == 0 ? 1 : Fail(ServiceError(rc));
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
  ScObject* svc = Live(service, false);
  if (svc == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if ((svc->access & SERVICE_QUERY_STATUS) == 0) return Fail(ERROR_ACCESS_DENIED);
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const LONG rc = ReadStatus(svc, status);
  return rc == 0 ? 1 : Fail(ServiceError(rc));
}

}  // namespace tarn::platform
