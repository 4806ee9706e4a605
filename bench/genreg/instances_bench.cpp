// The instance list against its floor: a machine of 20 installed copies with 10 instances each
// (200 records, every instance with a Windows service of its own) walked with
// ossOpenInstanceList / ossGetNextInstance, against reading the same registry values with the
// platform registry calls alone: per copy its install path, its four version values and its
// PROFILES key; per instance its key's remote, cluster and profile values and its service's
// start type. That is what any walk has to read; the ratio shows what the list adds to it.
// Goal: within 1.5 times the floor. Two more ratios split the difference: the floor with the
// start type asked of the service manager (which reads the service's whole configuration, as
// the list does) against the list, and against the plain floor.
//
// The machine lives in a temporary platform root, removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/support/ratio_reporter.h"
#include "genreg/instsvcinfo.h"
#include "osse/diag/ecf.h"
#include "platform/registry.h"
#include "platform/services.h"

namespace pf = tarn::platform;

namespace {

constexpr int kCopies = 20, kInstancesPerCopy = 10;
constexpr const char* kCopiesKey = "SOFTWARE\\Velk\\TARN\\INSTALLEDCOPIES";
constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

void SetText(pf::HKEY key, const char* name, const std::string& value) {
  if (pf::RegSetValueEx(key, name, 0, pf::REG_SZ, reinterpret_cast<const pf::BYTE*>(value.c_str()),
                        static_cast<pf::DWORD>(value.size() + 1)) != 0)
    std::abort();
}

pf::HKEY Create(const std::string& path) {
  pf::HKEY key = nullptr;
  if (pf::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, pf::KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
    std::abort();
  return key;
}

// The machine: copies COPY00..COPY19 with instances I<copy><n>, each with a service whose start
// type cycles through automatic, on demand and disabled.
void MakeMachine() {
  for (int c = 0; c < kCopies; ++c) {
    char copy[16];
    std::snprintf(copy, sizeof copy, "COPY%02d", c);
    const std::string copyKey = std::string(kCopiesKey) + "\\" + copy;
    pf::HKEY key = Create(copyKey);
    SetText(key, "TARN Path Name", std::string("/opt/velk/") + copy);
    pf::RegCloseKey(key);
    key = Create(copyKey + "\\CurrentVersion");
    SetText(key, "Version", "9");
    SetText(key, "Release", "7");
    SetText(key, "Modification", std::to_string(c));
    SetText(key, "Service Level", "441");
    pf::RegCloseKey(key);
    for (int i = 0; i < kInstancesPerCopy; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "I%02d%02d", c, i);
      key = Create(copyKey + "\\PROFILES\\" + name);
      SetText(key, "TARNINSTPROF", std::string("/var/velk/") + copy);
      pf::RegCloseKey(key);
      key = Create(std::string(kServicesKey) + "\\" + name);
      const pf::DWORD start = 2 + static_cast<pf::DWORD>(i % 3);
      pf::RegSetValueEx(key, "Start", 0, pf::REG_DWORD, reinterpret_cast<const pf::BYTE*>(&start), sizeof start);
      SetText(key, "ImagePath", std::string("/opt/velk/") + copy + "/bin/tarnsvc " + name);
      SetText(key, "ObjectName", "LocalSystem");
      pf::RegCloseKey(key);
    }
  }
}

void BM_InstanceList(benchmark::State& state) {
  char type[] = "TARN";
  OSSInstanceInfo_t record;
  for (auto _ : state) {
    void* handle = nullptr;
    if (ossOpenInstanceList(type, &handle, false) != 0) return state.SkipWithError("open");
    int n = 0;
    std::uint32_t rc;
    for (;;) {
      std::memset(&record, 0, sizeof record);
      if ((rc = ossGetNextInstance(handle, &record, false)) != 0) break;
      benchmark::DoNotOptimize(record.flags);
      ++n;
    }
    ossCloseInstanceList(handle);
    if (rc != ECF_GENREG_EOF || n != kCopies * kInstancesPerCopy) return state.SkipWithError("walk");
  }
  state.SetItemsProcessed(state.iterations() * kCopies * kInstancesPerCopy);
}

pf::LONG Text(pf::HKEY key, const char* name, char* out, pf::DWORD size) {
  pf::DWORD type = 0;
  return pf::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<pf::BYTE*>(out), &size);
}

// The start type as the floor reads it: the Start value alone, or (argument 1) the service's
// whole configuration through the service manager, as the list has to ask for it.
pf::DWORD StartType(pf::HKEY services, pf::SC_HANDLE manager, const char* name) {
  pf::DWORD start = 0;
  if (manager == nullptr) {
    pf::HKEY service = nullptr;
    pf::RegOpenKeyEx(services, name, 0, pf::KEY_READ, &service);
    pf::DWORD bytes = sizeof start, type = 0;
    pf::RegQueryValueEx(service, "Start", nullptr, &type, reinterpret_cast<pf::BYTE*>(&start), &bytes);
    pf::RegCloseKey(service);
    return start;
  }
  pf::SC_HANDLE service = pf::OpenServiceA(manager, name, pf::SERVICE_QUERY_CONFIG);
  alignas(pf::QUERY_SERVICE_CONFIGA) unsigned char buffer[8192];
  pf::DWORD needed = 0;
  auto* config = reinterpret_cast<pf::QUERY_SERVICE_CONFIGA*>(buffer);
  if (pf::QueryServiceConfigA(service, config, sizeof buffer, &needed)) start = config->dwStartType;
  pf::CloseServiceHandle(service);
  return start;
}

// The same values, read once each with the platform's registry calls.
void BM_RegistryFloor(benchmark::State& state) {
  constexpr pf::REGSAM kRead = pf::KEY_READ;
  const bool throughManager = state.range(0) != 0;
  for (auto _ : state) {
    pf::SC_HANDLE manager = throughManager ? pf::OpenSCManagerA(nullptr, nullptr, pf::SC_MANAGER_CONNECT) : nullptr;
    int n = 0;
    pf::HKEY copies = nullptr, services = nullptr;
    if (pf::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCopiesKey, 0, kRead, &copies) != 0) return state.SkipWithError("copies");
    if (pf::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServicesKey, 0, kRead, &services) != 0) return state.SkipWithError("svc");
    char copy[129];
    for (pf::DWORD c = 0;; ++c) {
      pf::DWORD size = sizeof copy;
      if (pf::RegEnumKeyEx(copies, c, copy, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
      pf::HKEY copyKey = nullptr, version = nullptr, profiles = nullptr;
      pf::RegOpenKeyEx(copies, copy, 0, kRead, &copyKey);
      char path[260], part[16];
      Text(copyKey, "TARN Path Name", path, sizeof path);
      pf::RegOpenKeyEx(copyKey, "CurrentVersion", 0, kRead, &version);
      for (const char* value : {"Version", "Release", "Modification", "Service Level"}) Text(version, value, part, sizeof part);
      pf::RegCloseKey(version);
      pf::RegOpenKeyEx(copyKey, "PROFILES", 0, kRead, &profiles);
      char name[64];
      for (pf::DWORD i = 0;; ++i) {
        size = sizeof name;
        if (pf::RegEnumKeyEx(profiles, i, name, &size, nullptr, nullptr, nullptr, nullptr) != 0) break;
        pf::HKEY instance = nullptr;
        pf::RegOpenKeyEx(profiles, name, 0, kRead, &instance);
        char remote[16], profile[1024];
        Text(instance, "TARNREMOTEPREG", remote, sizeof remote);
        Text(instance, "TARNCLUSTER", remote, sizeof remote);
        Text(instance, "TARNINSTPROF", profile, sizeof profile);
        pf::RegCloseKey(instance);
        benchmark::DoNotOptimize(StartType(services, manager, name));
        ++n;
      }
      pf::RegCloseKey(profiles);
      pf::RegCloseKey(copyKey);
    }
    // The pre-copy root, which the list visits last.
    pf::HKEY root = nullptr, rootProfiles = nullptr;
    if (pf::RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velk\\TARN", 0, kRead, &root) == 0) {
      if (pf::RegOpenKeyEx(root, "PROFILES", 0, kRead, &rootProfiles) == 0) pf::RegCloseKey(rootProfiles);
      pf::RegCloseKey(root);
    }
    if (manager != nullptr) pf::CloseServiceHandle(manager);
    pf::RegCloseKey(services);
    pf::RegCloseKey(copies);
    if (n != kCopies * kInstancesPerCopy) return state.SkipWithError("floor");
  }
  state.SetItemsProcessed(state.iterations() * kCopies * kInstancesPerCopy);
}

BENCHMARK(BM_InstanceList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RegistryFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  char root[] = "/var/tmp/instances-bench-XXXXXX";
  if (::mkdtemp(root) == nullptr) return 1;
  ::setenv("TARN_PLATFORM_ROOT", root, 1);
  MakeMachine();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarn::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio("BM_InstanceList/real_time", "BM_RegistryFloor/0/real_time", 1.5);
  // What the list adds to the same reads with the start type asked of the service manager.
  reporter.printRatio("BM_InstanceList/real_time", "BM_RegistryFloor/1/real_time");
  reporter.printRatio("BM_RegistryFloor/1/real_time", "BM_RegistryFloor/0/real_time");
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
