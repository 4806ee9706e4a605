// What a built program or library offers and needs at run time, read from its ELF file: the
// functions its dynamic symbol table defines (the table the dynamic loader resolves other
// modules' references and dlsym from) and the libraries its dynamic section names as needed.
#pragma once

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace tarn::test {

struct ElfDynamic {
  std::set<std::string> functions;  // defined functions of .dynsym, by their (mangled) names
  std::vector<std::string> needed;  // DT_NEEDED entries, in order
};

// Fails the calling test for a file that is not a 64-bit ELF file or has no dynamic symbol table.
inline ElfDynamic ReadElfDynamic(const std::string& path) {
  ElfDynamic result;
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64) {
    ADD_FAILURE() << path << " is no 64-bit ELF file";
    return result;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  const auto section = [&](std::size_t index) {
    Elf64_Shdr entry {};
    const std::size_t at = header.e_shoff + index * header.e_shentsize;
    if (index < header.e_shnum && at + sizeof entry <= file.size()) std::memcpy(&entry, file.data() + at, sizeof entry);
    return entry;
  };
  // A name of a string table, bounded by the file.
  const auto text = [&](const Elf64_Shdr& strings, std::size_t offset) {
    const std::size_t at = strings.sh_offset + offset;
    if (at >= file.size()) return std::string();
    return std::string(file.data() + at, strnlen(file.data() + at, file.size() - at));
  };
  bool symbolTable = false;
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr table = section(i);
    const Elf64_Shdr strings = section(table.sh_link);
    const std::size_t end = table.sh_offset + table.sh_size;
    if (table.sh_type == SHT_DYNSYM) {
      symbolTable = true;
      for (std::size_t at = table.sh_offset; at + sizeof(Elf64_Sym) <= end && at + sizeof(Elf64_Sym) <= file.size();
           at += sizeof(Elf64_Sym)) {
        Elf64_Sym symbol;
        std::memcpy(&symbol, file.data() + at, sizeof symbol);
        if (symbol.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
        result.functions.insert(text(strings, symbol.st_name));
      }
    } else if (table.sh_type == SHT_DYNAMIC) {
      for (std::size_t at = table.sh_offset; at + sizeof(Elf64_Dyn) <= end && at + sizeof(Elf64_Dyn) <= file.size();
           at += sizeof(Elf64_Dyn)) {
        Elf64_Dyn entry;
        std::memcpy(&entry, file.data() + at, sizeof entry);
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_NEEDED) result.needed.push_back(text(strings, entry.d_un.d_val));
      }
    }
  }
  if (!symbolTable) ADD_FAILURE() << path << " has no dynamic symbol table";
  return result;
}

}  // namespace tarn::test
