// Stands in for the elevation program:
//   fake_elevate --run [--env NAME=VALUE]... [--log FILE] PROGRAM ARGS...   runs PROGRAM, exits with its code
//   fake_elevate --refuse PROGRAM ARGS...                       the user dismissed the prompt (126)
//   fake_elevate --fail PROGRAM ARGS...                         not authorised (127)
// --log FILE appends PROGRAM and ARGS, one line, to FILE.
// --replace FILE SOURCE first rewrites FILE with SOURCE's bytes, as the user
// could between the check of a downloaded file and its start.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  int i = 2;
  std::string log;
  while (i + 1 < argc && (std::strcmp(argv[i], "--env") == 0 || std::strcmp(argv[i], "--log") == 0 ||
                          std::strcmp(argv[i], "--replace") == 0)) {
    if (std::strcmp(argv[i], "--env") == 0) {
      putenv(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--log") == 0) {
      log = argv[i + 1];
    } else {
      if (i + 2 >= argc) return 2;
      std::ifstream in(argv[i + 2], std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream(argv[i + 1], std::ios::binary | std::ios::trunc) << bytes;
      ++i;
    }
    i += 2;
  }
  if (i >= argc) return 2;
  if (!log.empty()) {
    if (FILE* f = std::fopen(log.c_str(), "a")) {
      for (int k = i; k < argc; ++k) std::fprintf(f, "%s%s", k > i ? " " : "", argv[k]);
      std::fprintf(f, "\n");
      std::fclose(f);
    }
  }
  if (mode == "--refuse") return 126;
  if (mode == "--fail") return 127;
  if (mode != "--run") return 2;
  execv(argv[i], argv + i);
  return 127;
}
