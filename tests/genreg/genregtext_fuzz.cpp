// Fuzz target: arbitrary bytes read as lines (GenRegReadLine, with and without continuations, with
// buffers of every size from 1 byte) and every logical line handed to the two ParseLine functions
// and their FormatLine. Every outcome must be a code: no crash, no read or write outside the
// buffers (run under the sanitizers, which see each buffer at its exact size).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "genreg/genregrecords.h"
#include "osse/diag/ecf.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Every logical line, through buffers of exactly `size` bytes on the heap.
void readAll(const std::uint8_t* data, std::size_t length, u32 size, bool join) {
  std::unique_ptr<char[]> raw(new char[size]), logical(new char[size]);
  std::unique_ptr<char[]> copy(new char[length + 1]);
  std::memcpy(copy.get(), data, length);
  std::FILE* f = ::fmemopen(copy.get(), length, "r");
  if (f == nullptr) return;
  u32 rc = 0;
  std::size_t lines = 0;
  while (GenRegReadLine(raw.get(), logical.get(), size, f, &rc, join) != nullptr) {
    check(std::strlen(raw.get()) < size && std::strlen(logical.get()) < size);
    check(rc == 0 || rc == ECF_GENREG_END_OF_LINE);
    check(++lines <= length + 1);
    auto varval = std::make_unique<GenRegVarValRecord>();
    if (GenRegVarVal::ParseLineFn(varval.get(), logical.get()) == 0 && varval->flags != 0) {
      char line[GENREG_LINE_SIZE];
      std::snprintf(line, sizeof line, "%s", raw.get());
      if (GenRegVarVal::FormatLineFn(varval.get(), line) == 0) check(std::strlen(line) < GENREG_LINE_SIZE);
    }
    auto services = std::make_unique<GenRegServicesRecord>();
    if (GenRegServices::ParseLineFn(services.get(), logical.get()) == 0) {
      u32 aliases = 0;
      while (aliases <= GENREG_SERVICES_MAX_ALIASES && services->aliasList[aliases] != nullptr) ++aliases;
      check(aliases <= GENREG_SERVICES_MAX_ALIASES);
      char line[GENREG_LINE_SIZE];
      if (GenRegServices::FormatLineFn(services.get(), line) == 0) check(std::strlen(line) < GENREG_LINE_SIZE);
    }
  }
  check(rc == ECF_GENREG_END_OF_LINE);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a small buffer size, so that cuts at the buffer's end are reached too.
  const u32 small = 1u + data[0] % 64u;
  readAll(data + 1, size - 1, small, true);
  readAll(data + 1, size - 1, small, false);
  readAll(data + 1, size - 1, GENREG_LINE_SIZE, true);
  return 0;
}
