// Shell folders. See shellfolder.h.
#include "platform/shellfolder.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/root.h"

namespace tarn::platform {

HRESULT SHGetFolderPath(int folder, DWORD, char* path) {
  if (path == nullptr || folder != CSIDL_COMMON_APPDATA) return E_INVALIDARG;
  // PlatformPath is asked for a child entry so that its result ends in "/x"; cutting those two
  // characters leaves the folder's own path with no trailing slash.
  const std::string inside = PlatformPath("ProgramData/x");
  const std::string folderPath = inside.substr(0, inside.size() - 2);
  struct stat status {};
  if (::stat(folderPath.c_str(), &status) != 0 && ::mkdir(folderPath.c_str(), 0755) != 0) return E_FAIL;
  // The limit counts the terminator: a path of 259 characters plus its zero fills a MAX_PATH
  // buffer exactly.
  if (folderPath.size() >= 260) return E_FAIL;
  std::memcpy(path, folderPath.c_str(), folderPath.size() + 1);
  return S_OK;
}

}  // namespace tarn::platform
