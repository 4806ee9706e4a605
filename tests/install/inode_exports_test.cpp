// The program exports the constructor, destructor and assignment of the list nodes INODE<char>,
// INODE<InstallCopy>, INODE<ITARNINSTANCE> and INODE<InstalledProd>: read from the dynamic symbol table of the built
// programs (velkupdateutil and its launcher copy tarnupdserv), the table the dynamic loader
// resolves other modules' references from.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "elf_dynamic.h"

namespace {

std::string BinDir() {
  const char* dir = std::getenv("TARN_BIN_DIR");
  return dir != nullptr ? dir : ".";
}

// The defined functions of the file's dynamic symbol table, demangled.
std::set<std::string> ExportedFunctions(const std::string& path) {
  std::set<std::string> names;
  for (const std::string& mangled : tarn::test::ReadElfDynamic(path).functions) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
    names.insert(status == 0 && demangled != nullptr ? demangled : mangled);
    std::free(demangled);
  }
  return names;
}

class ProgramExports : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramExports, HoldTheListNodesConstructorDestructorAndAssignment) {
  const std::set<std::string> exported = ExportedFunctions(BinDir() + "/" + GetParam());
  for (const std::string& element : {std::string("char"), std::string("tarn::isupport::InstallCopy"),
                                     std::string("tarn::isupport::ITARNINSTANCE"),
                                     std::string("tarn::isupport::InstalledProd")}) {
    const std::string node = "tarn::isupport::INODE<" + element + ">";
    EXPECT_EQ(1u, exported.count(node + "::INODE(" + element + "*)")) << node;
    EXPECT_EQ(1u, exported.count(node + "::~INODE()")) << node;
    // The assignment is the move: a node's element has one owner.
    EXPECT_EQ(1u, exported.count(node + "::operator=(" + node + "&&)")) << node;
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ProgramExports, ::testing::Values("velkupdateutil", "tarnupdserv"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
