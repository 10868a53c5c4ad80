// xdg-open as tests see it. Every call appends one record to the file named
// by PARLUNE_XDG_OPEN_LOG:
//   the number of arguments, then each argument on a line of its own,
//   with "\" written as "\\" and a line break as "\n".
// When PARLUNE_XDG_OPEN_THEN names a file (one argument a line: a program's
// absolute path, then its first arguments), the recorder then becomes that
// program, with the arguments it was given appended, so that "opening" an
// address starts the peer that the address is meant for.
//
// Exit status: 0 when recorded (or the peer's own), 3 when the record could
// not be written, 4 when the peer could not be started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

bool record(const char* path, int argc, char** argv) {
  std::string text = std::to_string(argc - 1) + "\n";
  for (int i = 1; i < argc; ++i) text += escape(argv[i]) + "\n";
  // One write of the whole record, so that openers running at once never
  // interleave their lines.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* log = std::getenv("PARLUNE_XDG_OPEN_LOG"); log != nullptr && *log != '\0') {
    if (!record(log, argc, argv)) {
      std::fprintf(stderr, "xdg-open recorder: cannot write %s\n", log);
      return 3;
    }
  }
  const char* then = std::getenv("PARLUNE_XDG_OPEN_THEN");
  if (then == nullptr || *then == '\0') return 0;
  std::vector<std::string> command;
  std::ifstream in(then);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) command.push_back(line);
  }
  if (command.empty() || command[0][0] != '/') {
    std::fprintf(stderr, "xdg-open recorder: %s names no absolute program\n", then);
    return 4;
  }
  for (int i = 1; i < argc; ++i) command.emplace_back(argv[i]);
  std::vector<char*> args;
  for (std::string& arg : command) args.push_back(arg.data());
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::perror("xdg-open recorder: exec");
  return 4;
}
