// One call into each library: services (ossBaseName), registry (version codes), level.
#include <cstdint>
#include <cstdio>

#include "genreg/versioncode.h"
#include "level/levelinfo.h"
#include "osse/sys/paths.h"

int main() {
  char base[64] = {};
  std::uint64_t code = 0;
  char text[OSS_VERSION_STRING_SIZE] = {};
  sqleLevelInfo_t level{};
  // Each call's return code goes into rcs in order, and the third call turns the code filled by
  // the second back into text, so the printed version comes from that round trip.
  std::uint32_t rcs[] = {ossBaseName("/opt/tarn/bin/tarnreg", base, sizeof base),
                         ossVersionStringToCode("9.7.2", &code),
                         ossVersionCodeToString(code, text, sizeof text),
                         sqleGetLevelInfo(1, &level)};
  std::printf("%u %u %u %u base=%s version=%s\n", rcs[0], rcs[1], rcs[2], rcs[3], base, text);
  // The bitwise OR binds tighter than ?:, so the exit status is 1 if any return code is nonzero
  // and 0 only when all four are zero.
  return rcs[0] | rcs[1] | rcs[2] | rcs[3] ? 1 : 0;
}
