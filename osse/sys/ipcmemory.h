// Inter-process memory: resource identifiers (the names of every named inter-process object of
// the library) and the shared-memory classes OSSHIPCMemory, OSSHIPCPrivateMemory and
// OSSHIPCMemoryEx.
//
// Naming. Cooperating processes agree on a key, a path and a small number, and each turns it into
// the same resource identifier:
//
//     OSSIPCKey key;                       // stamped, cleared
//     key.path = "/srv/tarn/inst1";
//     key.projectId = 3;
//     OSSIPCResID id;
//     id.version = OSS_VERSION_STAMP;
//     ossIPCGetResID(&key, &id);           // id.name == "OSSEIPC3srvtarninst1"
//
// The name is "OSSEIPC<n>" (or "Global\\OSSEIPC<n>" when the machine runs terminal services in
// remote-administration mode and the key is not local, or "<prefix>\\OSSEIPC<n>" for a private
// namespace on Vista and later), followed by the path without its colons, backslashes and
// slashes (a slash is this platform's separator, left out where the backslash is), stopping once
// the name holds more than 260 characters. A namespace prefix so long that the prefix, the
// backslash, the word and the number alone would not leave room for that is refused with
// ECF_INVALID_PARAMETER rather than cut: a cut name could reach another prefix's object.
//
// Segments are page-file-backed named mappings of the platform layer (platform/sharedmemory.h):
// a segment lives while any process holds it (a handle or a view) and goes with the last one, so
// destroy() and detachAndDestroy() only detach, and a process killed while it held a segment
// leaves nothing that blocks a later create. They are made with the attributes of
// ossInitSecurityAttributes (osse/sys/security.h).
//
//     OSSIPCMemoryCreateParam create;      // stamped, size 0
//     create.resID = id;  create.size = 4096;
//     OSSHIPCMemory segment;
//     segment.create(&create);             // ECF_MEM_EXISTS when the name is taken
//     ... another process: other.attach(&id, nullptr);   ECF_MEM_DOESNT_EXIST when nobody holds it
//     segment.detach();
//
// A private segment gets a name the library invents; another process reaches it through a byte
// copy of the OSSHIPCPrivateMemory object (it is trivially copyable), remoteInitialization() and
// attach().
//
// The security record (OSSIPCSecurityParam) is carried into failure reports and never read
// beyond its version: permissions come from ossInitSecurityAttributes. Its layout here: the u32
// version, then two u32 words the caller may fill as it likes (12 bytes, the "u32 followed by 8
// bytes" that the Ex parameters require); a failure report shows all 12 bytes.
//
// Objects carry no locks; one thread uses an object at a time. Every operation returns 0 or an
// ECF code, traces entry and exit, and logs its failures.
#pragma once

#include <cstdint>
#include <type_traits>

#include "osse/sys/latch.h"  // OSS_VERSION_STAMP
#include "platform/handle.h"

inline constexpr std::uint32_t OSS_IPC_NAME_SIZE = 264;       // bytes of a resource identifier's name
inline constexpr std::uint32_t OSS_IPC_NAME_MAX_CHARS = 260;  // the path stops once the name passes this
inline constexpr std::uint32_t OSS_IPC_EX_NAME_SIZE = 261;    // bytes of OSSHIPCMemoryEx::m_szName

// Stamps from which the key's fields are honoured.
inline constexpr std::uint32_t OSS_IPC_STAMP_IS_LOCAL = 0x09010003u;
inline constexpr std::uint32_t OSS_IPC_STAMP_NAMESPACE = 0x09070000u;

// Flags of the Ex parameters.
inline constexpr std::uint64_t OSS_IPC_MEM_EXCLUSIVE = 0x1;
inline constexpr std::uint64_t OSS_IPC_MEM_READ = 0x4;
inline constexpr std::uint64_t OSS_IPC_MEM_READWRITE = 0x8;

// The projectId of an Ex segment's key.
inline constexpr std::int32_t OSS_IPC_EX_PROJECT_ID = 120;
// The private segment tries this many names.
inline constexpr std::int32_t OSS_IPC_PRIVATE_NAMES = 100;

struct OSSIPCResID {
  std::uint32_t version;
  char name[OSS_IPC_NAME_SIZE];
};
static_assert(sizeof(OSSIPCResID) == 268);

struct OSSIPCQueResID {
  std::uint32_t version;
  OSSIPCResID resID[3];  // the segment, the data semaphore, the space semaphore
};
static_assert(sizeof(OSSIPCQueResID) == 4 + 3 * 268);

struct OSSIPCKey {
  OSSIPCKey() noexcept = default;
  std::uint32_t version = OSS_VERSION_STAMP;
  const char* path = nullptr;
  std::int32_t projectId = 0;
  std::uint32_t reserved = 0;
  std::uint8_t isLocal = 0;
  const char* namespacePrefix = nullptr;
};

struct OSSIPCSecurityParam {
  std::uint32_t version;
  std::uint32_t reserved[2];  // carried into failure reports, never read
};
static_assert(sizeof(OSSIPCSecurityParam) == 12);

struct OSSIPCMemoryCreateParam {
  std::uint32_t version;
  OSSIPCResID resID;
  std::uint32_t size;
  void* address;                        // preferred view address, null: the system chooses
  const OSSIPCSecurityParam* security;  // carried into failure reports only
  std::uint32_t reserved;
  const char* namespacePrefix;          // OSSHIPCPrivateMemory only
};

struct OSSIPCMemoryExCreateParam {
  std::uint32_t version;
  const char* name;
  std::uint64_t size;
  std::uint64_t flags;
  void* address;
  const OSSIPCSecurityParam* security;  // required; carried into failure reports only
  std::uint32_t reserved1;
  std::uint32_t reserved2;
  const char* namespacePrefix;
};

struct OSSIPCMemoryExAttachParam {
  std::uint32_t version;
  const char* name;
  std::uint64_t flags;
  void* address;
  const OSSIPCSecurityParam* security;
  std::uint32_t reserved1;
  std::uint32_t reserved2;
  const char* namespacePrefix;
};

struct OSSIPCMemoryExInfo {
  std::uint32_t version;
  void* address;  // output: the view
};

// The identifier of key `key` into `resID` (its version set by the caller). ECF_INVALID_PARAMETER
// for a null key or identifier, or a namespace prefix that leaves no room (see above).
std::uint32_t ossIPCGetResID(const OSSIPCKey* key, OSSIPCResID* resID) noexcept;
// The three identifiers of a queue: projectId, projectId + 1, projectId + 2.
std::uint32_t ossIPCGetQueResID(const OSSIPCKey* key, OSSIPCQueResID* queResID) noexcept;
// ECF_NOT_SUPPORTED, by design: keys are chosen by the cooperating processes.
std::uint32_t ossIPCGenerateSeed() noexcept;

class OSSHIPCMemory {
 public:
  OSSHIPCMemory() noexcept = default;

  std::uint32_t create(const OSSIPCMemoryCreateParam* param) noexcept;
  std::uint32_t attach(const OSSIPCResID* resID, void* address) noexcept;
  std::uint32_t detach() noexcept;
  std::uint32_t detachAndDestroy() noexcept;  // detaches: the last holder's detach removes it
  std::uint32_t destroy() noexcept;           // detaches; always 0
  std::uint32_t getAddress(void** address) const noexcept;
  // The view's size as the system reports it: whole pages.
  std::uint32_t getMemorySize(std::uint32_t* size) const noexcept;
  bool isAttached() const noexcept { return m_pAddress != nullptr; }
  std::uint32_t authorize(const OSSIPCSecurityParam* param) noexcept;

  tarn::platform::HANDLE m_hMapping = tarn::platform::INVALID_HANDLE_VALUE;
  void* m_pAddress = nullptr;
};

class OSSHIPCPrivateMemory {
 public:
  OSSHIPCPrivateMemory() noexcept = default;

  // Finds a free name, stores it in param->resID and m_resID, and creates the segment.
  std::uint32_t create(OSSIPCMemoryCreateParam* param) noexcept;
  // In the process that received a byte copy of this object: forget the copied handle and view.
  std::uint32_t remoteInitialization() noexcept;
  std::uint32_t attach(void* address) noexcept;
  std::uint32_t detach() noexcept { return m_memory.detach(); }
  std::uint32_t destroy() noexcept;  // detaches; always 0
  std::uint32_t getAddress(void** address) const noexcept { return m_memory.getAddress(address); }
  std::uint32_t getMemorySize(std::uint32_t* size) const noexcept { return m_memory.getMemorySize(size); }
  bool isAttached() const noexcept { return m_memory.isAttached(); }
  std::uint32_t authorize(const OSSIPCSecurityParam* param) noexcept { return m_memory.authorize(param); }

  OSSHIPCMemory m_memory;
  OSSIPCResID m_resID = {};
};
static_assert(std::is_trivially_copyable_v<OSSHIPCPrivateMemory>, "handed to another process as bytes");

class OSSHIPCMemoryEx {
 public:
  OSSHIPCMemoryEx() noexcept { setIdle(); }
  ~OSSHIPCMemoryEx() { setIdle(); }  // does not unmap or close: detach() or destroy() does
  OSSHIPCMemoryEx(const OSSHIPCMemoryEx&) = delete;
  OSSHIPCMemoryEx& operator=(const OSSHIPCMemoryEx&) = delete;

  std::uint32_t create(const OSSIPCMemoryExCreateParam* param, OSSIPCMemoryExInfo* info) noexcept;
  std::uint32_t attach(const OSSIPCMemoryExAttachParam* param, OSSIPCMemoryExInfo* info) noexcept;
  std::uint32_t detach() noexcept;
  std::uint32_t destroy() noexcept;

  tarn::platform::HANDLE m_hMapping;
  char m_szName[OSS_IPC_EX_NAME_SIZE];
  void* m_pAddress;
  std::uint64_t m_size;

 private:
  void setIdle() noexcept;
  // The name of an Ex segment into `resID`; ECF_INVALID_PARAMETER (logged) for a refused name.
  std::uint32_t exName(std::uint32_t functionId, std::uint32_t version, const char* name, const char* prefix,
                       OSSIPCResID* resID) noexcept;
  std::uint32_t mapView(std::uint32_t functionId, std::uint64_t flags, void* address, OSSIPCMemoryExInfo* info) noexcept;
};
