// The product's Windows services as the installer removes and configures them, and the tray
// program's start-up entry.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "install/installhelpers.h"
#include "install/providerassembly.h"
#include "install/registry.h"
#include "install/text.h"
#include "platform/diagnostics.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/services.h"
#include "platform/winerror.h"

namespace tarn::isupport {

namespace tp = platform;

// The product's own services first, then those of the companion products that came before it
// (the replication and data-link services, the warehouse agent, the tools' server).
const char* const kProductServiceNames[kProductServiceCount] = {
    "TARN",           "TARNDAS",         "TARNGOVERNOR",   "TARNLICD",        "TARNSECSERVER",
    "TARNREMOTECMD",  "TARNFMP",         "TARNMGMTSVC",    "TARNTRACESVC",    "TARNUPDSERV",
    "TARNJDBCAPPLET", "TARNCTRLCENTER",  "TARNSYSTRAYSVC", "CAIRNDATALINK",   "CAIRNREPLICATOR",
    "SCREEAGENT",     "SCREEWAREHOUSE",  "BRIXSERVER",
};

namespace {

// The event-log key of a service that is no longer there: nothing to delete. Windows answers 2
// for a missing key, which the installer's check for 1168 alone missed.
constexpr LONG kNotFound = 1168;

// A failure of the removal, formatted in a bounded buffer of its own and written to the debugger
// output, where whoever investigates a failed uninstallation looks.
void Note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* format, ...) {
  char text[128];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  tp::OutputDebugString(text);
}

// An open service manager or service, closed when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(tp::SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) tp::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  tp::SC_HANDLE get() const { return handle_; }

 private:
  tp::SC_HANDLE handle_;
};

}  // namespace

int RemoveService(const char* serviceName) {
  if (serviceName == nullptr) return -1;
  const ScHandle manager(tp::OpenSCManagerA(nullptr, nullptr, tp::SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) {
    Note("OpenSCManager - %d", static_cast<int>(tp::GetLastError()));
    return -1;
  }
  {
    const ScHandle service(tp::OpenServiceA(manager.get(), serviceName, tp::SERVICE_STOP | tp::SERVICE_DELETE));
    if (service.get() == nullptr) {
      const DWORD error = tp::GetLastError();
      // A name the manager refuses never reaches the event log's key below.
      if (error != tp::ERROR_SERVICE_DOES_NOT_EXIST) {
        Note("OpenService - %d", static_cast<int>(error));
        return -1;
      }
    } else {
      tp::SERVICE_STATUS status{};
      // A stopped service refuses the stop control; it is deleted all the same.
      if (!tp::ControlService(service.get(), tp::SERVICE_CONTROL_STOP, &status)) {
        const DWORD error = tp::GetLastError();
        if (error != tp::ERROR_SERVICE_NOT_ACTIVE) Note("DeleteService - %d", static_cast<int>(error));
      }
      if (!tp::DeleteService(service.get())) {
        Note("DeleteService - %d", static_cast<int>(tp::GetLastError()));
        return -1;
      }
    }
  }
  const std::string eventLogKey = std::string(kEventLogSourcesKey) + serviceName;
  const LONG rc = tp::RegDeleteKey(HKEY_LOCAL_MACHINE, eventLogKey.c_str());
  if (rc != 0 && rc != static_cast<LONG>(tp::ERROR_FILE_NOT_FOUND) && rc != kNotFound) {
    Note("RegDeleteKey - %d", static_cast<int>(rc));
    return -1;
  }
  return 0;
}

void RemoveTrayRunEntry() {
  char keyPath[sizeof kWindowsCurrentVersionKey + 8];
  std::snprintf(keyPath, sizeof keyPath, "%s\\Run", kWindowsCurrentVersionKey);
  TarniRegistry key;
  if (key.Open(HKEY_LOCAL_MACHINE, keyPath, tp::KEY_QUERY_VALUE | tp::KEY_SET_VALUE) != 0) return;
  std::vector<char> name(tp::MAX_VALUE_NAME + 1);
  const std::size_t prefixLength = std::strlen(kTrayProgramPrefix);
  for (DWORD index = 0;; ++index) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    const LONG rc = tp::RegEnumValue(key.GetKey(), index, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) return;
    std::string lower(name.data(), nameSize);
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.compare(0, prefixLength, kTrayProgramPrefix) == 0) {
      tp::RegDeleteValue(key.GetKey(), name.data());
      return;
    }
  }
}

int RemoveProductServices() {
  for (const char* name : kProductServiceNames) RemoveService(name);
  RemoveTrayRunEntry();
  RemoveVersion8ProviderAssemblies();
  return 0;
}

TarniStatus ChangeServiceConfiguration(const char* serviceName, tp::DWORD startType, const char* accountName,
                                       const char* password) {
  if (serviceName == nullptr) return kServiceConfigFailed;
  const ScHandle manager(tp::OpenSCManagerA(nullptr, nullptr, tp::SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return kServiceConfigFailed;
  const ScHandle service(tp::OpenServiceA(manager.get(), serviceName, tp::SERVICE_CHANGE_CONFIG));
  if (service.get() == nullptr) return kServiceConfigFailed;
  const platform::BOOL changed = tp::ChangeServiceConfigA(service.get(), tp::SERVICE_NO_CHANGE, startType, tp::SERVICE_NO_CHANGE,
                                                nullptr, nullptr, nullptr, nullptr, accountName, password, nullptr);
  return changed ? 0 : kServiceConfigFailed;
}

TarniStatus GetServiceAccountName(const char* serviceName, char* buffer, std::size_t capacity) {
  if (serviceName == nullptr || buffer == nullptr) return RC_NULL_ARGUMENT;
  const ScHandle manager(tp::OpenSCManagerA(nullptr, nullptr, tp::SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) return tp::GetLastError();
  const ScHandle service(tp::OpenServiceA(manager.get(), serviceName, tp::SERVICE_QUERY_CONFIG));
  if (service.get() == nullptr) return tp::GetLastError();
  DWORD needed = 0;
  tp::QueryServiceConfigA(service.get(), nullptr, 0, &needed);
  // The configuration's texts follow the record in the same buffer, aligned for the record.
  std::vector<tp::QUERY_SERVICE_CONFIGA> storage(needed / sizeof(tp::QUERY_SERVICE_CONFIGA) + 1);
  auto* config = storage.data();
  if (!tp::QueryServiceConfigA(service.get(), config, static_cast<DWORD>(storage.size() * sizeof *config), &needed))
    return tp::GetLastError();
  const char* account = config->lpServiceStartName != nullptr ? config->lpServiceStartName : "";
  if (std::strncmp(account, ".\\", 2) != 0) return CopyOut(account, buffer, capacity);
  char computer[256];  // a host name may be longer than a Windows computer name
  DWORD size = sizeof computer;
  if (!tp::GetComputerName(computer, &size)) return tp::GetLastError();
  const std::string qualified = std::string(computer) + "\\" + (account + 2);
  return CopyOut(qualified.c_str(), buffer, capacity);
}

}  // namespace tarn::isupport
