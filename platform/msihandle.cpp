// Installer handles: the table of open handles and the buffer rule shared by the installer's
// calls (platform/msi.h).
#include <cstring>
#include <unordered_map>

#include "platform/msiobject.h"
#include "platform/winerror.h"

namespace tarn::platform::msi {

namespace {
// Every open handle. Handles are numbers handed out in turn, so a closed handle is not given out
// again until the counter has gone round: a stale handle is refused rather than finding an object
// it never named.
struct HandleTable {
  std::mutex mutex;
  std::unordered_map<MSIHANDLE, std::shared_ptr<Object>> open;
  MSIHANDLE next = 1;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // never destroyed: handles may outlive statics
  return *table;
}
}  // namespace

MSIHANDLE AddHandle(std::shared_ptr<Object> object) {
  if (object == nullptr) return 0;
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  while (table.next == 0 || table.open.count(table.next) != 0) ++table.next;
  const MSIHANDLE handle = table.next++;
  table.open.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<Object> FindHandle(MSIHANDLE handle, Object::Kind kind) {
  HandleTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.open.find(handle);
  if (it == table.open.end() || it->second->kind() != kind) return nullptr;
  return it->second;
}

UINT CopyOut(std::string_view text, char* buffer, DWORD* cch) {
  if (cch == nullptr) return buffer == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  const DWORD capacity = *cch;
  if (text.size() >= 0xFFFFFFFFu) return ERROR_FUNCTION_FAILED;
  *cch = static_cast<DWORD>(text.size());
  if (buffer == nullptr) return ERROR_SUCCESS;
  if (text.size() < capacity) {
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return ERROR_SUCCESS;
  }
  if (capacity > 0) {
    std::memcpy(buffer, text.data(), capacity - 1);
    buffer[capacity - 1] = '\0';
  }
  return ERROR_MORE_DATA;
}

}  // namespace tarn::platform::msi

namespace tarn::platform {

static UINT MsiCloseHandleBody(MSIHANDLE handle) {
  if (handle == 0) return ERROR_SUCCESS;  // no handle: nothing to close, as the installer says
  std::shared_ptr<msi::Object> object;    // released after the table's lock
  msi::HandleTable& table = msi::Table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.open.find(handle);
    if (it == table.open.end()) return ERROR_INVALID_HANDLE;
    object = std::move(it->second);
    table.open.erase(it);
  }
  return ERROR_SUCCESS;
}

static UINT MsiCloseAllHandlesBody() {
  std::unordered_map<MSIHANDLE, std::shared_ptr<msi::Object>> objects;
  msi::HandleTable& table = msi::Table();
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    objects.swap(table.open);
  }
  return static_cast<UINT>(objects.size());
}

// The calls themselves: no exception leaves the platform layer.
UINT MsiCloseHandle(MSIHANDLE handle) {
  return msi::Guarded([&] { return MsiCloseHandleBody(handle); });
}

UINT MsiCloseAllHandles() {
  return msi::Guarded([&] { return MsiCloseAllHandlesBody(); }, 0);
}

}  // namespace tarn::platform
