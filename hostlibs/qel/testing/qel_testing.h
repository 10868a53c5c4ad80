// Lets tests set the theme, see what the window library was asked to load,
// read the live control tree and click controls.
#ifndef HOSTLIBS_QEL_TESTING_QEL_TESTING_H_
#define HOSTLIBS_QEL_TESTING_QEL_TESTING_H_

#include <cstdint>
#include <optional>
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

struct Control {
  HWND window = 0;
  std::int32_t objectId = 0;
  std::int32_t controlId = 0;  // 0 when the element has no ID
  std::string className;
  std::wstring text;           // percent escapes decoded
  std::int32_t picture = 0;    // BkPic, 0 for none
  std::string textColor;       // TextColor or NormalTextColor
  std::string background;      // for the dialog: the colour of its BkPic
  bool visible = true;
  bool enabled = true;
  bool checked = false;
  std::vector<Control> children;
};

void setTheme(Theme theme);
std::vector<Load> loads();
// Forgets the loads and the loaded objects and returns to the default theme.
void reset();

// The tree below and including `window`; nullopt for no window.
std::optional<Control> tree(HWND window);
// The first control of `tree` with that control id or object id.
const Control* findControl(const Control& tree, std::int32_t controlId);
const Control* findObject(const Control& tree, std::int32_t objectId);
// What a click does: a check box toggles, then WM_COMMAND with the control id
// goes to the control's parent.
void click(HWND control);
// The number of windows this layer holds (all threads).
std::size_t liveWindows();
// The windows of this layer that have no parent (all threads), oldest first.
std::vector<HWND> topLevelWindows();

}  // namespace QEL::testing

#endif  // HOSTLIBS_QEL_TESTING_QEL_TESTING_H_
