// Lets tests set the theme and see what the window library was asked to load.
#ifndef HOSTLIBS_QEL_TESTING_QEL_TESTING_H_
#define HOSTLIBS_QEL_TESTING_QEL_TESTING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "hostlibs/qel/qel.h"

namespace QEL::testing {

struct Load {
  HINSTANCE instance;
  std::string name;  // empty for a skin
  std::int32_t selector;
  std::string skin;  // empty for the resource XML
  bool found;
};

void setTheme(Theme theme);
std::vector<Load> loads();
// Forgets the loads and returns to the default theme.
void reset();

}  // namespace QEL::testing

#endif  // HOSTLIBS_QEL_TESTING_QEL_TESTING_H_
