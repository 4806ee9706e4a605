// tarnmsi: the Windows Installer tool. The work is done by RunTarnmsi (tarnmsi_cli.h).
#include <iostream>

#include "tools/tarnmsi/tarnmsi_cli.h"

int main(int argc, char** argv) {
  return tarn::tools::RunTarnmsi(argc, argv, std::cout, std::cerr);
}
