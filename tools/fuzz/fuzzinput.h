// What the fuzz targets share: reading fixed-size values off the front of an input, and the
// check that stops the target (a trap, which both libFuzzer and the corpus replay report).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarn::fuzz {

inline void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The next sizeof(T) bytes of the input as a T (zero-filled where the input ends first); the
// input moves past them.
template <typename T>
T Take(const std::uint8_t*& data, std::size_t& size) {
  T value{};
  const std::size_t n = size < sizeof(T) ? size : sizeof(T);
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace tarn::fuzz
