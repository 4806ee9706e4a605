// A program that lists one copy's instances the way the update utility does, for the tests that
// need a process of their own: one whose registry library is found, missing or incomplete,
// depending on what the test lays out beside a copy of this program (the module loader looks
// beside the program first).
//
//   instancelist_probe COPY
//
// prints, one per line:
//   loaded-before=0|1   whether libtarngenreg.so(.N) was in the process before the first filling
//   fill=HEX NAME,...   the first filling's status and the instances listed
//   again=HEX           the status of a second filling of the same list
//   has=0|1             the copy's HasInstance of the first name listed (of "TARN1" without one)
//   loaded-after=0|1    whether libtarngenreg.so(.N) is in the process at the end
// and exits 0: a registry library that cannot be bound must not end the process.
#include <link.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "install/copies.h"
#include "install/instancelist.h"

namespace {

int IsGenRegLoaded() {
  int found = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        const char* name = info->dlpi_name != nullptr ? std::strrchr(info->dlpi_name, '/') : nullptr;
        // The library under its plain name or its versioned one (libtarngenreg.so.9).
        constexpr char kName[] = "/libtarngenreg.so";
        if (name != nullptr && std::strncmp(name, kName, sizeof kName - 1) == 0 &&
            (name[sizeof kName - 1] == '\0' || name[sizeof kName - 1] == '.'))
          *static_cast<int*>(data) = 1;
        return 0;
      },
      &found);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarn::isupport;
  if (argc != 2) {
    std::fprintf(stderr, "usage: instancelist_probe COPY\n");
    return 2;
  }
  std::printf("loaded-before=%d\n", IsGenRegLoaded());
  InstallCopy copy(argv[1], false, false);
  ITARNINSTANCELIST list(&copy);
  std::string names;
  for (ITARNINSTANCE* instance = list.GetFirst(); instance != nullptr; instance = list.GetNext())
    names += std::string(names.empty() ? "" : ",") + instance->Name();
  const std::string first = list.GetFirst() != nullptr ? list.GetFirst()->Name() : "TARN1";
  std::printf("fill=%X %s\n", list.GetFillStatus(), names.c_str());
  std::printf("again=%X\n", list.FillInstances());
  std::printf("has=%d\n", copy.HasInstance(first.c_str()) ? 1 : 0);
  std::printf("loaded-after=%d\n", IsGenRegLoaded());
  return 0;
}
