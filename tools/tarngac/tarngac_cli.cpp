// tarngac: see tarngac_cli.h for the command line and the exit statuses.
#include "tools/tarngac/tarngac_cli.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "install/providerassembly.h"
#include "platform/com.h"
#include "platform/fusion.h"
#include "tools/common/verbhelp.h"

namespace tarn::tools {

namespace {

using namespace tarn::platform;
using isupport::AssemblyCacheApi;

// The four exit statuses kTail lists; kNoCache is returned when the assembly cache library cannot
// be bound.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoCache = 3;

// Run finds a verb by looking it up here, and quotes the first line of its text as the synopsis on
// a wrong operand count, as PrintVerbSummary does in the usage.
const VerbHelp kHelp[] = {
    {"list",
     "tarngac list [NAME]\n\n"
     "  Lists the assemblies of the global assembly cache by their display names, each with its\n"
     "  install references (one line per install: an assembly installed twice without a\n"
     "  reference shows \"Reference: (none)\" twice), and their number. NAME, a partial display\n"
     "  name (\"Velk.Data.Tarn\", \"Velk.Data.Tarn, Version=9.7.0.2\", \"Velk.Data.Tarn, File\n"
     "  Version=9.7\"), lists only the assemblies it matches.\n"},
    {"install",
     "tarngac install FILE\n\n"
     "  Installs the assembly FILE (NAME.dll, whose first line \".assembly NAME, Version=...,\n"
     "  Culture=..., PublicKeyToken=..., File Version=...\" names it) into the cache, counting\n"
     "  one more install of it. An installed file of the same assembly is replaced when FILE's\n"
     "  file version is the same or later.\n"},
    {"uninstall",
     "tarngac uninstall \"DISPLAY NAME\"\n\n"
     "  Gives back one install of every assembly the display name (full or partial) matches;\n"
     "  an assembly leaves the cache with its last install. Names compare ignoring case,\n"
     "  versions by their leading parts.\n"},
    {"register",
     "tarngac register INSTALLPATH [MASK]\n\n"
     "  Registers the data providers of the Tarn copy installed at INSTALLPATH as its installer\n"
     "  does: installs INSTALLPATH/bin/netf20/*.dll into the cache of the newest framework,\n"
     "  names the copy in the value \"9.7.0.DEF.2\" of HKLM\\SOFTWARE\\Velk\\TARN\\InstalledCopies\n"
     "  and records the folder in HKLM\\SOFTWARE\\Microsoft\\.NETFramework\\AssemblyFolders\\\n"
     "  VELK.DATA.TARN. MASK (default 4) holds the bits of the framework generations to register:\n"
     "  1 v1.0, 2 v1.1, 4 v2.0.\n"},
    {"remove",
     "tarngac remove [FILEVERSIONS]\n\n"
     "  Removes the data providers as the uninstaller does: those with the file versions of the\n"
     "  list (\"9.7.0.2;8\"), or every version without one, with their registration records.\n"},
};

constexpr const char* kTail =
    "\nOptions (before or after the verb):\n"
    "  --framework VERSION   list, install and uninstall through the assembly cache library\n"
    "                        of that .NET Framework version (\"v2.0\"); the newest installed\n"
    "                        one by default, which register and remove always use.\n"
    "\nExit status: 0 done, 1 the operation failed, 2 wrong usage, 3 no assembly cache library.\n";

void PrintUsage(std::ostream& s) {
  PrintVerbSummary(s, "tarngac: the global assembly cache tool.", kHelp, "tarngac", kTail);
}

// An HRESULT as 0x and eight upper-case hex digits; the cast to unsigned shows a failure code as
// 0x8... rather than a negative number.
std::string Hex(HRESULT status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
  return text;
}

// Converts to the ANSI code page in two calls: the first asks the size in bytes, the second fills
// the string. The length is passed explicitly, so no terminator is counted; a failed size call
// yields an empty string.
std::string Narrow(const std::u16string& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
  return text;
}

// Passing -1 makes both calls count the terminating null, so the buffer's last element is that
// null, which pop_back removes: "abc" gives size 4 and a 3-character result. If the size call
// fails the buffer is one null, and the result is empty.
std::u16string Widen(const std::string& text) {
  const int size = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
  std::u16string wide(size > 0 ? static_cast<std::size_t>(size) : 1, u'\0');
  if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), size);
  wide.pop_back();
  return wide;
}

// Why the library of the framework could not be bound, in words.
std::string LoadFailure(isupport::TarniStatus status, const AssemblyCacheApi& api, const char* version) {
  // With no version asked for, the message names the newest one; the directory is looked up by the
  // lower-cased version, so V2.0 is looked up as v2.0 (only ASCII letters are lowered).
  const std::string wanted = version != nullptr ? version : api.NewestVersion();
  std::string lower = wanted;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const std::string directory = api.GetFrameworkDirectory(lower.c_str());
  // Each load status gets a sentence naming what is missing; any other status prints its number.
  switch (status) {
    case isupport::kLoadNoFrameworks:
      return std::string("no .NET Framework is installed (HKEY_LOCAL_MACHINE\\") + isupport::kFrameworkPolicyKey +
             " has no version with a build value).";
    case isupport::kLoadUnknownVersion: return "no .NET Framework version \"" + wanted + "\" is installed.";
    case isupport::kLoadNoDirectory: return "the directory " + directory + " of framework " + lower + " is missing.";
    case isupport::kLoadModuleFailed: return directory + "/fusion.dll cannot be loaded.";
    case isupport::kLoadNoLibrary: return "there is no file " + directory + "/fusion.dll.";
    case isupport::kLoadNoCreateAssemblyCache: return directory + "/fusion.dll has no CreateAssemblyCache.";
    case isupport::kLoadNoCreateAssemblyNameObject: return directory + "/fusion.dll has no CreateAssemblyNameObject.";
    case isupport::kLoadNoCreateAssemblyEnum: return directory + "/fusion.dll has no CreateAssemblyEnum.";
    case isupport::kLoadNoCreateInstallReferenceEnum:
      return directory + "/fusion.dll has no CreateInstallReferenceEnum.";
    default: return "the assembly cache library cannot be bound (" + std::to_string(status) + ").";
  }
}

std::string InstallFailure(HRESULT status) {
  // HRESULT_FROM_WIN32 of 2, 3 and 5 are the Windows file-not-found, path-not-found and
  // access-denied errors.
  if (status == HRESULT_FROM_WIN32(2) || status == HRESULT_FROM_WIN32(3)) return "the file does not exist";
  if (status == HRESULT_FROM_WIN32(5)) return "the file cannot be read";
  if (status == COR_E_ASSEMBLYEXPECTED) return "the file is not an assembly (its first line names no identity)";
  if (status == FUSION_E_PRIVATE_ASM_DISALLOWED)
    return "the assembly has no public key token: only strong-named assemblies go into the cache";
  if (status == FUSION_E_INVALID_NAME) return "the file is not named after its assembly (NAME.dll)";
  // Any other failure gets a generic sentence; the caller prints the code beside it.
  return "the cache refused it";
}

// The name object of a partial display name; null (with a message) when it is none.
IAssemblyName* NameObject(const AssemblyCacheApi& api, const std::string& name, std::ostream& err) {
  IAssemblyName* object = nullptr;
  const std::u16string wide = Widen(name);
  // CANOF_PARSE_DISPLAY_NAME makes the library parse the text as a display name, so a partial name
  // such as Velk.Data.Tarn also yields a name object for matching.
  const HRESULT status = api.CreateAssemblyNameObject()(&object, wide.c_str(), CANOF_PARSE_DISPLAY_NAME, nullptr);
  // A success code with no object is refused as well.
  if (status != S_OK || object == nullptr) {
    err << "ERROR: \"" << name << "\" is not a display name (" << Hex(status) << "): NAME[, Version=a.b.c.d]"
        << "[, Culture=C][, PublicKeyToken=16 hex digits][, File Version=a.b.c.d].\n";
    return nullptr;
  }
  return object;
}

// The assemblies `name` matches (every one when null), with their display names.
HRESULT Matching(const AssemblyCacheApi& api, IAssemblyName* name, std::vector<std::string>* names) {
  IAssemblyEnum* assemblies = nullptr;
  // A null name enumerates the whole cache. A success code other than S_OK returns S_OK with no
  // names, so the caller lists nothing rather than reporting an error; a failure code is passed
  // back.
  const HRESULT status = api.CreateAssemblyEnum()(&assemblies, nullptr, name, ASM_CACHE_GAC, nullptr);
  if (status != S_OK) return SUCCEEDED(status) ? S_OK : status;
  HRESULT result = S_OK;
  IAssemblyName* assembly = nullptr;
  // The walk ends at the first result other than S_OK; each name object is released as soon as its
  // display name is read.
  while (assemblies->GetNextAssembly(nullptr, &assembly, 0) == S_OK && assembly != nullptr) {
    std::u16string display;
    const HRESULT read = isupport::ReadDisplayName(assembly, 0, &display);
    assembly->Release();
    // A display name that cannot be read stops the walk and becomes the result, so the caller
    // reports a listing failure even though earlier names were collected.
    if (read != S_OK) {
      result = read;
      break;
    }
    names->push_back(Narrow(display));
  }
  assemblies->Release();
  return result;
}

// Prints one Reference line per install reference of the assembly named by `display`; if the name
// object or the enumerator cannot be made, nothing is printed and the listing goes on.
void PrintReferences(const AssemblyCacheApi& api, const std::string& display, std::ostream& out) {
  IAssemblyName* name = nullptr;
  const std::u16string wide = Widen(display);
  if (api.CreateAssemblyNameObject()(&name, wide.c_str(), CANOF_PARSE_DISPLAY_NAME, nullptr) != S_OK) return;
  IInstallReferenceEnum* references = nullptr;
  const HRESULT status = api.CreateInstallReferenceEnum()(&references, name, 0, nullptr);
  name->Release();
  if (status != S_OK || references == nullptr) return;
  IInstallReferenceItem* item = nullptr;
  while (references->GetNextInstallReferenceItem(&item, 0, nullptr) == S_OK && item != nullptr) {
    FUSION_INSTALL_REFERENCE* reference = nullptr;
    if (item->GetReference(&reference, 0, nullptr) == S_OK && reference != nullptr) {
      // A missing or empty identifier prints (none), as the help for list describes for an install
      // without a reference.
      const std::u16string identifier = reference->szIdentifier != nullptr ? reference->szIdentifier : u"";
      if (identifier.empty()) {
        out << "      Reference: (none)\n";
      } else {
        const std::u16string data = reference->szNonCannonicalData != nullptr ? reference->szNonCannonicalData : u"";
        out << "      Reference: SCHEME: " << StringFromGUID(reference->guidScheme) << " ID: " << Narrow(identifier)
            << " DESCRIPTION: " << Narrow(data) << "\n";
      }
    }
    // Each item is released whether or not its reference could be read.
    item->Release();
  }
  references->Release();
}

int List(const AssemblyCacheApi& api, const char* pattern, std::ostream& out, std::ostream& err) {
  IAssemblyName* name = nullptr;
  // A pattern that does not parse is a usage error (2); NameObject has already printed why.
  if (pattern != nullptr && (name = NameObject(api, pattern, err)) == nullptr) return kUsage;
  std::vector<std::string> names;
  const HRESULT status = Matching(api, name, &names);
  // The name object is released before the status is looked at, so it is freed on both paths.
  if (name != nullptr) name->Release();
  if (status != S_OK) {
    err << "ERROR: the cache cannot be listed (" << Hex(status) << ").\n";
    return kFailed;
  }
  out << "The Global Assembly Cache contains the following assemblies:\n";
  for (const std::string& display : names) {
    out << "  " << display << "\n";
    PrintReferences(api, display, out);
  }
  // The count is the number of matching display names and is printed even when it is 0.
  out << "\nNumber of items = " << names.size() << "\n";
  return kDone;
}

int Install(const AssemblyCacheApi& api, const char* file, std::ostream& out, std::ostream& err) {
  IAssemblyCache* cache = nullptr;
  // A cache object is made for this one install and released right after it.
  HRESULT status = api.CreateAssemblyCache()(&cache, 0);
  if (status == S_OK && cache != nullptr) {
    const std::u16string path = Widen(file);
    // The refresh flag is passed so that an installed file of the same assembly can be replaced,
    // as the help for install describes.
    status = cache->InstallAssembly(IASSEMBLYCACHE_INSTALL_FLAG_REFRESH, path.c_str(), nullptr);
    cache->Release();
  }
  // FAILED decides, not a comparison with S_OK: any success code counts as added.
  if (FAILED(status)) {
    err << "ERROR: failure adding assembly " << file << " to the cache: " << InstallFailure(status) << " ("
        << Hex(status) << ").\n";
    return kFailed;
  }
  out << "Assembly successfully added to the cache\n";
  return kDone;
}

int Uninstall(const AssemblyCacheApi& api, const char* pattern, std::ostream& out, std::ostream& err) {
  // The pattern is present because Run requires exactly one operand after uninstall.
  IAssemblyName* name = NameObject(api, pattern, err);
  if (name == nullptr) return kUsage;
  std::vector<std::string> names;
  HRESULT status = Matching(api, name, &names);
  name->Release();
  if (status != S_OK) {
    err << "ERROR: the cache cannot be listed (" << Hex(status) << ").\n";
    return kFailed;
  }
  // No match is an operation failure (1), not a usage error.
  if (names.empty()) {
    err << "ERROR: no assemblies found matching: " << pattern << "\n";
    return kFailed;
  }
  std::size_t uninstalled = 0, kept = 0, failures = 0;
  // Each match gets its own cache object and is uninstalled by its full display name from the
  // enumerator, so one install of each matched assembly is given back.
  for (const std::string& display : names) {
    IAssemblyCache* cache = nullptr;
    // A successful call that leaves disposition at 0 falls to the last branch and prints Not
    // found.
    ULONG disposition = 0;
    status = api.CreateAssemblyCache()(&cache, 0);
    if (status == S_OK && cache != nullptr) {
      const std::u16string wide = Widen(display);
      status = cache->UninstallAssembly(0, wide.c_str(), nullptr, &disposition);
      cache->Release();
    }
    out << "Assembly: " << display << "\n";
    if (FAILED(status)) {
      ++failures;
      err << "ERROR: failure uninstalling " << display << " (" << Hex(status) << ").\n";
    } else if (disposition == IASSEMBLYCACHE_UNINSTALL_DISPOSITION_UNINSTALLED) {
      ++uninstalled;
      out << "Uninstalled: " << display << "\n";
    } else if (disposition == IASSEMBLYCACHE_UNINSTALL_DISPOSITION_STILL_IN_USE) {
      ++kept;
      out << "Still in use: " << display << " (installed more than once; one install given back)\n";
    } else if (disposition == IASSEMBLYCACHE_UNINSTALL_DISPOSITION_HAS_INSTALL_REFERENCES) {
      ++kept;
      out << "Kept: " << display << " (other install references hold it)\n";
    } else {
      out << "Not found: " << display << " (uninstalled meanwhile)\n";
    }
  }
  out << "\nNumber of assemblies uninstalled = " << uninstalled << "\nNumber of assemblies kept = " << kept
      << "\nNumber of failures = " << failures << "\n";
  // Kept assemblies leave the status at 0; only failures make it 1.
  return failures == 0 ? kDone : kFailed;
}

int Register(const char* installPath, const char* maskText, std::ostream& out, std::ostream& err) {
  // 4 is the v2.0 generation alone in the help's bit list (1 v1.0, 2 v1.1, 4 v2.0); 6 would ask
  // for v1.1 and v2.0.
  std::uint32_t mask = 4;
  if (maskText != nullptr) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(maskText, &end, 0);
    // Base 0 allows 0x hex. An empty mask is refused apart, since strtoul reads it as 0 with *end
    // at the terminator; trailing characters, as in 4x, are refused too.
    if (*maskText == '\0' || *end != '\0' || value > 0xFFFFFFFFul) {
      err << "ERROR: the mask \"" << maskText << "\" is not a number.\n";
      return kUsage;
    }
    mask = static_cast<std::uint32_t>(value);
  }
  isupport::NetFrameworkInfo frameworks;
  // With no framework there is nothing to do, and that counts as done (0).
  if (!frameworks.HasFrameworks()) {
    out << "No .NET Framework is installed: nothing to register.\n";
    return kDone;
  }
  std::uint32_t failed = 0;
  // `failed` receives the bits of the generations that failed, printed in hex below, for example
  // 0x4 when v2.0 failed.
  const isupport::TarniStatus status = frameworks.RegisterProviderAssemblies(installPath, &failed, mask);
  // An assembly cache library that cannot be bound gives status 3, as a failed Load does for the
  // other verbs.
  if (status == isupport::kProviderNoAssemblyCache) {
    err << "ERROR: the assembly cache library of " << frameworks.NewestVersion() << " cannot be bound.\n";
    return kNoCache;
  }
  if (status != isupport::RC_SUCCESS) {
    // std::dec restores decimal after the mask, so the status number prints in decimal.
    err << "ERROR: the providers of the generations 0x" << std::hex << failed << std::dec
        << " are missing or were refused by the cache (status " << status << ").\n";
    return kFailed;
  }
  out << "The providers of " << installPath << " are registered.\n";
  return kDone;
}

int Remove(const char* versions, std::ostream& out, std::ostream& err) {
  isupport::NetFrameworkInfo frameworks;
  if (!frameworks.HasFrameworks()) {
    out << "No .NET Framework is installed: nothing to remove.\n";
    return kDone;
  }
  // A null list asks for every version, as the help for remove says.
  const isupport::TarniStatus status = frameworks.RemoveProviderAssemblies(versions);
  if (status == isupport::kProviderNoAssemblyCache) {
    err << "ERROR: the assembly cache library of " << frameworks.NewestVersion() << " cannot be bound.\n";
    return kNoCache;
  }
  if (status != isupport::RC_SUCCESS) {
    err << "ERROR: a provider could not be uninstalled (still in use or refused by the cache).\n";
    return kFailed;
  }
  // The file versions are named only when a list was given.
  out << "The providers" << (versions != nullptr ? std::string(" of file versions ") + versions : std::string())
      << " are removed.\n";
  return kDone;
}

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  const char* framework = nullptr;
  std::vector<const char*> operands;
  bool help = false;
  // Switches are read anywhere on the line, before or after the verb; everything else is an
  // operand, the first being the verb.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A help switch does not end the reading, so an unknown option after it still gives status 2.
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") {
      help = true;
    } else if (arg == "--framework") {
      if (i + 1 >= argc) {
        err << "ERROR: --framework needs a version (\"v2.0\").\n";
        return kUsage;
      }
      // The version is taken as given; only Load finds out whether it exists.
      framework = argv[++i];
    } else if (arg.size() > 1 && arg[0] == '-') {
      err << "ERROR: unknown option " << arg << ". Type \"tarngac --help\".\n";
      return kUsage;
    } else {
      operands.push_back(argv[i]);
    }
  }
  // Without a verb, usage goes to out with 0 when help was asked, else to err with 2.
  if (operands.empty()) {
    PrintUsage(help ? out : err);
    return help ? kDone : kUsage;
  }
  const std::string_view verb = operands[0];
  const VerbHelp* known = nullptr;
  for (const auto& h : kHelp)
    if (verb == h.verb) known = &h;
  if (known == nullptr) {
    err << "ERROR: unknown verb \"" << verb << "\". Type \"tarngac --help\".\n";
    return kUsage;
  }
  // Help is checked before the operand count, so "tarngac install --help" works without FILE.
  if (help) {
    out << known->text << kTail;
    return kDone;
  }
  // Counts include the verb: register takes one or two operands after it, list and remove none or
  // one, install and uninstall exactly one; "tarngac register PATH 6" has 3.
  const std::size_t most = verb == "register" ? 3 : 2;
  const std::size_t least = verb == "list" || verb == "remove" ? 1 : 2;
  if (operands.size() < least || operands.size() > most) {
    // The usage quoted is the verb's synopsis line, the first line of its help text.
    err << "ERROR: wrong number of operands. Usage: " << std::string_view(known->text).substr(0, std::string_view(known->text).find('\n'))
        << "\n";
    return kUsage;
  }
  const char* operand = operands.size() > 1 ? operands[1] : nullptr;
  // register and remove return before any library is loaded and are not given --framework; kTail
  // says they always use the newest framework.
  if (verb == "register") return Register(operand, operands.size() > 2 ? operands[2] : nullptr, out, err);
  if (verb == "remove") return Remove(operand, out, err);
  // Only list, install and uninstall bind the library; a failed bind is status 3 with
  // LoadFailure's sentence.
  AssemblyCacheApi api;
  const isupport::TarniStatus loaded = api.Load(framework);
  if (loaded != isupport::RC_SUCCESS) {
    err << "ERROR: " << LoadFailure(loaded, api, framework) << "\n";
    return kNoCache;
  }
  if (verb == "list") return List(api, operand, out, err);
  if (verb == "install") return Install(api, operand, out, err);
  // After the verb lookup and the earlier returns, only uninstall is left.
  return Uninstall(api, operand, out, err);
}

}  // namespace

int RunTarngac(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // A std::exception escaping a verb, such as bad_alloc from a string, is printed and becomes
  // status 1; exceptions of other types are not caught here.
  try {
    return Run(argc, argv, out, err);
  } catch (const std::exception& e) {
    err << "ERROR: " << e.what() << "\n";
    return kFailed;
  }
}

}  // namespace tarn::tools
