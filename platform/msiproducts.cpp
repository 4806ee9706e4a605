// Installed products, read from the Uninstall keys of the registry (platform/msi.h).
#include <cctype>
#include <cstring>
#include <string>

#include "platform/msiobject.h"
#include "platform/registry.h"
#include "platform/winerror.h"

namespace tarn::platform {

namespace {

constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A braced GUID: "{" 8-4-4-4-12 hexadecimal digits "}". Only such a text is ever made into a key
// path, so no product code reaches a key other than its own.
bool IsProductCode(const char* code) {
  if (code == nullptr || std::strlen(code) != 38 || code[0] != '{' || code[37] != '}') return false;
  for (int i = 1; i < 37; ++i) {
    const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
    if (hyphen ? code[i] != '-' : std::isxdigit(static_cast<unsigned char>(code[i])) == 0)
      return false;
  }
  return true;
}

// The product's key, open for queries; null when the product is not installed.
HKEY OpenProductKey(const char* code) {
  HKEY key = nullptr;
  const std::string path = std::string(kUninstallKey) + "\\" + code;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) return nullptr;
  return key;
}

struct ProductProperty {
  const char* property;  // as MsiGetProductInfoA names it
  const char* value;     // as the Uninstall key holds it
};

constexpr ProductProperty kProperties[] = {
    {"InstallLocation", "InstallLocation"},
    {"LocalPackage", "LocalPackage"},
    {"VersionString", "DisplayVersion"},
    {"ProductName", "DisplayName"},
    {"Publisher", "Publisher"},
    {"InstallDate", "InstallDate"},
};

// A value as text: a string without its terminating zeros, a DWORD in decimal; empty when the
// value is missing or of another type.
std::string ValueText(HKEY key, const char* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) != 0) return std::string();
  std::string data(size, '\0');
  if (RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != 0)
    return std::string();
  data.resize(size);
  if (type == REG_DWORD && size == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, data.data(), sizeof number);
    return std::to_string(number);
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
  while (!data.empty() && data.back() == '\0') data.pop_back();
  return data;
}

}  // namespace

static INSTALLSTATE MsiQueryProductStateABody(const char* product) {
  if (!IsProductCode(product)) return INSTALLSTATE_INVALIDARG;
  HKEY key = OpenProductKey(product);
  if (key == nullptr) return INSTALLSTATE_UNKNOWN;
  RegCloseKey(key);
  return INSTALLSTATE_DEFAULT;
}

static UINT MsiGetProductInfoABody(const char* product, const char* property, char* value,
                                   DWORD* cchValue) {
  if (!IsProductCode(product) || property == nullptr) return ERROR_INVALID_PARAMETER;
  const ProductProperty* known = nullptr;
  for (const auto& p : kProperties)
    if (std::strcmp(property, p.property) == 0) known = &p;
  HKEY key = OpenProductKey(product);
  if (key == nullptr) return ERROR_UNKNOWN_PRODUCT;
  const std::string text = known != nullptr ? ValueText(key, known->value) : std::string();
  RegCloseKey(key);
  if (known == nullptr) return ERROR_UNKNOWN_PROPERTY;
  return msi::CopyOut(text, value, cchValue);
}

static UINT MsiEnumProductsABody(DWORD index, char* productBuf) {
  if (productBuf == nullptr) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_ENUMERATE_SUB_KEYS, &key) != 0)
    return ERROR_NO_MORE_ITEMS;
  DWORD found = 0;
  UINT status = ERROR_NO_MORE_ITEMS;
  for (DWORD i = 0;; ++i) {
    char name[MAX_KEY_NAME + 1];
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyEx(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == static_cast<LONG>(ERROR_MORE_DATA)) continue;  // too long to be a product code
    if (rc != 0) break;
    if (!IsProductCode(name)) continue;  // an entry of a program that is no installer product
    if (found++ == index) {
      std::memcpy(productBuf, name, 39);
      status = ERROR_SUCCESS;
      break;
    }
  }
  RegCloseKey(key);
  return status;
}

// The calls themselves: no exception leaves the platform layer.
INSTALLSTATE MsiQueryProductStateA(const char* product) {
  return msi::Guarded([&] { return MsiQueryProductStateABody(product); }, INSTALLSTATE_UNKNOWN);
}

UINT MsiGetProductInfoA(const char* product, const char* property, char* value, DWORD* cchValue) {
  return msi::Guarded([&] { return MsiGetProductInfoABody(product, property, value, cchValue); });
}

UINT MsiEnumProductsA(DWORD index, char* productBuf) {
  return msi::Guarded([&] { return MsiEnumProductsABody(index, productBuf); });
}

}  // namespace tarn::platform
