// Stands in for the runtime's bootstrapper: with the arguments "/silent"
// "/install" it marks the runtime installed by creating the file named in
// $FAKE_RUNTIME_MARKER, and exits 0; with other arguments it exits 3.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "/silent") != 0 || std::strcmp(argv[2], "/install") != 0) return 3;
  const char* marker = std::getenv("FAKE_RUNTIME_MARKER");
  if (marker == nullptr) return 4;
  FILE* f = std::fopen(marker, "w");
  if (f == nullptr) return 5;
  std::fputs("installed\n", f);
  std::fclose(f);
  return 0;
}
