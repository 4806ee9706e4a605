// Texts of modules and of the system (see strings.h).
#include "platform/strings.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/winerror.h"

namespace tarn::platform {

namespace {

// The module's own string table, or null. dlsym on a module's handle also searches the objects
// it depends on (and, for the program, every global object), so the table found is checked to lie
// in the module itself.
const StringTable* OwnStringTable(HMODULE module) {
  // A null module stands for the running program, whose handle dlopen(nullptr) supplies.
  void* handle = module != nullptr ? static_cast<void*>(module) : ::dlopen(nullptr, RTLD_LAZY);
  if (handle == nullptr) return nullptr;
  void* symbol = ::dlsym(handle, kStringTableSymbol);
  if (symbol == nullptr) return nullptr;
  // The handle's own link map is compared below with the link map of the object that holds the
  // symbol, so a table reached only through a dependency is rejected.
  link_map* own = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &own) != 0 || own == nullptr) return nullptr;
  Dl_info info{};
  link_map* holder = nullptr;
  if (::dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 || holder != own)
    return nullptr;
  return static_cast<const StringTable*>(symbol);
}

}  // namespace

int LoadStringA(HMODULE module, UINT id, char* buffer, int bufferMax) {
  if (buffer == nullptr || bufferMax < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const StringTable* table = OwnStringTable(module);
  // A table with zero entries passes here; the search then ends at `end`, giving
  // ERROR_RESOURCE_NAME_NOT_FOUND.
  if (table == nullptr || (table->count != 0 && table->entries == nullptr)) {
    buffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  const StringResource* begin = table->entries;
  const StringResource* end = begin + table->count;
  // Binary search, so entries must be sorted by id with no duplicates. With ids 1000, 1001, 1002,
  // 1003, 6002 and 6031, id 5000 lands on 6002, whose id differs, so the call fails.
  const StringResource* entry =
      std::lower_bound(begin, end, id, [](const StringResource& e, UINT wanted) { return e.id < wanted; });
  // An empty text counts as a missing string.
  if (entry == end || entry->id != id || entry->text == nullptr || entry->text[0] == '\0') {
    buffer[0] = '\0';
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  // Longer texts are cut to fit. With bufferMax 10 and a 22-character text, 9 characters are
  // copied, the zero goes at [9], and 9 is returned.
  const std::size_t length = std::min(std::strlen(entry->text), static_cast<std::size_t>(bufferMax) - 1);
  std::memcpy(buffer, entry->text, length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

DWORD FormatMessageA(DWORD flags, const void* source, DWORD messageId, DWORD languageId, char* buffer,
                     DWORD size, void* arguments) {
  // The width lives in the low byte; only 0 or 0xFF pass the check below.
  const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
  const DWORD known = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK;
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (flags & ~known) != 0 ||
      (width != 0 && width != FORMAT_MESSAGE_MAX_WIDTH_MASK) || source != nullptr || arguments != nullptr ||
      buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The primary language is the low 10 bits. MAKELANGID(LANG_ENGLISH, SUBLANG_DEFAULT) is 0x409,
  // which gives primary 9.
  const DWORD primary = languageId & 0x3FFu;
  if (languageId > 0xFFFFu || (primary != LANG_NEUTRAL && primary != LANG_ENGLISH)) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  // When the text is null, the last error has already been set.
  const char* text = SystemErrorMessage(messageId);  // sets 317 when unknown
  if (text == nullptr) return 0;
  if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && std::strchr(text, '%') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string message(text);
  if (width == 0) message += "\r\n";
  // `size` must also hold the zero: a 20-character text plus "\r\n" needs at least 23.
  if (message.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, message.c_str(), message.size() + 1);
  return static_cast<DWORD>(message.size());
}

}  // namespace tarn::platform
