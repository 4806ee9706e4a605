// tarntrace's command line run as a function: the exit status and what it wrote.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tools/tarntrace/tarntrace_cli.h"

namespace tarn::test {

struct ToolRun {
  int status;
  std::string out, err;
};

inline ToolRun Tarntrace(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"tarntrace"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = tarn::tools::RunTarntrace(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

}  // namespace tarn::test
