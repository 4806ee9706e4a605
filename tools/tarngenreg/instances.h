// tarngenreg's verbs over the machine's instances and product services, as the registry library
// lists them from the installed copies of the Windows profile registry:
//     tarngenreg instances [--das] [--view64]
//     tarngenreg services [--view64]
//     tarngenreg instance NAME [--copy C] [--version V]
//     tarngenreg service NAME [--copy C] [--version V] [--path P]
// Each prints a header line, then one line per record, columns separated by tabs; versions as
// text (9.7.0.441), flags in hex. A failing call prints its code's name and number on err and
// makes the status 1; a list stops there, after the records before it. Wrong usage gives 2.
#pragma once

#include <cstdio>

// True when argv[1] is one of the verbs above; *status is then the command's exit status.
bool tarngenregInstanceVerb(int argc, char** argv, std::FILE* out, std::FILE* err, int* status);
