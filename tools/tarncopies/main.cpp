// tarncopies: the installed copies tool. The work is done by RunTarncopies (tarncopies_cli.h).
#include <iostream>

#include "tools/tarncopies/tarncopies_cli.h"

int main(int argc, char** argv) {
  return tarn::tools::RunTarncopies(argc, argv, std::cout, std::cerr);
}
