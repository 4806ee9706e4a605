// The stand-in assembly-cache library "fusion.dll": the four entry points and the COM-style
// objects behind them (platform/fusion.h), over the cache on disk (store.h).
#include <atomic>
#include <climits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/com.h"
#include "platform/fusion.h"
#include "platform/standins/fusion/identity.h"
#include "platform/standins/fusion/store.h"
#include "platform/winerror.h"

using namespace tarn::platform;
using tarn::fusion::AssemblyIdentity;

namespace {

// Asked of a name object to reach the identity behind it: only this library's name objects
// answer, so an object from elsewhere is refused rather than misread.
constexpr IID kIidStandInName = {0x7A11C0DE, 0x5EED, 0x4F00, {0x9A, 0x4E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}};

// ANSI text of a wide one, refused (false) beyond `limit` characters or when it does not convert.
bool Narrow(LPCWSTR wide, std::size_t limit, std::string* text) {
  // The output is cleared first, so a refused text leaves it empty; a null pointer is refused,
  // while an empty string is not.
  text->clear();
  if (wide == nullptr) return false;
  std::size_t length = 0;
  // Counting stops one past `limit`, so an over-long text is refused without walking it to its
  // end.
  while (wide[length] != 0) {
    if (++length > limit) return false;
  }
  // An empty text succeeds with an empty result; callers that need a value refuse it themselves
  // (ReferenceKey, InstallAssembly, ParseDisplayName).
  if (length == 0) return true;
  // The explicit length leaves the terminator out of the conversion, so the result needs no
  // trimming.
  const int size = WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return false;
  text->resize(static_cast<std::size_t>(size));
  return WideCharToMultiByte(CP_ACP, 0, wide, static_cast<int>(length), text->data(), size, nullptr, nullptr) == size;
}

std::u16string Widen(const std::string& text) {
  // A text that does not convert yields an empty string rather than an error.
  if (text.empty()) return {};
  const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::u16string wide(size > 0 ? static_cast<std::size_t>(size) : 0, u'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// The wide text into a caller's buffer of `*length` characters (with the zero), never cut.
HRESULT CopyOut(const std::u16string& text, LPWSTR buffer, DWORD* length) {
  if (length == nullptr) return E_INVALIDARG;
  // The count includes the terminator: "abc" needs 4, and that goes back in `*length` whether or
  // not it fitted.
  const DWORD needed = static_cast<DWORD>(text.size() + 1);
  // A null buffer works as a size query: the caller learns the length and calls again.
  if (buffer == nullptr || *length < needed) {
    *length = needed;
    return E_NOT_SUFFICIENT_BUFFER;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = 0;
  *length = needed;
  return S_OK;
}

// Reference counting and QueryInterface for one interface.
template <typename Interface>
class Object : public Interface {
 public:
  explicit Object(const IID& iid) : iid_(iid) {}
  // The virtual destructor lets the `delete this` in Release run the derived class's destructor.
  virtual ~Object() = default;
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // Only IUnknown and the one interface given at construction are answered, and both hand out
    // the same pointer.
    if (iid == IID_IUnknown || iid == iid_) {
      // The reference is taken before the pointer goes out, so the caller owns one and must
      // Release it.
      AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The atomic decrement means only the thread that brings the count to zero deletes the object.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

 private:
  IID iid_;
  // Starts at 1: the creator holds the first reference and passes it to whoever receives the new
  // object.
  std::atomic<ULONG> references_{1};
};

class AssemblyName final : public Object<IAssemblyName> {
 public:
  explicit AssemblyName(AssemblyIdentity identity) : Object(IID_IAssemblyName), identity_(std::move(identity)) {}
  const AssemblyIdentity& identity() const { return identity_; }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    // Checked before the base class: this identifier yields the AssemblyName itself rather than an
    // interface pointer, so IdentityOf can cast it back.
    if (object != nullptr && iid == kIidStandInName) {
      AddRef();
      *object = this;
      return S_OK;
    }
    return Object::QueryInterface(iid, object);
  }
  // Properties, finalizing, comparing and cloning are not offered; names are made only by parsing
  // display names.
  HRESULT SetProperty(DWORD, const void*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetProperty(DWORD, void*, DWORD*) override { return E_NOTIMPL; }
  HRESULT Finalize() override { return E_NOTIMPL; }
  // Formatting and widening allocate; an exception becomes E_OUTOFMEMORY instead of leaving a COM
  // method.
  HRESULT GetDisplayName(LPWSTR displayName, DWORD* length, DWORD flags) override try {
    return CopyOut(Widen(tarn::fusion::FormatDisplayName(identity_, flags)), displayName, length);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  HRESULT Reserved(REFIID, IUnknown*, IUnknown*, LPCOLESTR, std::int64_t, void*, DWORD, void**) override {
    return E_NOTIMPL;
  }
  HRESULT GetName(DWORD* length, LPWSTR name) override try {
    return CopyOut(Widen(identity_.name), name, length);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  HRESULT GetVersion(DWORD* high, DWORD* low) override {
    if (high == nullptr || low == nullptr) return E_INVALIDARG;
    // A partial version, as a parsed pattern may have, cannot fill both words.
    if (identity_.version.size() != 4) return FUSION_E_INVALID_NAME;
    *high = static_cast<DWORD>(identity_.version[0]) << 16 | identity_.version[1];
    *low = static_cast<DWORD>(identity_.version[2]) << 16 | identity_.version[3];
    return S_OK;
  }
  HRESULT IsEqual(IAssemblyName*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IAssemblyName**) override { return E_NOTIMPL; }

 private:
  AssemblyIdentity identity_;
};

// The identity behind a name object of this library; false for any other object.
bool IdentityOf(IAssemblyName* name, AssemblyIdentity* identity) {
  void* object = nullptr;
  // Only this library's AssemblyName answers kIidStandInName; any other object, or null, is
  // refused.
  if (name == nullptr || name->QueryInterface(kIidStandInName, &object) != S_OK) return false;
  auto* ours = static_cast<AssemblyName*>(object);
  *identity = ours->identity();
  // The identity has been copied out, so the reference QueryInterface added can be dropped at
  // once.
  ours->Release();
  return true;
}

// The store's key of a reference; false for a reference that cannot be one.
bool ReferenceKey(const FUSION_INSTALL_REFERENCE* reference, std::string* key) {
  // A call without a reference is counted under kNoReference, so such installs and uninstalls
  // still pair up.
  if (reference == nullptr) {
    *key = tarn::fusion::kNoReference;
    return true;
  }
  std::string identifier, data;
  // A struct smaller than this one, or an identifier that is missing, empty or too long to
  // convert, cannot form a key.
  if (reference->cbSize < sizeof(FUSION_INSTALL_REFERENCE) || reference->szIdentifier == nullptr ||
      !Narrow(reference->szIdentifier, MAX_ASSEMBLY_DISPLAY_NAME, &identifier) || identifier.empty())
    return false;
  // The non-canonical data is optional; when absent it adds an empty part to the key.
  if (reference->szNonCannonicalData != nullptr &&
      !Narrow(reference->szNonCannonicalData, MAX_ASSEMBLY_DISPLAY_NAME, &data))
    return false;
  *key = tarn::fusion::EncodeReferenceKey(reference->guidScheme, identifier, data);
  return true;
}

class AssemblyCache final : public Object<IAssemblyCache> {
 public:
  AssemblyCache() : Object(IID_IAssemblyCache) {}

  HRESULT UninstallAssembly(DWORD, LPCWSTR name, const FUSION_INSTALL_REFERENCE* reference,
                            ULONG* disposition) override try {
    ULONG result = 0;
    // Zeroed before any check, so a failed call never leaves an old value; it is set only when the
    // store succeeds.
    if (disposition != nullptr) *disposition = 0;
    std::string text, key;
    AssemblyIdentity pattern;
    // The reference is checked before the name, so a bad reference gives E_INVALIDARG even when
    // the name is bad too.
    if (name == nullptr || !ReferenceKey(reference, &key)) return E_INVALIDARG;
    // A partial display name is accepted: every cached assembly it matches is uninstalled for this
    // reference.
    if (!Narrow(name, MAX_ASSEMBLY_DISPLAY_NAME, &text) || !tarn::fusion::ParseDisplayName(text, &pattern))
      return FUSION_E_INVALID_NAME;
    const HRESULT hr = tarn::fusion::Uninstall(pattern, key, &result);
    if (disposition != nullptr && SUCCEEDED(hr)) *disposition = result;
    return hr;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  HRESULT QueryAssemblyInfo(DWORD, LPCWSTR, void*) override { return E_NOTIMPL; }
  HRESULT CreateAssemblyCacheItem(DWORD, void*, IUnknown**, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT CreateAssemblyScavenger(IUnknown**) override { return E_NOTIMPL; }
  HRESULT InstallAssembly(DWORD flags, LPCWSTR manifestPath, const FUSION_INSTALL_REFERENCE* reference) override try {
    std::string path, key;
    if (manifestPath == nullptr || !ReferenceKey(reference, &key)) return E_INVALIDARG;
    // An empty path, one longer than PATH_MAX and one that does not convert all report
    // ERROR_FILENAME_EXCED_RANGE.
    if (!Narrow(manifestPath, PATH_MAX, &path) || path.empty()) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // The flags pass on to the store, which reads the refresh bits from them.
    return tarn::fusion::InstallFile(path, flags, key);
  } catch (...) {
    return E_OUTOFMEMORY;
  }
};

class AssemblyEnum final : public Object<IAssemblyEnum> {
 public:
  // The enumerator walks a list fixed when it was made; later installs and uninstalls do not show
  // in it.
  explicit AssemblyEnum(std::vector<tarn::fusion::InstalledAssembly> assemblies)
      : Object(IID_IAssemblyEnum), assemblies_(std::move(assemblies)) {}

  HRESULT GetNextAssembly(void*, IAssemblyName** name, DWORD) override try {
    if (name == nullptr) return E_INVALIDARG;
    *name = nullptr;
    // At the end S_FALSE comes with a null name, which the caller has nothing to release for.
    if (next_ >= assemblies_.size()) return S_FALSE;
    *name = new AssemblyName(assemblies_[next_++].identity);
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }
  HRESULT Reset() override {
    // Rewinds over the same list; nothing is read from the cache again.
    next_ = 0;
    return S_OK;
  }
  HRESULT Clone(IAssemblyEnum**) override { return E_NOTIMPL; }

 private:
  std::vector<tarn::fusion::InstalledAssembly> assemblies_;
  std::size_t next_ = 0;
};

class InstallReferenceItem final : public Object<IInstallReferenceItem> {
 public:
  // The reference struct points into this object's own strings, so it is filled only after they
  // are moved in.
  InstallReferenceItem(const GUID& scheme, std::u16string identifier, std::u16string data)
      : Object(IID_IInstallReferenceItem), identifier_(std::move(identifier)), data_(std::move(data)) {
    reference_.cbSize = sizeof reference_;
    reference_.dwFlags = 0;
    reference_.guidScheme = scheme;
    reference_.szIdentifier = identifier_.c_str();
    reference_.szNonCannonicalData = data_.c_str();
  }
  // The caller gets a pointer into the item, valid only while the item is still referenced.
  HRESULT GetReference(FUSION_INSTALL_REFERENCE** reference, DWORD, void*) override {
    if (reference == nullptr) return E_INVALIDARG;
    *reference = &reference_;
    return S_OK;
  }

 private:
  std::u16string identifier_;
  std::u16string data_;
  FUSION_INSTALL_REFERENCE reference_{};
};

// An item's contents, kept until asked for, so each item object is made only when it is handed
// out.
struct ReferenceText {
  GUID scheme{};
  std::u16string identifier;
  std::u16string data;
};

class InstallReferenceEnum final : public Object<IInstallReferenceEnum> {
 public:
  explicit InstallReferenceEnum(std::vector<ReferenceText> references)
      : Object(IID_IInstallReferenceEnum), references_(std::move(references)) {}
  HRESULT GetNextInstallReferenceItem(IInstallReferenceItem** item, DWORD, void*) override try {
    if (item == nullptr) return E_INVALIDARG;
    *item = nullptr;
    if (next_ >= references_.size()) return S_FALSE;
    const ReferenceText& r = references_[next_++];
    *item = new InstallReferenceItem(r.scheme, r.identifier, r.data);
    return S_OK;
  } catch (...) {
    return E_OUTOFMEMORY;
  }

 private:
  std::vector<ReferenceText> references_;
  std::size_t next_ = 0;
};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT CreateAssemblyCache(IAssemblyCache** cache, DWORD) {
  if (cache == nullptr) return E_INVALIDARG;
  *cache = new (std::nothrow) AssemblyCache;
  return *cache == nullptr ? E_OUTOFMEMORY : S_OK;
}

__attribute__((visibility("default"))) HRESULT CreateAssemblyNameObject(IAssemblyName** object, LPCWSTR name,
                                                                        DWORD flags, void*) try {
  if (object == nullptr) return E_INVALIDARG;
  *object = nullptr;
  if ((flags & CANOF_PARSE_DISPLAY_NAME) == 0) return E_INVALIDARG;  // names are only made from text here
  std::string text;
  AssemblyIdentity identity;
  // A null name fails in Narrow, so it reports FUSION_E_INVALID_NAME rather than E_INVALIDARG.
  if (!Narrow(name, MAX_ASSEMBLY_DISPLAY_NAME, &text) || !tarn::fusion::ParseDisplayName(text, &identity))
    return FUSION_E_INVALID_NAME;
  *object = new AssemblyName(std::move(identity));
  return S_OK;
} catch (...) {
  return E_OUTOFMEMORY;
}

__attribute__((visibility("default"))) HRESULT CreateAssemblyEnum(IAssemblyEnum** assemblies, IUnknown*,
                                                                  IAssemblyName* name, DWORD flags, void*) try {
  if (assemblies == nullptr) return E_INVALIDARG;
  *assemblies = nullptr;
  // Only the global cache can be listed.
  if ((flags & ASM_CACHE_GAC) == 0) return E_INVALIDARG;
  AssemblyIdentity pattern;
  // Without a name every assembly is listed; a name object from another library is refused.
  if (name != nullptr && !IdentityOf(name, &pattern)) return E_INVALIDARG;
  std::vector<tarn::fusion::InstalledAssembly> found;
  // The store takes a shared lock while it builds the list.
  const HRESULT hr = tarn::fusion::List(name != nullptr ? &pattern : nullptr, &found);
  if (hr != S_OK) return hr;
  // No match gives S_FALSE and leaves `*assemblies` null.
  if (found.empty()) return S_FALSE;
  *assemblies = new AssemblyEnum(std::move(found));
  return S_OK;
} catch (...) {
  return E_OUTOFMEMORY;
}

__attribute__((visibility("default"))) HRESULT CreateInstallReferenceEnum(IInstallReferenceEnum** references,
                                                                          IAssemblyName* name, DWORD, void*) try {
  if (references == nullptr) return E_INVALIDARG;
  *references = nullptr;
  AssemblyIdentity pattern;
  // A name is required here, since IdentityOf refuses null.
  if (!IdentityOf(name, &pattern)) return E_INVALIDARG;
  std::vector<tarn::fusion::InstalledAssembly> found;
  HRESULT hr = tarn::fusion::List(&pattern, &found);
  if (hr != S_OK) return hr;
  // The name must pick out exactly one installed assembly: none reports a missing file, several an
  // invalid argument.
  if (found.empty()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  if (found.size() > 1) return E_INVALIDARG;
  std::vector<tarn::fusion::ReferenceCount> counts;
  hr = tarn::fusion::ListReferences(found[0], &counts);
  if (hr != S_OK) return hr;
  std::vector<ReferenceText> items;
  for (const auto& count : counts) {
    ReferenceText text;
    std::string identifier, data;
    // Entries under kNoReference keep a zero scheme and empty strings.
    if (count.key != tarn::fusion::kNoReference) {
      // A key that does not decode is left out rather than failing the whole list.
      if (!tarn::fusion::DecodeReferenceKey(count.key, &text.scheme, &identifier, &data)) continue;
      text.identifier = Widen(identifier);
      text.data = Widen(data);
    }
    // One item per count: a key installed three times yields three identical items.
    for (std::uint32_t i = 0; i < count.count; ++i) items.push_back(text);
  }
  *references = new InstallReferenceEnum(std::move(items));
  return S_OK;
} catch (...) {
  return E_OUTOFMEMORY;
}

}  // extern "C"
