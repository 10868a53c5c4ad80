#include "common/function_name/function_name.h"

#include <cstddef>

namespace parlune {

std::string qualified_function_name(std::string_view pretty_function) {
  // One spelling of an unnamed namespace, and no parenthesis or blank inside a name.
  std::string spelled(pretty_function);
  static constexpr std::string_view kClangAnonymous = "(anonymous namespace)";
  for (std::size_t at = spelled.find(kClangAnonymous); at != std::string::npos;
       at = spelled.find(kClangAnonymous, at)) {
    spelled.replace(at, kClangAnonymous.size(), "{anonymous}");
  }
  const std::string_view s(spelled);
  // Cut the parameter list: the first '(' outside template brackets, except
  // the one of "operator()".
  int depth = 0;
  std::size_t paren = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == '(' && depth == 0) {
      if (i >= 8 && s.substr(i - 8, 8) == "operator" && i + 1 < s.size() && s[i + 1] == ')') {
        ++i;
        continue;
      }
      paren = i;
      break;
    }
  }
  const std::string_view head = s.substr(0, paren);
  // Cut the return type: up to the last blank outside template brackets.
  depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      --depth;
    } else if (c == ' ' && depth == 0) {
      start = i + 1;
    }
  }
  std::string_view name = head.substr(start);
  // Cut the function's own template arguments ("f<int>" -> "f"); an operator's
  // name may end in '>' itself.
  if (!name.empty() && name.back() == '>' && name.find("operator") == std::string_view::npos) {
    depth = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') {
        ++depth;
      } else if (name[i] == '<' && --depth == 0) {
        name = name.substr(0, i);
        break;
      }
    }
  }
  return std::string(name);
}

}  // namespace parlune
