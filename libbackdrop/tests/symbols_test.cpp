// The shared library's dynamic symbol table holds exactly the seven exports
// (besides undefined references and the linker's version node).
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Reads the whole ELF file into memory and walks its section headers by file offset. A file that
// cannot be opened or is shorter than the ELF header gives an empty set.
std::set<std::string> defined_dynamic_symbols(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (bytes.size() < sizeof(Elf64_Ehdr)) return names;
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(bytes.data());
  const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a dynamic symbol section, sh_link is the index of the string table holding its names.
    const Elf64_Shdr& strings = sections[sections[i].sh_link];
    const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes.data() + sections[i].sh_offset);
    const std::size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol, so counting starts at 1.
    for (std::size_t s = 1; s < count; ++s) {
      if (symbols[s].st_shndx == SHN_UNDEF) continue;
      if (ELF64_ST_BIND(symbols[s].st_info) == STB_LOCAL) continue;
      names.insert(bytes.data() + strings.sh_offset + symbols[s].st_name);
    }
  }
  return names;
}

TEST(BackdropSymbols, ExactlyTheSevenExports) {
  const std::set<std::string> expected = {"init_vbg",  "set_vbg_log_dir", "set_vbg_background", "set_vbg_mode",
                                          "start_vbg", "do_vbg",          "uninit_vbg"};
  std::set<std::string> found = defined_dynamic_symbols(BACKDROP_LIBRARY);
  // An empty set means that nothing was read or found; stopping here keeps that apart from a wrong
  // export list.
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found, expected);
}

}  // namespace
