// A registry library that lacks one of the three functions of the instance list: built once
// without each (TARN_WITHOUT_OPEN, TARN_WITHOUT_NEXT, TARN_WITHOUT_CLOSE) and laid out by the
// tests as libtarngenreg.so beside a program. The two it has work as an empty list would, so that
// a binder that went ahead without the third would be seen listing (or crashing) instead of
// failing.
#include "genreg/instsvcinfo.h"
#include "osse/diag/ecf.h"

#ifndef TARN_WITHOUT_OPEN
namespace {
int g_walk;  // the one list this library hands out
}  // namespace
#endif

#ifndef TARN_WITHOUT_OPEN
std::uint32_t ossOpenInstanceList(char*, void** handle, bool, bool) {
  *handle = &g_walk;
  return 0;
}
#endif

#ifndef TARN_WITHOUT_NEXT
std::uint32_t ossGetNextInstance(void*, OSSInstanceInfo_t*, bool) { return ECF_GENREG_EOF; }
#endif

#ifndef TARN_WITHOUT_CLOSE
std::uint32_t ossCloseInstanceList(void*) { return 0; }
#endif
