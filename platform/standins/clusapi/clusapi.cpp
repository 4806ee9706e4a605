// The stand-in cluster library "CLUSAPI.DLL": the cluster database is HKEY_LOCAL_MACHINE\Cluster
// of the local platform registry (see platform/clusapi.h).
#include <strings.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/clusapi.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace tarn::platform {
struct ClusterObject {
  int unused = 0;
};
}  // namespace tarn::platform

using namespace tarn::platform;

namespace {

std::mutex g_mutex;
std::set<HCLUSTER> g_clusters;  // open handles, so that a stale one is told from a live one

bool Live(HCLUSTER cluster) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return cluster != nullptr && g_clusters.count(cluster) != 0;
}

// A wide name as the registry's ANSI text; false when it cannot be converted.
bool Narrow(const WCHAR* wide, std::string* text) {
  text->clear();
  if (wide == nullptr) return true;
  const int length = WideCharToMultiByte(CP_WINDOWS_1252, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return false;
  text->resize(static_cast<std::size_t>(length));
  if (WideCharToMultiByte(CP_WINDOWS_1252, 0, wide, -1, text->data(), length, nullptr, nullptr) != length) return false;
  text->resize(static_cast<std::size_t>(length) - 1);  // the terminator
  return true;
}

// The cluster's name, from the database; empty when it has none.
std::string ClusterName(HKEY database) {
  char name[MAX_KEY_NAME + 1];
  DWORD size = sizeof name, type = 0;
  if (RegQueryValueEx(database, "ClusterName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size) != 0 ||
      type != REG_SZ || size == 0)
    return {};
  name[size < sizeof name ? size : sizeof name - 1] = '\0';
  return name;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HCLUSTER OpenCluster(const WCHAR* clusterName) {
  std::string name;
  if (!Narrow(clusterName, &name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HKEY database = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, CLUSTER_DATABASE_KEY, 0, KEY_QUERY_VALUE, &database) != 0) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);  // no cluster database: this is not a cluster node
    return nullptr;
  }
  // Another cluster than this node's cannot be reached: there is no network between machines.
  const bool ours = name.empty() || strcasecmp(name.c_str(), ClusterName(database).c_str()) == 0;
  RegCloseKey(database);
  if (!ours) {
    SetLastError(RPC_S_SERVER_UNAVAILABLE);
    return nullptr;
  }
  auto* cluster = new ClusterObject;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_clusters.insert(cluster);
  return cluster;
}

__attribute__((visibility("default"))) BOOL CloseCluster(HCLUSTER cluster) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (cluster == nullptr || g_clusters.erase(cluster) == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
  }
  delete cluster;
  return 1;
}

__attribute__((visibility("default"))) HKEY GetClusterKey(HCLUSTER cluster, REGSAM sam) {
  if (!Live(cluster)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, CLUSTER_DATABASE_KEY, 0, sam, &key);
  if (rc != 0) {
    SetLastError(static_cast<DWORD>(rc));
    return nullptr;
  }
  return key;
}

__attribute__((visibility("default"))) LONG ClusterRegOpenKey(HKEY key, const WCHAR* subKey, REGSAM sam, HKEY* result) {
  std::string name;
  if (!Narrow(subKey, &name)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  return RegOpenKeyEx(key, name.c_str(), 0, sam, result);
}

__attribute__((visibility("default"))) LONG ClusterRegCloseKey(HKEY key) { return RegCloseKey(key); }

__attribute__((visibility("default"))) LONG ClusterRegQueryValue(HKEY key, const WCHAR* valueName, DWORD* type,
                                                                 BYTE* data, DWORD* dataSize) {
  std::string name;
  if (!Narrow(valueName, &name)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  if (dataSize == nullptr && data != nullptr) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  DWORD storedType = 0, storedSize = 0;
  LONG rc = RegQueryValueEx(key, name.c_str(), nullptr, &storedType, nullptr, &storedSize);
  if (rc != 0) return rc;
  std::string stored(storedSize, '\0');
  rc = RegQueryValueEx(key, name.c_str(), nullptr, &storedType, reinterpret_cast<BYTE*>(stored.data()), &storedSize);
  if (rc != 0) return rc;
  stored.resize(storedSize);
  if (type != nullptr) *type = storedType;

  std::u16string wide;
  const bool text = storedType == REG_SZ || storedType == REG_EXPAND_SZ || storedType == REG_MULTI_SZ;
  if (text) {
    // Every character, the inner terminators of a list included, and one terminator at the end
    // when the stored text lacked it.
    if (stored.empty() || stored.back() != '\0') stored.push_back('\0');
    const int length =
        MultiByteToWideChar(CP_WINDOWS_1252, 0, stored.data(), static_cast<int>(stored.size()), nullptr, 0);
    if (length <= 0) return static_cast<LONG>(ERROR_INVALID_DATA);
    wide.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_WINDOWS_1252, 0, stored.data(), static_cast<int>(stored.size()), wide.data(), length);
  }
  const void* out = text ? static_cast<const void*>(wide.data()) : static_cast<const void*>(stored.data());
  const std::size_t bytes = text ? wide.size() * sizeof(WCHAR) : stored.size();
  if (dataSize == nullptr) return 0;
  const DWORD capacity = *dataSize;
  *dataSize = static_cast<DWORD>(bytes);
  if (data == nullptr) return 0;
  if (capacity < bytes) return static_cast<LONG>(ERROR_MORE_DATA);
  std::memcpy(data, out, bytes);
  return 0;
}

}  // extern "C"
