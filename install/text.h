// Texts of the install support: names compared ignoring case (and list elements found by them), texts handed to a caller's buffer
// whole or not at all, and text values read from the registry within a fixed limit.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "install/ilist.h"
#include "install/registry.h"
#include "install/status.h"
#include "platform/winerror.h"

namespace tarn::isupport {

// Copy, instance and product names compare ignoring the case of ASCII letters.
inline bool EqualNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return false;
    if (ca == '\0') return true;
  }
}

// The element of `list` whose Name() equals `name` ignoring case, the list's position kept:
// 0 and the element, RC_NULL_ARGUMENT (null name or out pointer) or RC_NOT_FOUND.
template <typename T>
TarniStatus FindNamed(ILIST<T>& list, const char* name, T** element) {
  if (name == nullptr || element == nullptr) return RC_NULL_ARGUMENT;
  T* found = list.FindIf([&](T* candidate) { return EqualNoCase(candidate->Name(), name); });
  if (found == nullptr) return RC_NOT_FOUND;
  *element = found;
  return 0;
}

// Copies `text` to the caller's buffer only when it fits whole, with its terminating zero:
// 0, RC_NULL_ARGUMENT for a null buffer, RC_BUFFER_TOO_SMALL (the buffer left as it was).
inline TarniStatus CopyOut(const char* text, char* buffer, std::size_t capacity) {
  if (buffer == nullptr) return RC_NULL_ARGUMENT;
  const std::size_t size = std::strlen(text) + 1;
  if (size > capacity) return RC_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text, size);
  return 0;
}

// Reads a text value of at most `limit` bytes with its terminating zero. The text ends at its
// first zero, or at the end of the data when the installer stored none. Returns the platform's
// status: 0, 2 for a missing value, 234 for a value longer than `limit`.
inline LONG ReadText(HKEY key, const char* valueName, std::size_t limit, std::string* out) {
  if (key == nullptr) return static_cast<LONG>(platform::ERROR_INVALID_HANDLE);
  DWORD size = 0;
  LONG status = platform::RegQueryValueEx(key, valueName, nullptr, nullptr, nullptr, &size);
  if (status != platform::ERROR_SUCCESS) return status;
  if (size > limit) return static_cast<LONG>(platform::ERROR_MORE_DATA);
  std::vector<char> data(size + 1, '\0');  // one byte more than the data, for the zero
  status = platform::RegQueryValueEx(key, valueName, nullptr, nullptr,
                                     reinterpret_cast<BYTE*>(data.data()), &size);
  if (status != platform::ERROR_SUCCESS) return status;  // also when the value grew meanwhile
  data[size] = '\0';
  const std::size_t length = std::strlen(data.data());
  if (length + 1 > limit) return static_cast<LONG>(platform::ERROR_MORE_DATA);
  out->assign(data.data(), length);
  return 0;
}

}  // namespace tarn::isupport
