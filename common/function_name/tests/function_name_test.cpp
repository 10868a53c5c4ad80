/*
 * Runs a table of compiler-style function signatures through the name extraction and compares each
 * result with the expected qualified name, including an empty input.
 */
#include "common/function_name/function_name.h"

#include <gtest/gtest.h>

namespace {

// Both compilers' spellings of one function give one name.
TEST(QualifiedFunctionName, AsEitherCompilerSpellsThem) {
  // In the lambda row the first parenthesis follows "run", so the lambda part is dropped with the
  // parameters. Template arguments stay on a class, as in "C<T>::f", but go from the function
  // itself, as in "g<T>".
  const struct {
    const char* pretty;
    const char* name;
  } cases[] = {
      {"int main(int, char**)", "main"},
      {"void stack_trace::VelmoraStackWalker::OnOutput(const char*)", "stack_trace::VelmoraStackWalker::OnOutput"},
      {"velmora::A::run()::<lambda()>", "velmora::A::run"},
      {"std::vector<int> ns::make(std::map<int, int>) [with T = int]", "ns::make"},
      {"void ns::C<T>::f() [with T = int]", "ns::C<T>::f"},
      {"bool ns::X::operator()(int) const", "ns::X::operator()"},
      {"void mediapipe::{anonymous}::ns::Widget::Work()", "mediapipe::{anonymous}::ns::Widget::Work"},
      {"void mediapipe::(anonymous namespace)::ns::Widget::Work()", "mediapipe::{anonymous}::ns::Widget::Work"},
      {"virtual void ns::(anonymous namespace)::T_Test::TestBody()", "ns::{anonymous}::T_Test::TestBody"},
      {"int (anonymous namespace)::f(int)", "{anonymous}::f"},
      {"std::vector<int> a::(anonymous namespace)::b::(anonymous namespace)::g<T>(T) [T = int]",
       "a::{anonymous}::b::{anonymous}::g"},
      {"", ""},
  };
  // The input is printed on failure to identify the row.
  for (const auto& c : cases) EXPECT_EQ(parlune::qualified_function_name(c.pretty), c.name) << c.pretty;
}

}  // namespace
