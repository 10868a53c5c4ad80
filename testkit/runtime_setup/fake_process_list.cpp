// Stands in for the process list:
//   fake_process_list --text TEXT     prints TEXT and a line break
//   fake_process_list --file FILE     prints FILE's content (none: nothing)
//   fake_process_list --hostile       prints 20 MiB of bytes of every value
//   fake_process_list --fail          prints a line and exits 1
// Led by --tally FILE, each run first appends one line to FILE, so a test
// can count the looks.
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--tally") == 0) {
    if (FILE* f = std::fopen(argv[2], "a")) {
      std::fputs("look\n", f);
      std::fclose(f);
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "--text" && argc > 2) {
    std::printf("%s\n", argv[2]);
    return 0;
  }
  if (mode == "--file" && argc > 2) {
    if (FILE* f = std::fopen(argv[2], "rb")) {
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof(buffer), f)) > 0) std::fwrite(buffer, 1, n, stdout);
      std::fclose(f);
    }
    return 0;
  }
  if (mode == "--hostile") {
    char block[65536];
    for (size_t k = 0; k < sizeof(block); ++k) block[k] = static_cast<char>(k * 131);
    for (int k = 0; k < 320; ++k) {
      if (std::fwrite(block, 1, sizeof(block), stdout) != sizeof(block)) return 0;
    }
    return 0;
  }
  if (mode == "--fail") {
    std::printf("MicrosoftEdgeUpdate.exe\n");
    return 1;
  }
  return 2;
}
