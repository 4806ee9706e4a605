// tarntrap: the trap file tool. The work is done by RunTarntrap (tarntrap_cli.h).
#include <iostream>

#include "tools/tarntrap/tarntrap_cli.h"

int main(int argc, char** argv) { return tarn::tools::RunTarntrap(argc, argv, std::cout, std::cerr); }
