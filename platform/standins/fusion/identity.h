// Assembly identities of the stand-in assembly cache: the display names that name them, the
// first line of an assembly file that carries one, and the match of a partial name against an
// installed assembly (the rules are in platform/fusion.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::fusion {

// A version of one to four parts, as written ("8", "9.7.0.2"); empty when not given.
using VersionParts = std::vector<std::uint16_t>;

struct AssemblyIdentity {
  std::string name;                       // ANSI (code page 1252) text
  VersionParts version;                   // empty: not given
  std::optional<std::string> culture;     // "" for neutral
  std::optional<std::string> token;       // 16 lower-case hexadecimal digits, "" for null
  VersionParts fileVersion;               // empty: not given
};

// Parses a display name "Name[, Key=Value]..." (keys Version, Culture, PublicKeyToken and
// File Version, in any case and order, each at most once). False for anything else: an empty or
// over-long name (more than 255 characters) or display name (more than 1024), a name holding a
// character that cannot be part of a directory name, an unknown or repeated key, a version part
// that is not a number up to 65535.
bool ParseDisplayName(std::string_view text, AssemblyIdentity* identity);

// A complete identity, as an assembly in the cache has: the name, four version parts, a culture
// and a non-null token (the file version then defaults to the version).
bool IsComplete(const AssemblyIdentity& identity);

// The display name with the attributes `flags` asks for (ASM_DISPLAYF_*; 0: version, culture
// and token) that the identity has.
std::string FormatDisplayName(const AssemblyIdentity& identity, std::uint32_t flags);
// Version text "a.b.c.d".
std::string FormatVersion(const VersionParts& version);

// True when every attribute `pattern` gives equals the identity's (see platform/fusion.h).
bool Matches(const AssemblyIdentity& pattern, const AssemblyIdentity& identity);

// Compares two complete versions part by part: negative, 0 or positive.
int CompareVersions(const VersionParts& a, const VersionParts& b);

// Equality of ANSI names without regard to case (ASCII letters).
bool EqualNoCase(std::string_view a, std::string_view b);

// The marker that starts the first line of an assembly file.
inline constexpr std::string_view kAssemblyMarker = ".assembly ";

}  // namespace tarn::fusion
