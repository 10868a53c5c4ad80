#include "migration/src/ipc/log.h"

#include <cstring>

namespace migration::log {

std::string qualifiedName(const char* prettyFunction) {
  const std::string text = prettyFunction ? prettyFunction : "";
  // The name ends at the first '(' outside template brackets; it starts after
  // the last blank before that point, outside template brackets.
  int depth = 0;
  std::size_t end = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::size_t begin = 0;
  depth = 0;
  for (std::size_t i = end; i-- > 0;) {
    const char c = text[i];
    if (c == '>') ++depth;
    else if (c == '<' && depth > 0) --depth;
    else if (c == ' ' && depth == 0) {
      begin = i + 1;
      break;
    }
  }
  return text.substr(begin, end - begin);
}

void write(const char* logger, int level, const char* file, int line, const char* prettyFunction,
           const std::string& text) {
  DVOLog(DVOLogger_getLogger(logger), level, file, line, qualifiedName(prettyFunction).c_str(), text.c_str());
}

}  // namespace migration::log
