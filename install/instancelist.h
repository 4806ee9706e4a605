// The database instances of an installed copy.
//
// A copy serves one or more database instances. ITARNINSTANCELIST lists those of one copy, filled
// once, when it is built, through the instance list of the registry library "tarngenreg.dll"
// (libtarngenreg.so): the records whose copy name is the copy's (ignoring case), or, for the
// pre-copy installation "TARNV8", the records without a copy name. Each ITARNINSTANCE keeps the
// instance's name, its profile directory, the name of its cluster (the instance key's
// "TARNCLUSTER") and the first 16384 bytes of its system configuration file "tarnsystm".
//
// The program does not link the registry library: it loads it by name at the first filling and
// binds ossOpenInstanceList, ossGetNextInstance and ossCloseInstanceList by their exported (C++)
// names, kept in GenRegBinding below; the library then stays loaded for the life of the process.
// When the library cannot be loaded or lacks one of the three, the filling fails with the
// loader's Windows error (ERROR_MOD_NOT_FOUND 126: no library; ERROR_BAD_EXE_FORMAT 193: a file
// of that name that is no library; ERROR_PROC_NOT_FOUND 127: a function missing), the list stays
// empty and failed, and the process goes on. A later filling (another copy's list) tries the
// binding again.
//
// Fixed fields are never overrun and never cut: an instance name longer than 8 characters or a
// profile directory longer than 255 would, cut, name another instance or directory, so such a
// record is refused when its element is built and is left out of the list (named in the
// debugger output, as an unreadable copy is). A cluster name longer than 255 characters is not
// read. Getters copy whole texts or refuse with RC_BUFFER_TOO_SMALL.
//
// Lists and their elements are used by one thread at a time; the binding itself may be reached
// from several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "install/ilist.h"
#include "install/status.h"

namespace tarn::isupport {

class InstallCopy;

inline constexpr std::size_t kInstanceNameCapacity = 9;     // 8 characters and the zero
inline constexpr std::size_t kProfilePathCapacity = 256;    // 255 characters and the zero
inline constexpr std::size_t kClusterNameCapacity = 256;    // 255 characters and the zero
inline constexpr std::size_t kConfigImageSize = 16384;      // the start of "tarnsystm" kept
inline constexpr std::size_t kConfigWordOffset = 40;        // GetConfigWord's 16-bit value
inline constexpr char kConfigFileName[] = "tarnsystm";

// The registry library and the names under which it exports the three functions of its instance
// list: the mangled C++ names of
//   std::uint32_t ossOpenInstanceList(char* listType, void** handle, bool ignored, bool use64BitView)
//   std::uint32_t ossGetNextInstance(void* handle, OSSInstanceInfo_t* out, bool use64BitView)
//   std::uint32_t ossCloseInstanceList(void* handle)
// (genreg/instsvcinfo.h). The unit binding them checks at compile time that these are the
// header's signatures; the tests check that the built library exports these names.
struct GenRegBinding {
  static constexpr char kModule[] = "tarngenreg.dll";
  static constexpr char kOpenInstanceList[] = "_Z19ossOpenInstanceListPcPPvbb";
  static constexpr char kGetNextInstance[] = "_Z18ossGetNextInstancePvP17OSSInstanceInfo_tb";
  static constexpr char kCloseInstanceList[] = "_Z20ossCloseInstanceListPv";
};

class ITARNINSTANCE {
 public:
  // Builds the element of instance `instanceName` of `copy` (may be null: then no cluster name
  // is read) whose profile directory is `profilePath`, and reads `profilePath`/tarnsystm. When
  // `status` is given it receives 0, or RC_NULL_ARGUMENT for a null name or path, or
  // RC_BUFFER_TOO_SMALL for a name over 8 or a path over 255 characters; such an element holds
  // empty texts and read nothing, and is not to be listed (IsValid false).
  ITARNINSTANCE(const char* instanceName, InstallCopy* copy, const char* profilePath,
                TarniStatus* status = nullptr);
  virtual ~ITARNINSTANCE();

  ITARNINSTANCE(const ITARNINSTANCE&) = delete;
  ITARNINSTANCE& operator=(const ITARNINSTANCE&) = delete;

  bool IsValid() const { return valid_; }
  // The members, for callers within the install support.
  const char* Name() const { return instanceName_; }
  InstallCopy* GetCopy() const { return copy_; }
  bool IsCluster() const { return isCluster_; }

  // 0, RC_NULL_ARGUMENT for a null buffer, RC_BUFFER_TOO_SMALL.
  TarniStatus GetName(char* buffer, std::size_t capacity) const;
  TarniStatus GetProfilePath(char* buffer, std::size_t capacity) const;
  // The profile path without its last as many characters as the instance name has: the
  // directory that holds the instance's profile directory, with its closing '/' (a "TARN"
  // profile directory ends in '/' and the instance name). A path shorter than the name gives
  // the empty text.
  TarniStatus GetProfileRoot(char* buffer, std::size_t capacity) const;
  // The cluster name, empty for an instance that is no cluster instance.
  TarniStatus GetClusterName(char* buffer, std::size_t capacity) const;
  // The owning copy's name; RC_REGISTRY_FAILURE for an element without a copy.
  TarniStatus GetCopyName(char* buffer, std::size_t capacity) const;

  // Reads the first 16384 bytes of `directory`/tarnsystm (null: the profile directory) over the
  // image; a shorter file leaves the bytes past its end as they were. RC_NULL_ARGUMENT, the image
  // unchanged, when the file cannot be opened.
  TarniStatus ReloadConfig(const char* directory);
  // Copies the 16384-byte image to `destination`; RC_NULL_ARGUMENT for a null destination.
  TarniStatus CopyConfig(void* destination) const;
  // The 16-bit value at byte 40 of the image, stored least significant byte first as in the
  // file.
  std::uint16_t GetConfigWord() const;

 private:
  void ReadClusterName();

  InstallCopy* copy_ = nullptr;
  char profilePath_[kProfilePathCapacity] = {};
  char instanceName_[kInstanceNameCapacity] = {};
  char clusterName_[kClusterNameCapacity] = {};
  bool isCluster_ = false;
  bool valid_ = false;
  unsigned char configImage_[kConfigImageSize] = {};
};

class ITARNINSTANCELIST : public ILIST<ITARNINSTANCE> {
 public:
  // Fills the list for `copy` (FillInstances); a filling that fails leaves the list failed.
  explicit ITARNINSTANCELIST(InstallCopy* copy);
  ~ITARNINSTANCELIST() override = default;

  // Empties the list and fills it anew through the registry library. Returns 0 when the library's
  // list ended normally; RC_NULL_ARGUMENT for a list without a copy; the loader's error (126,
  // 127 or 193, above) when the library cannot be bound; otherwise the library's status that
  // opened or ended the list unsuccessfully, the instances read before a failed record kept.
  // Records refused by ITARNINSTANCE are left out and do not fail the filling.
  TarniStatus FillInstances();

  // True when the filling at construction failed, with the status it failed with.
  bool IsFailed() const { return failed_; }
  TarniStatus GetFillStatus() const { return fillStatus_; }
  InstallCopy* GetCopy() const { return copy_; }

  // Instance names compare ignoring case; searches keep the list's position.
  bool HasInstance(const char* name);
  // 0 and the element, RC_NULL_ARGUMENT (null name or out pointer) or RC_NOT_FOUND.
  TarniStatus FindInstance(const char* name, ITARNINSTANCE** instance);

 private:
  InstallCopy* copy_ = nullptr;
  bool failed_ = false;
  TarniStatus fillStatus_ = 0;
};

}  // namespace tarn::isupport
