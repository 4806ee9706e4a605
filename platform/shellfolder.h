// Shell folders, as SHGetFolderPath gives them.
//
// The one folder the product asks for is the all-users application-data folder
// (CSIDL_COMMON_APPDATA), which is `ProgramData/` below the platform root (platform/root.h),
// created on first use, as Windows keeps it under the system drive. Every other folder is
// refused with E_INVALIDARG: no part of the product asks for one.
#pragma once

#include "platform/com.h"  // S_OK, E_INVALIDARG, E_FAIL
#include "platform/wintypes.h"

namespace tarn::platform {

inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// SHGetFolderPath: the folder's path (without a trailing slash) into `path`, which holds
// MAX_PATH (260) characters. S_OK; E_INVALIDARG for a null path or another folder; E_FAIL when
// the path would not fit or the folder cannot be made.
HRESULT SHGetFolderPath(int folder, DWORD flags, char* path);

}  // namespace tarn::platform
