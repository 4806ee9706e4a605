// A stand-in for the library's allocator in front of the directory listing, for the tests that
// need to see or steer the listing's memory. The listing allocates through _ossMemAlloc, which
// the dynamic linker resolves to the first definition it finds: a test program that includes
// this header (in one source file) and exports its symbols (ENABLE_EXPORTS) puts these
// definitions in front of the library's. Every call is forwarded; the allocations made by the
// listing (from osse/sys/paths.cpp) are counted while live and pass a hook first, which can fail
// one, or act at the moment a directory is being read (the listing allocates each name as it
// reads it).
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace tarn::test {

// Called before each allocation of the listing, with its size; a result other than 0 fails the
// allocation with that code.
using ListingAllocationHook = std::uint32_t (*)(std::uint32_t size);
inline std::atomic<ListingAllocationHook> g_listingAllocationHook{nullptr};
// Blocks of the listing allocated and not yet freed.
inline std::atomic<int> g_listingBlocksLive{0};

inline bool FromListing(const char* file) {
  return file != nullptr && std::strstr(file, "osse/sys/paths.cpp") != nullptr;
}

}  // namespace tarn::test

extern "C" std::uint32_t _ossMemAlloc(void** ppOut, void* reserved, std::uint32_t size, std::uint32_t allocFlags,
                                      const char* file, std::uint32_t line) {
  using Fn = std::uint32_t (*)(void**, void*, std::uint32_t, std::uint32_t, const char*, std::uint32_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "_ossMemAlloc"));
  const bool listing = tarn::test::FromListing(file);
  if (listing) {
    if (const tarn::test::ListingAllocationHook hook = tarn::test::g_listingAllocationHook.load()) {
      if (const std::uint32_t refused = hook(size)) return refused;
    }
  }
  const std::uint32_t rc = real(ppOut, reserved, size, allocFlags, file, line);
  if (rc == 0 && listing) ++tarn::test::g_listingBlocksLive;
  return rc;
}

extern "C" std::uint32_t _ossMemFree(void** pp, void* reserved1, std::uint32_t reserved2, const char* file,
                                     std::uint32_t line) {
  using Fn = std::uint32_t (*)(void**, void*, std::uint32_t, const char*, std::uint32_t);
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "_ossMemFree"));
  const std::uint32_t rc = real(pp, reserved1, reserved2, file, line);
  if (rc == 0 && tarn::test::FromListing(file)) --tarn::test::g_listingBlocksLive;
  return rc;
}
