// A broken assembly-cache library for the binding tests: built once per entry point, each build
// leaving out the one its TARN_OMIT_* definition names. The others exist and fail.
#include "platform/fusion.h"

using namespace tarn::platform;

#define TARN_EXPORT extern "C" __attribute__((visibility("default")))

#ifndef TARN_OMIT_CreateAssemblyCache
TARN_EXPORT HRESULT CreateAssemblyCache(IAssemblyCache**, DWORD) { return E_NOTIMPL; }
#endif
#ifndef TARN_OMIT_CreateAssemblyNameObject
TARN_EXPORT HRESULT CreateAssemblyNameObject(IAssemblyName**, LPCWSTR, DWORD, void*) { return E_NOTIMPL; }
#endif
#ifndef TARN_OMIT_CreateAssemblyEnum
TARN_EXPORT HRESULT CreateAssemblyEnum(IAssemblyEnum**, IUnknown*, IAssemblyName*, DWORD, void*) { return E_NOTIMPL; }
#endif
#ifndef TARN_OMIT_CreateInstallReferenceEnum
TARN_EXPORT HRESULT CreateInstallReferenceEnum(IInstallReferenceEnum**, IAssemblyName*, DWORD, void*) { return E_NOTIMPL; }
#endif
