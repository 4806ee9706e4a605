// tarncopies: the administrator's view of the installed Tarn copies of the platform root.
//
//   tarncopies list [--tsv]
//   tarncopies products COPY [--32] [--tsv]
//   tarncopies instances COPY [--32] [--tsv]
//   tarncopies decide COPY PRODUCT PACKAGE-DIR [--32] [--variant N] [--tsv]
//
// list shows every copy of both registry views (name, install path, version, whether it is the
// default copy, the view); products the products detected in a copy with their detection result
// and the code they were found under; instances the copy's database instances; decide what the
// setup would do installing PRODUCT into the copy from the packages of PACKAGE-DIR: the action
// flags and qualifier in hex, and the versions compared. A copy is looked up in the default view
// unless --32 asks for the 32-bit view.
//
// The whole tool is RunTarncopies, so that tests drive it as a function; main.cpp only forwards.
#pragma once

#include <ostream>

namespace tarn::tools {

// Runs one tarncopies command line (argv[0] is the program name). Results go to `out`, messages
// starting with "ERROR:" to `err`. Returns 0 on success (a help switch included), 1 when the
// operation failed (no such copy, a list that cannot be read), 2 for a command line that is not
// understood.
int RunTarncopies(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace tarn::tools
