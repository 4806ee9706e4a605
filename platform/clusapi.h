// The failover cluster interface of "CLUSAPI.DLL", as its callers bind it: by name, through
// LoadLibraryA and GetProcAddress (platform/library.h), never linked.
//
// The stand-in (platform/standins/clusapi) reads the cluster database where a Windows cluster
// node keeps its copy of it: the key HKEY_LOCAL_MACHINE\Cluster of the local platform registry.
// A machine without that key is not a cluster node: OpenCluster fails there. The key's value
// "ClusterName" names the cluster (OpenCluster with that name, or with no name, opens it).
//
//   HCLUSTER cluster = OpenCluster(nullptr);          // null, 1722: not a cluster node
//   HKEY root = GetClusterKey(cluster, KEY_READ);      // HKLM\Cluster
//   ClusterRegOpenKey(root, u"Velk\\TARN\\PROFILES\\TARN1", KEY_READ, &key);
//   ClusterRegQueryValue(key, u"TARNINSTPROF", &type, data, &size);  // text comes back UTF-16
//   ClusterRegCloseKey(key); ClusterRegCloseKey(root); CloseCluster(cluster);
//
// Names and texts are wide (UTF-16) strings, converted to and from the registry's ANSI text
// through code page 1252 as the Windows library converts through the system's. The registry
// calls answer as RegOpenKeyEx and RegQueryValueEx do (2 for a missing key or value,
// ERROR_MORE_DATA with the size needed when the buffer is short, sizes in bytes), except that
// text values (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) are returned as UTF-16 with their
// terminators. OpenCluster and GetClusterKey return null and leave the error in GetLastError;
// a null, closed or made-up cluster handle gives ERROR_INVALID_HANDLE (6).
#pragma once

#include "platform/registry.h"
#include "platform/wintypes.h"

namespace tarn::platform {

struct ClusterObject;
using HCLUSTER = ClusterObject*;
using WCHAR = char16_t;  // one UTF-16 code unit

// What OpenCluster answers where no cluster service is: the RPC server is unavailable.
inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// The key of the cluster database in the local registry, below HKEY_LOCAL_MACHINE.
inline constexpr const char* CLUSTER_DATABASE_KEY = "Cluster";

// The library's file name and its functions' names and types.
inline constexpr const char* CLUSAPI_LIBRARY = "CLUSAPI.DLL";
using OpenClusterFunction = HCLUSTER (*)(const WCHAR* clusterName);
using CloseClusterFunction = BOOL (*)(HCLUSTER cluster);
using GetClusterKeyFunction = HKEY (*)(HCLUSTER cluster, REGSAM sam);
using ClusterRegOpenKeyFunction = LONG (*)(HKEY key, const WCHAR* subKey, REGSAM sam, HKEY* result);
using ClusterRegCloseKeyFunction = LONG (*)(HKEY key);
using ClusterRegQueryValueFunction = LONG (*)(HKEY key, const WCHAR* valueName, DWORD* type, BYTE* data,
                                              DWORD* dataSize);

}  // namespace tarn::platform
