// tarngac: the assembly-cache tool, over the same fusion.dll the install support binds (that of
// the newest .NET Framework of the platform root, or of --framework VERSION):
//
//   tarngac list [NAME]              the assemblies of the global assembly cache, or those the
//                                    partial display name NAME matches, each with its install
//                                    references
//   tarngac install FILE             installs an assembly file, replacing an installed file of
//                                    the same assembly whose file version is not later
//   tarngac uninstall "DISPLAY NAME" uninstalls every assembly the (partial) display name matches
//   tarngac register INSTALLPATH [MASK]
//                                    registers a copy's data providers as its installer does
//                                    (NetFrameworkInfo::RegisterProviderAssemblies)
//   tarngac remove [FILEVERSIONS]    removes them as the uninstaller does
//                                    (NetFrameworkInfo::RemoveProviderAssemblies)
//   tarngac [VERB] --help            what the tool or the verb does
//
// Exit status: 0 done (a help switch included); 1 the operation failed (nothing matched, a file
// could not be installed, an uninstall failed); 2 wrong usage (unknown verb or option, missing
// or extra operand, a NAME that is no display name); 3 no assembly-cache library could be bound.
// Results go to `out`, messages starting with "ERROR:" to `err`.
#pragma once

#include <ostream>

namespace tarn::tools {

int RunTarngac(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tarn::tools
