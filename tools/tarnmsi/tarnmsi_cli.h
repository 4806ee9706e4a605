// tarnmsi: the Windows Installer stand-in (platform/msi.h) from a shell.
//
//   tarnmsi build PACKAGE --property NAME=VALUE ... [--binary NAME=FILE ...] [--feature NAME ...]
//   tarnmsi install PACKAGE --location DIR [--code {GUID}]
//   tarnmsi uninstall {GUID}
//   tarnmsi products [--tsv]
//   tarnmsi query PACKAGE "SQL"
//
// build writes a package; install records an installed product in the Uninstall keys of the
// platform root's registry, keeping a copy of the package under windows/Installer/ of the root
// as its LocalPackage; uninstall takes both away; products lists the installed products; query
// runs one query of the installer's SQL over a package and prints its rows.
//
// The whole tool is RunTarnmsi, so that tests drive it as a function; main.cpp only forwards.
#pragma once

#include <ostream>

namespace tarn::tools {

// Runs one tarnmsi command line (argv[0] is the program name). Results go to `out`, messages
// starting with "ERROR:" to `err`. Returns the exit status: 0 on success (a help switch
// included), 1 when the operation failed, 2 for a command line that is not understood.
int RunTarnmsi(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tarn::tools
