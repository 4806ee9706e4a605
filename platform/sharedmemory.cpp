// File mappings and views. See sharedmemory.h; the lifetime of the named object is
// namedobject.h's.
#include "platform/sharedmemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernelobject.h"
#include "platform/namedobject.h"
#include "platform/winerror.h"

namespace tarn::platform {

namespace {

using Hold = std::shared_ptr<NamedObjectHold>;

// The object behind a mapping handle: it shares one NamedObjectHold with its duplicates and with
// every view, so the mapping lives while any of them does, and it keeps the rights the handle was
// opened with for MapViewOfFileEx to check writes against.
class MappingObject : public KernelObject {
 public:
  MappingObject(Hold hold, DWORD access) : hold_(std::move(hold)), access_(access) {}
  KernelObject* Duplicate(bool) override { return new MappingObject(hold_, access_); }
  const Hold& hold() const { return hold_; }
  DWORD access() const { return access_; }

 private:
  Hold hold_;
  DWORD access_;
};

// Every view of this process: munmap needs the length, and a view keeps its mapping alive.
struct View {
  // The byte count given to mmap, which munmap needs again.
  std::size_t length;
  Hold hold;
};
struct ViewTable {
  std::mutex mutex;
  // Keyed by each view's start address; the ordered map lets VirtualQuery find the view that holds
  // an inner address.
  std::map<const char*, View> views;
};
ViewTable& Views() {
  static ViewTable* table = new ViewTable;  // never destroyed: views may outlive statics
  return *table;
}

std::size_t PageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// FILE_MAP_ALL_ACCESS and FILE_MAP_WRITE both allow writing; FILE_MAP_READ alone reading.
bool Writes(DWORD access) { return (access & FILE_MAP_WRITE) != 0; }

}  // namespace

HANDLE CreateFileMapping(const SECURITY_ATTRIBUTES* attributes, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                         const char* name) {
  if (protect != PAGE_READONLY && protect != PAGE_READWRITE) return NoHandle(ERROR_INVALID_PARAMETER);
  // The two halves join into one 64-bit size: sizeHigh 1 and sizeLow 0 give 0x100000000 bytes.
  const std::uint64_t size = (static_cast<std::uint64_t>(sizeHigh) << 32) | sizeLow;
  if (size == 0) return NoHandle(ERROR_INVALID_PARAMETER);
  auto hold = std::make_shared<NamedObjectHold>();
  bool existed = false;
  // Acquire either creates the named object or opens an existing one of that name, and reports
  // which in `existed`.
  const DWORD error = hold->Acquire(NamedObjectKind::FileMapping, name, true, size, nullptr, 0,
                                    ObjectPermissions(attributes), &existed);
  if (error != ERROR_SUCCESS) return NoHandle(error);
  // PAGE_READWRITE gives FILE_MAP_ALL_ACCESS, whose bits include FILE_MAP_WRITE, so views of the
  // handle may write; PAGE_READONLY gives reads only.
  const DWORD access = protect == PAGE_READWRITE ? FILE_MAP_ALL_ACCESS : FILE_MAP_READ;
  HANDLE handle = AddHandle(new MappingObject(std::move(hold), access));
  // The last error is set on success too, so a caller can tell an opened mapping from a new one.
  SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// The inherit flag is ignored, and `access` is kept unchecked; only MapViewOfFileEx tests it.
HANDLE OpenFileMapping(DWORD access, BOOL, const char* name) {
  if (name == nullptr || *name == '\0') return NoHandle(ERROR_INVALID_PARAMETER);
  auto hold = std::make_shared<NamedObjectHold>();
  bool existed = false;
  const DWORD error = hold->Acquire(NamedObjectKind::FileMapping, name, false, 0, nullptr, 0, 0, &existed);
  if (error != ERROR_SUCCESS) return NoHandle(error);
  return AddHandle(new MappingObject(std::move(hold), access));
}

void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t bytes,
                      void* baseAddress) {
  auto* object = dynamic_cast<MappingObject*>(FindHandle(mapping));
  if (object == nullptr) return NoHandle(ERROR_INVALID_HANDLE);
  // A handle created with PAGE_READONLY holds FILE_MAP_READ alone, so asking it for FILE_MAP_WRITE
  // gives 5.
  if (Writes(access) && !Writes(object->access())) return NoHandle(ERROR_ACCESS_DENIED);
  const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
  const std::uint64_t size = object->hold()->Size();
  // With 4096-byte pages and a mapping of 8192 bytes, offset 4096 passes, while 8192 (at the end)
  // and 100 (unaligned) give 87.
  if (offset % PageSize() != 0 || offset >= size) return NoHandle(ERROR_INVALID_PARAMETER);
  // For a mapping of 8192 bytes at offset 4096, 0 bytes means the remaining 4096; 5000 bytes is
  // refused with 5 on the next line.
  if (bytes == 0) bytes = static_cast<std::size_t>(size - offset);
  if (bytes > size - offset) return NoHandle(ERROR_ACCESS_DENIED);  // Windows: a view past the end
  const int protection = Writes(access) ? PROT_READ | PROT_WRITE : PROT_READ;
  // With a preferred address, MAP_FIXED_NOREPLACE fails with EEXIST instead of replacing an
  // existing mapping, and that failure becomes 487.
  const int flags = MAP_SHARED | (baseAddress != nullptr ? MAP_FIXED_NOREPLACE : 0);
  void* view = ::mmap(baseAddress, bytes, protection, flags, object->hold()->Backing(), static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    return NoHandle(baseAddress != nullptr && errno == EEXIST ? ERROR_INVALID_ADDRESS
                                                          : WinErrorFromErrno(errno, ErrnoSource::NamedObject));
  }
  if (baseAddress != nullptr && view != baseAddress) {  // a kernel that ignores MAP_FIXED_NOREPLACE
    ::munmap(view, bytes);
    return NoHandle(ERROR_INVALID_ADDRESS);
  }
  ViewTable& table = Views();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Storing the hold here keeps the mapping alive after its handles close, until UnmapViewOfFile
  // drops this entry.
  table.views[static_cast<const char*>(view)] = View {bytes, object->hold()};
  return view;
}

BOOL UnmapViewOfFile(const void* address) {
  Hold hold;  // released after the table's lock: the last release may remove the object
  {
    ViewTable& table = Views();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Only an exact start address matches; an address inside a view gives 487.
    const auto found = table.views.find(static_cast<const char*>(address));
    if (found == table.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return 0;
    }
    ::munmap(const_cast<void*>(address), found->second.length);
    hold = std::move(found->second.hold);
    table.views.erase(found);
  }
  return 1;
}

std::size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, std::size_t length) {
  if (info == nullptr || length < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const auto* at = static_cast<const char*>(address);
  ViewTable& table = Views();
  std::lock_guard<std::mutex> lock(table.mutex);
  // upper_bound finds the first view starting above the address; stepping back gives the one
  // starting at or below it.
  auto found = table.views.upper_bound(at);
  if (found == table.views.begin()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  --found;
  const std::size_t page = PageSize();
  // The view's length rounded up to whole pages: 5000 bytes with 4096-byte pages ends at 8192.
  const std::size_t end = (found->second.length + page - 1) / page * page;
  const auto offset = static_cast<std::size_t>(at - found->first);
  if (offset >= end) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // An address 5000 bytes into that view lies in the page at 4096, so RegionSize is 8192 - 4096 =
  // 4096.
  const std::size_t pageStart = offset / page * page;
  *info = MEMORY_BASIC_INFORMATION {};
  info->BaseAddress = const_cast<char*>(found->first + pageStart);
  info->AllocationBase = const_cast<char*>(found->first);
  info->AllocationProtect = PAGE_READWRITE;
  info->RegionSize = end - pageStart;
  info->State = MEM_COMMIT;
  info->Protect = PAGE_READWRITE;
  info->Type = MEM_MAPPED;
  return sizeof(MEMORY_BASIC_INFORMATION);
}

}  // namespace tarn::platform
