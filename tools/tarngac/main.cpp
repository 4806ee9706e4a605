// tarngac: the assembly-cache tool. The work is done by RunTarngac (tarngac_cli.h).
#include <iostream>

#include "tools/tarngac/tarngac_cli.h"

int main(int argc, char** argv) { return tarn::tools::RunTarngac(argc, argv, std::cout, std::cerr); }
