// The service control manager: the machine's services, as advapi32 offers them to the product.
//
// Windows keeps each service's configuration in the registry, and so does this stand-in: service
// NAME is the key HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\NAME with the values
//   "Type"            DWORD, SERVICE_WIN32_OWN_PROCESS (0x10) when absent
//   "Start"           DWORD, 2 automatic, 3 on demand (when absent), 4 disabled
//   "ErrorControl"    DWORD, 1 when absent
//   "ImagePath"       the program and its arguments
//   "ObjectName"      the account the service runs as ("LocalSystem" unless told otherwise)
//   "DisplayName"     the name shown to users (the service name when absent)
//   "Group", "DependOnService"  (REG_MULTI_SZ)
// so a .reg file lays out a machine's services, and every change made here is a registry change
// that any process sees at once. The manager runs no program: whether a service "runs" is one
// more value the stand-in keeps in the service key,
//   "TarnStandInState" DWORD, SERVICE_RUNNING (4) for a running service; stopped otherwise
// which StartServiceA sets and a stop control clears, so a .reg file can lay out a running
// service as well. A control sent to a stopped service answers ERROR_SERVICE_NOT_ACTIVE with a
// status that says so; a running service accepts the stop control and answers interrogation.
//
// Calling sequence:
//   SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
//   SC_HANDLE svc = OpenServiceA(scm, "TARN", SERVICE_QUERY_CONFIG);   // null, 1060: no such service
//   QueryServiceConfigA(svc, config, size, &needed);   // FALSE, 122 and `needed` when short
//   CloseServiceHandle(svc); CloseServiceHandle(scm);
// Failures return null or FALSE and leave the Windows error in GetLastError.
//
// Access. A handle carries the rights it was opened with (generic rights are mapped as Windows
// maps them), and each call checks the right it needs, giving ERROR_ACCESS_DENIED (5) without
// it: CreateServiceA needs SC_MANAGER_CREATE_SERVICE on the manager, QueryServiceConfigA
// SERVICE_QUERY_CONFIG, ChangeServiceConfigA SERVICE_CHANGE_CONFIG, DeleteService DELETE,
// ControlService the right of its control. Opening grants what is asked: the service database
// lives in the platform root of the user who runs the process, so that user is its administrator
// (a Windows manager would refuse a non-administrator the rights to change services).
//
// Names. A service name is one key name: empty, longer than 255 characters, or holding '/' or
// '\' it is refused with ERROR_INVALID_NAME (123), so that no name reaches a key other than its
// own. Names compare without regard to case, as the registry's do.
//
// Deletion takes the key away at once (Windows only marks the service and removes it when its
// last handle closes); any later call through a handle of the deleted service gives
// ERROR_SERVICE_MARKED_FOR_DELETE (1072), as it would on Windows while the mark stands.
//
// Another machine: OpenSCManagerA with a machine name reaches that machine's registry through
// RegConnectRegistry (platform/registry.h) and answers with its error (53 for an unknown one).
// Handles are validated: a null, closed or made-up handle gives ERROR_INVALID_HANDLE (6).
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

namespace tarn::platform {

struct ScObject;
using SC_HANDLE = ScObject*;

// Errors of the service manager.
inline constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_DUPLICATE_SERVICE_NAME = 1078;

// Manager rights.
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Service rights.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0x000F01FF;
inline constexpr DWORD SERVICE_DELETE = 0x00010000;  // DELETE

// Generic rights, mapped to the rights of the object they are asked of.
inline constexpr DWORD SC_GENERIC_READ = 0x80000000;
inline constexpr DWORD SC_GENERIC_WRITE = 0x40000000;
inline constexpr DWORD SC_GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD SC_GENERIC_ALL = 0x10000000;
inline constexpr DWORD SC_MAXIMUM_ALLOWED = 0x02000000;

// Service types, start types and error control.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x01;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x02;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

// Controls and states.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
// The value of the service key that records a running service (see above).
inline constexpr const char* SERVICE_STAND_IN_STATE_VALUE = "TarnStandInState";

// The key that holds one key per service.
inline constexpr const char* SERVICES_KEY = "SYSTEM\\CurrentControlSet\\Services";

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// The strings sit in the caller's buffer after the structure; lpDependencies is a list of
// names, each terminated, with an empty name last.
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  char* lpBinaryPathName;
  char* lpLoadOrderGroup;
  DWORD dwTagId;
  char* lpDependencies;
  char* lpServiceStartName;
  char* lpDisplayName;
};

// `machineName`: null, empty or this computer for the local machine. `databaseName`: null or
// "ServicesActive" (anything else: ERROR_DATABASE_DOES_NOT_EXIST).
SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD desiredAccess);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD desiredAccess);
BOOL CloseServiceHandle(SC_HANDLE handle);

// FALSE with ERROR_INSUFFICIENT_BUFFER (122) and the size needed in *bytesNeeded when the
// buffer is too small (the buffer is untouched then).
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD bufferSize, DWORD* bytesNeeded);

// Values given as SERVICE_NO_CHANGE or null are kept. A tag (`tagId`) is only for drivers
// started at boot: asked for, it gives ERROR_INVALID_PARAMETER. The password is not kept.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                          const char* dependencies, const char* serviceStartName, const char* password,
                          const char* displayName);

// Creates the service key. ERROR_SERVICE_EXISTS (1073) for a name in use,
// ERROR_DUPLICATE_SERVICE_NAME (1078) for a display name that is another service's name or
// display name, ERROR_INVALID_PARAMETER for a missing program or a type, start type or error
// control outside the lists above.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                         const char* serviceStartName, const char* password);

BOOL DeleteService(SC_HANDLE service);

// Stop, pause, continue, interrogate (each with its right) and the user-defined controls 128 to
// 255 (SERVICE_USER_DEFINED_CONTROL). Another control gives ERROR_INVALID_PARAMETER. To a stopped
// service each gives ERROR_SERVICE_NOT_ACTIVE with `status` filled as stopped. A running service
// accepts only the stop control (it stops, and `status` says SERVICE_STOPPED) and interrogation
// (`status` says SERVICE_RUNNING); the other controls give ERROR_INVALID_SERVICE_CONTROL with
// `status` filled as running.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);

// Marks the service running (SERVICE_START). ERROR_SERVICE_ALREADY_RUNNING (1056) when it runs,
// ERROR_SERVICE_DISABLED (1058) when its start type is disabled. The arguments are not kept.
BOOL StartServiceA(SC_HANDLE service, DWORD argumentCount, const char** arguments);

// The service's state (SERVICE_QUERY_STATUS): SERVICE_RUNNING or SERVICE_STOPPED.
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);

}  // namespace tarn::platform
