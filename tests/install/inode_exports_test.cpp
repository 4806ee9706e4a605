// The program exports the constructor, destructor and assignment of the list nodes INODE<char>
// and INODE<InstallCopy>: read from the dynamic symbol table of the built programs (velkupdateutil
// and its launcher copy tarnupdserv), the table the dynamic loader resolves other modules'
// references from.
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

std::string BinDir() {
  const char* dir = std::getenv("TARN_BIN_DIR");
  return dir != nullptr ? dir : ".";
}

// The defined functions of the ELF file's dynamic symbol table (.dynsym), demangled. Fails the
// test for a file that is not a 64-bit ELF file or has no such table.
std::set<std::string> ExportedFunctions(const std::string& path) {
  std::set<std::string> names;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is no 64-bit ELF file";
    return names;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  const auto section = [&](std::size_t index) {
    Elf64_Shdr entry {};
    const std::size_t at = header.e_shoff + index * header.e_shentsize;
    if (index < header.e_shnum && at + sizeof entry <= file.size()) std::memcpy(&entry, file.data() + at, sizeof entry);
    return entry;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr symbols = section(i);
    if (symbols.sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr strings = section(symbols.sh_link);
    for (std::size_t at = symbols.sh_offset; at + sizeof(Elf64_Sym) <= symbols.sh_offset + symbols.sh_size &&
                                             at + sizeof(Elf64_Sym) <= file.size();
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, file.data() + at, sizeof symbol);
      if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
      const std::size_t name = strings.sh_offset + symbol.st_name;
      if (name >= file.size()) continue;
      const std::string mangled(file.data() + name, strnlen(file.data() + name, file.size() - name));
      int status = 0;
      char* demangled = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      names.insert(status == 0 && demangled != nullptr ? demangled : mangled);
      std::free(demangled);
    }
    return names;
  }
  ADD_FAILURE() << path << " has no dynamic symbol table";
  return names;
}

class ProgramExports : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramExports, HoldTheListNodesConstructorDestructorAndAssignment) {
  const std::set<std::string> exported = ExportedFunctions(BinDir() + "/" + GetParam());
  for (const std::string& element : {std::string("char"), std::string("tarn::isupport::InstallCopy")}) {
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
