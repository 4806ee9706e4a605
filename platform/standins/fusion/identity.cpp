// Display names and identities of the stand-in assembly cache (see identity.h).
#include "platform/standins/fusion/identity.h"

#include <cstddef>

#include "platform/fusion.h"

namespace tarn::fusion {

namespace {

using platform::ASM_DISPLAYF_CULTURE;
using platform::ASM_DISPLAYF_PUBLIC_KEY_TOKEN;
using platform::ASM_DISPLAYF_VERSION;
using platform::MAX_ASSEMBLY_DISPLAY_NAME;
using platform::MAX_ASSEMBLY_NAME;

constexpr std::size_t kMaxCulture = 84;
constexpr std::size_t kTokenDigits = 16;

// Only ASCII letters fold; other bytes, such as code page 1252 capitals, stay as they are.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only spaces and tabs count as blanks.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The name becomes a directory of the cache: nothing that a path would read as a separator, a
// parent or a drive, nothing a display name uses as syntax, no control character.
bool ValidName(std::string_view name) {
  // "." and ".." would name the cache directory itself or its parent once the name is used as a
  // path part.
  if (name.empty() || name.size() > MAX_ASSEMBLY_NAME || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters and DEL.
    if (u < 0x20 || u == 0x7F) return false;
    switch (c) {
      case '/': case '\\': case ',': case '=': case '"': case ':': case '*': case '?':
      case '<': case '>': case '|': return false;
      default: break;
    }
  }
  return true;
}

bool ParseVersion(std::string_view text, VersionParts* version) {
  version->clear();
  if (text.empty()) return false;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find('.', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(at, end - at);
    // Five digits keep the value well inside 32 bits before the 65535 check, so "99999" parses
    // safely and is then refused.
    if (part.empty() || part.size() > 5 || version->size() == 4) return false;
    std::uint32_t value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (value > 65535) return false;
    version->push_back(static_cast<std::uint16_t>(value));
    if (end == text.size()) return true;
    at = end + 1;
  }
}

bool ParseCulture(std::string_view text, std::string* culture) {
  // "neutral" becomes an empty culture, which differs from a culture not given at all (no value).
  if (EqualNoCase(text, "neutral")) {
    culture->clear();
    return true;
  }
  // Otherwise 1 to 84 letters, digits or hyphens, kept in their own case.
  if (text.empty() || text.size() > kMaxCulture) return false;
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  culture->assign(text);
  return true;
}

bool ParseToken(std::string_view text, std::string* token) {
  // "null" becomes an empty token; anything else must be exactly 16 hexadecimal digits, stored in
  // lower case so tokens compare as plain strings.
  if (EqualNoCase(text, "null")) {
    token->clear();
    return true;
  }
  if (text.size() != kTokenDigits) return false;
  token->clear();
  for (const char c : text) {
    const char l = Lower(c);
    if (!((l >= '0' && l <= '9') || (l >= 'a' && l <= 'f'))) return false;
    token->push_back(l);
  }
  return true;
}

// The key without blanks and in lower case: "File Version" and "FileVersion" are one key.
std::string KeyOf(std::string_view key) {
  std::string out;
  for (const char c : key)
    if (c != ' ' && c != '\t') out.push_back(Lower(c));
  return out;
}

bool PrefixMatches(const VersionParts& pattern, const VersionParts& version) {
  if (pattern.size() > version.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != version[i]) return false;
  return true;
}

}  // namespace

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool ParseDisplayName(std::string_view text, AssemblyIdentity* identity) {
  *identity = AssemblyIdentity{};
  if (text.size() > MAX_ASSEMBLY_DISPLAY_NAME) return false;
  std::size_t comma = text.find(',');
  // The name is everything before the first comma; without a comma the whole text is the name.
  const std::string_view name = Trim(text.substr(0, comma));
  if (!ValidName(name)) return false;
  AssemblyIdentity parsed;
  parsed.name.assign(name);
  bool haveFileVersion = false;
  // Each pass takes the text up to the next comma; a trailing comma gives an empty attribute,
  // which has no '=' and fails.
  while (comma != std::string_view::npos) {
    const std::size_t at = comma + 1;
    comma = text.find(',', at);
    const std::string_view attribute = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const std::size_t equals = attribute.find('=');
    if (equals == std::string_view::npos) return false;
    // Blanks inside the key are dropped, so "File Version" and "fileversion" select the same
    // attribute.
    const std::string key = KeyOf(attribute.substr(0, equals));
    const std::string_view value = Trim(attribute.substr(equals + 1));
    if (key == "version") {
      // A successful parse never leaves a version empty, so a non-empty one means the key came
      // twice.
      if (!parsed.version.empty() || !ParseVersion(value, &parsed.version)) return false;
    } else if (key == "culture") {
      std::string culture;
      // The optional detects an earlier Culture even when it was "neutral" and so left empty.
      if (parsed.culture || !ParseCulture(value, &culture)) return false;
      parsed.culture = culture;
    } else if (key == "publickeytoken") {
      std::string token;
      if (parsed.token || !ParseToken(value, &token)) return false;
      parsed.token = token;
    } else if (key == "fileversion") {
      if (haveFileVersion || !ParseVersion(value, &parsed.fileVersion)) return false;
      haveFileVersion = true;
    } else {
      return false;
    }
  }
  *identity = std::move(parsed);
  return true;
}

// The file version may be missing or must have four parts; a "null" token does not count as a
// token.
bool IsComplete(const AssemblyIdentity& identity) {
  return !identity.name.empty() && identity.version.size() == 4 && identity.culture.has_value() &&
         identity.token.has_value() && !identity.token->empty() &&
         (identity.fileVersion.empty() || identity.fileVersion.size() == 4);
}

std::string FormatVersion(const VersionParts& version) {
  std::string text;
  for (std::size_t i = 0; i < version.size(); ++i) {
    if (i != 0) text.push_back('.');
    text += std::to_string(version[i]);
  }
  return text;
}

std::string FormatDisplayName(const AssemblyIdentity& identity, std::uint32_t flags) {
  // Zero asks for version, culture and token together.
  if (flags == 0) flags = ASM_DISPLAYF_VERSION | ASM_DISPLAYF_CULTURE | ASM_DISPLAYF_PUBLIC_KEY_TOKEN;
  std::string text = identity.name;
  if ((flags & ASM_DISPLAYF_VERSION) != 0 && !identity.version.empty())
    text += ", Version=" + FormatVersion(identity.version);
  if ((flags & ASM_DISPLAYF_CULTURE) != 0 && identity.culture)
    text += ", Culture=" + (identity.culture->empty() ? std::string("neutral") : *identity.culture);
  if ((flags & ASM_DISPLAYF_PUBLIC_KEY_TOKEN) != 0 && identity.token)
    text += ", PublicKeyToken=" + (identity.token->empty() ? std::string("null") : *identity.token);
  return text;
}

bool Matches(const AssemblyIdentity& pattern, const AssemblyIdentity& identity) {
  if (!EqualNoCase(pattern.name, identity.name)) return false;
  if (!PrefixMatches(pattern.version, identity.version)) return false;
  // Culture compares ignoring case; the token compares exactly, as both sides are stored in lower
  // case.
  if (pattern.culture && (!identity.culture || !EqualNoCase(*pattern.culture, *identity.culture))) return false;
  if (pattern.token && (!identity.token || *pattern.token != *identity.token)) return false;
  // An identity without a file version is matched on its version instead.
  const VersionParts& fileVersion = identity.fileVersion.empty() ? identity.version : identity.fileVersion;
  return PrefixMatches(pattern.fileVersion, fileVersion);
}

int CompareVersions(const VersionParts& a, const VersionParts& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  // When one version is a prefix of the other, the shorter sorts first: 1.2 comes before 1.2.0.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace tarn::fusion
