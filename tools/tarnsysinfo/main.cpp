// tarnsysinfo: the system information of this machine. The work is done by RunTarnsysinfo
// (tarnsysinfo_cli.h).
#include <iostream>

#include "tools/tarnsysinfo/tarnsysinfo_cli.h"

int main(int argc, char** argv) { return tarn::tools::RunTarnsysinfo(argc, argv, std::cout, std::cerr); }
