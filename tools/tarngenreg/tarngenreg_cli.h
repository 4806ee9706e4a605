// tarngenreg, the registry file tool:
//     tarngenreg dump [--type T] FILE
//                              prints every record of a registry file with its record type's
//                              dump: T is globalreg (the default for a binary file), binvarval,
//                              varval or services; a text file without --type is read as the
//                              one type its lines fit, else the tool asks for --type
//     tarngenreg get FILE --type varval NAME
//                              prints the value of one variable (status 1 when it is missing)
//     tarngenreg set FILE --type varval NAME VALUE
//                              changes the variable, or adds it when missing, through the
//                              library's locked updates: safe while other processes use FILE;
//                              every other line keeps its bytes
//     tarngenreg check FILE    checks the record framing (and the checksum header when the file
//                              has one) and that every record unpacks; names the first damaged
//                              record by its offset
//     tarngenreg instances [--das] [--view64], services [--view64], instance NAME [--copy C]
//         [--version V], service NAME [--copy C] [--version V] [--path P]
//                              the machine's database instances and product services, as the
//                              registry library lists them (tools/tarngenreg/instances.h)
//     tarngenreg [VERB] --help prints what the tool or the verb does
// FILE must be a regular file: a directory, named pipe, socket or device is refused without
// being opened. dump reads FILE whatever TARN_GLOBAL_REG_PATHNAME says: the variable names the
// default registry of the library, which the tool never uses.
// Exit status: 0 good (and --help), 1 damaged (check) or unreadable (dump) or refused, 2 wrong
// usage. Nothing is thrown out of tarngenregMain: a failure it did not foresee (memory ...) is
// reported on err with status 1.
#pragma once

#include <cstdio>

int tarngenregMain(int argc, char** argv, std::FILE* out, std::FILE* err);
