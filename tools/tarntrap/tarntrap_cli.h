// tarntrap, the trap file tool.
//
//   tarntrap format FILE          the trap as a reader wants it: process, thread, time and program;
//                                 the signal with its meaning and fault address; the registers;
//                                 the modules; the stack as numbered frames
//                                 "#N 0xADDRESS function+0xOFFSET (file:line) [module]",
//                                 symbolised from the module records and the files on this machine;
//                                 the environment; a summary of the memory dump
//   tarntrap format --raw FILE    every field of every record, as stored
//   tarntrap [format] --help      what the tool or the verb does (status 0)
//
// Exit status 0 when the file was read whole, 1 for a file that cannot be read or is damaged or
// cut short (the message on stderr names the offset), 2 for wrong arguments. What the file held
// before the damage is printed all the same. FILE must be a regular file. Nothing is thrown out of
// RunTarntrap.
//
// A module file on this machine whose build id differs from the recorded one may give wrong
// names: such frames say "(build id differs)". A frame whose module file is gone shows its module
// and address only.
#pragma once

#include <ostream>

#include "tools/tarntrap/trapreader.h"

namespace tarn::tools {

int RunTarntrap(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// The text of format (raw false) or format --raw (raw true) for what was read. symbolise false
// leaves the module files alone (the fuzz target: a damaged file must not make the tool open
// whatever paths it names).
void FormatTrap(const trap::TrapContents& trap, bool raw, bool symbolise, std::ostream& out);

}  // namespace tarn::tools
