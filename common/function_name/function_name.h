// The name of a function as log records carry it: "ns::Class::function" out
// of what the compiler spells as __PRETTY_FUNCTION__, with no return type, no
// parameter list and no template arguments of the function itself. gcc's and
// clang's spellings give one name (clang's "(anonymous namespace)" reads as
// gcc's "{anonymous}").
#ifndef COMMON_FUNCTION_NAME_FUNCTION_NAME_H_
#define COMMON_FUNCTION_NAME_FUNCTION_NAME_H_

#include <string>
#include <string_view>

namespace parlune {

std::string qualified_function_name(std::string_view pretty_function);

}  // namespace parlune

#endif  // COMMON_FUNCTION_NAME_FUNCTION_NAME_H_
