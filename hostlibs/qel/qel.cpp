/*
 * Keeps a model of windows built from XML resources: parsed objects are stored per module, and
 * creating a window tree copies an object's attributes into one Node per window. Loading has to
 * come first, because creation looks the object id up among the stored ones. Messages go to a
 * window's handler first and then to the built-in answers, which read or change its Node. The
 * functions share one State behind one mutex, which is released before handlers run.
 */
#include "hostlibs/qel/qel.h"

#include <expat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/no_destructor.h"
#include "hostlibs/qel/testing/qel_testing.h"
#include "platform/text.h"

namespace QEL {
namespace {

constexpr char kWindowClass[] = "QELControl";

// One element of the resource XML (or of a skin): L<id> with its attributes
// and, for window trees, the ids of the elements nested in it.
struct Object {
  std::int32_t id = 0;
  std::map<std::string, std::string> attributes;
  std::vector<std::int32_t> children;
};

struct Node {
  std::int32_t objectId = 0;
  std::int32_t controlId = 0;
  std::string className;
  std::wstring text;
  std::int32_t picture = 0;
  std::string textColor;
  bool visible = true;
  bool enabled = true;
  bool checked = false;
  HWND parent = 0;
  std::vector<HWND> children;
  // Not owned: whoever sets it has to keep it alive, or clear it with subclassWindow, while the
  // window lives.
  MessageHandler* handler = nullptr;
  AsyncDialogRecord* dialog = nullptr;
};

// The mutex guards the other fields and g_last_instance. It is not recursive, so code that holds
// it must not call a function that takes it.
struct State {
  std::mutex mutex;
  Theme theme = kThemeDefault;
  std::vector<testing::Load> loads;
  std::map<HINSTANCE, std::map<std::int32_t, Object>> objects;
  std::map<HWND, Node> windows;
};

State& state() {
  static parlune::NoDestructor<State> s;
  return *s;
}

// Accepts 'L' followed by a positive decimal number that fits 32 bits: "L120" gives 120, while
// "L", "L0" and "L12a" are refused and leave id untouched.
bool objectId(const std::string& name, std::int32_t& id) {
  if (name.size() < 2 || name[0] != 'L') return false;
  char* end = nullptr;
  long value = std::strtol(name.c_str() + 1, &end, 10);
  if (*end != '\0' || value <= 0 || value > INT32_MAX) return false;
  id = static_cast<std::int32_t>(value);
  return true;
}

// Parses a resource: every L<id> element becomes an object; nesting below the
// second level is kept as children (the window trees).
bool parseObjects(const ModuleResource& resource, std::vector<Object>& out) {
  struct Parse {
    std::vector<Object>* out;
    std::vector<std::int32_t> open;  // ids of the open L elements (0 for others)
  } parse{&out, {}};
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return false;
  XML_SetUserData(parser, &parse);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* p = static_cast<Parse*>(data);
        std::int32_t id = 0;
        if (!objectId(name, id)) {
          // Each start tag pushes exactly one entry, so the end handler can pop without checking
          // the name. The 0 also keeps an L element directly inside this one from being attached
          // to an object further up.
          p->open.push_back(0);
          return;
        }
        Object object;
        object.id = id;
        for (int i = 0; attributes[i] != nullptr; i += 2) object.attributes[attributes[i]] = attributes[i + 1];
        // The open element was added to out when it started, so it can be found there by id. The
        // stack holds ids, not pointers, because push_back may move the objects.
        if (!p->open.empty() && p->open.back() != 0) {
          for (auto& parent : *p->out) {
            if (parent.id == p->open.back()) parent.children.push_back(id);
          }
        }
        p->out->push_back(std::move(object));
        p->open.push_back(id);
      },
      [](void* data, const XML_Char*) { static_cast<Parse*>(data)->open.pop_back(); });
  // The final 1 marks this buffer as the whole document, so a cut-off file is an error. Objects
  // read before an error stay in out; loadResource drops them.
  bool ok = XML_Parse(parser, reinterpret_cast<const char*>(resource.data), static_cast<int>(resource.size), 1) ==
            XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// "%27" -> "'", "%0d%0a" -> CR LF; a broken escape stays as it stands.
std::wstring decodeText(const std::string& text) {
  // Escapes are collected as bytes and converted once at the end, because one character may span
  // several escapes: "%c3%a9" gives two bytes that together are one letter.
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(text[i]);
    }
  }
  return platform::text::utf8_to_wide(bytes).value_or(std::wstring());
}

std::int32_t number(const std::map<std::string, std::string>& attributes, const char* key) {
  auto it = attributes.find(key);
  if (it == attributes.end() || it->second == "null") return 0;
  return static_cast<std::int32_t>(std::strtol(it->second.c_str(), nullptr, 10));
}

std::string text(const std::map<std::string, std::string>& attributes, const char* key) {
  auto it = attributes.find(key);
  return it == attributes.end() ? std::string() : it->second;
}

bool ensureClass() {
  static const bool registered = [] {
    platform::window::WindowClass windowClass;
    windowClass.name = kWindowClass;
    windowClass.procedure = &platform::window::def_window_proc;
    return platform::window::register_class(windowClass);
  }();
  return registered;
}

// REQUIRES: the state's mutex held.
HWND createLocked(State& s, const std::map<std::int32_t, Object>& objects, std::int32_t id, HWND parent) {
  auto found = objects.find(id);
  if (found == objects.end()) return 0;
  const Object& object = found->second;
  HWND window = platform::window::create_window(kWindowClass, parent == 0 ? platform::window::HWND_MESSAGE : parent);
  if (window == 0) return 0;
  Node node;
  node.objectId = id;
  node.controlId = number(object.attributes, "ID");
  node.className = text(object.attributes, "class");
  node.text = decodeText(text(object.attributes, "Text"));
  node.picture = number(object.attributes, "BkPic");
  node.textColor = text(object.attributes, "TextColor");
  if (node.textColor.empty()) node.textColor = text(object.attributes, "NormalTextColor");
  node.parent = parent;
  // Stored before the recursion, since each child adds itself to its parent's entry. A non-zero
  // parent must already be in the map, or the next line would insert an empty Node for it.
  s.windows[window] = std::move(node);
  if (parent != 0) s.windows[parent].children.push_back(window);
  for (std::int32_t child : object.children) createLocked(s, objects, child, window);
  return window;
}

// REQUIRES: the state's mutex held. Collects the window and its descendants.
void collect(State& s, HWND window, std::vector<HWND>& out) {
  // Depth first, each window before those below it; destroyWindow and getDlgItem depend on this
  // order.
  auto it = s.windows.find(window);
  if (it == s.windows.end()) return;
  out.push_back(window);
  for (HWND child : it->second.children) collect(s, child, out);
}

HINSTANCE g_last_instance = nullptr;

}  // namespace

Application* Application::current() {
  static Application application;
  return &application;
}

bool Application::loadResource(HINSTANCE instance, const char* name, std::int32_t selector, const char* skinName) {
  const char* wanted = name != nullptr ? name : skinName;
  const ModuleResource* resource =
      instance != nullptr && wanted != nullptr ? instance->find("HTML", wanted) : nullptr;
  std::vector<Object> parsed;
  bool found = resource != nullptr && parseObjects(*resource, parsed);
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.loads.push_back({instance, name ? name : "", selector, name ? "" : (skinName ? skinName : ""), found});
  if (!found) return false;
  auto& objects = s.objects[instance];
  if (name != nullptr) {
    objects.clear();
    // When an id occurs twice in the resource, the later element wins.
    for (Object& object : parsed) objects[object.id] = std::move(object);
  } else {
    for (Object& object : parsed) {
      // A skin changes attributes of known objects only: other ids are skipped, and class and
      // children stay as they were. With class "button" and Text "A" stored, a skin giving class
      // "x" and Text "B" leaves a "button" with Text "B".
      auto it = objects.find(object.id);
      if (it == objects.end()) continue;
      for (auto& [key, value] : object.attributes) {
        if (key != "class") it->second.attributes[key] = value;
      }
    }
  }
  g_last_instance = instance;
  return true;
}

Theme getTheme() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().theme;
}

const char* getThemeSkinName() {
  switch (getTheme()) {
    case kThemeDark:
      return "SKIN_DARK";
    case kThemeDistinct:
      return "SKIN_DISTINCT";
    default:
      return "SKIN_DEFAULT";
  }
}

HWND createFromObject(HINSTANCE instance, std::int32_t objectId, HWND parent) {
  if (!ensureClass()) return 0;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Refused here because createLocked would otherwise add an entry for a parent this layer does
  // not hold.
  if (parent != 0 && s.windows.count(parent) == 0) return 0;
  auto objects = s.objects.find(instance);
  if (objects == s.objects.end()) return 0;
  return createLocked(s, objects->second, objectId, parent);
}

HWND createAsyncDialog(HINSTANCE instance, std::int32_t objectId, AsyncDialogRecord& record,
                       MessageHandler* handler) {
  HWND dialog = createFromObject(instance, objectId, 0);
  if (dialog == 0) return 0;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    Node& node = state().windows[dialog];
    node.handler = handler;
    node.dialog = &record;
  }
  // The record is complete before WM_INITDIALOG goes out, because the handler may already use it,
  // even to end the dialog. In that case the returned handle no longer names a live window.
  record.parent = 0;
  record.dialog = dialog;
  sendMessage(dialog, WM_INITDIALOG, 0, 0);
  return dialog;
}

void endAsyncDialog(AsyncDialogRecord& record) {
  HWND dialog = record.dialog;
  // A second call finds no window and stops here, so the handler is told once. By then the windows
  // are gone, and the handle serves only to identify the dialog.
  if (!destroyWindow(dialog)) return;
  if (record.handler != nullptr) record.handler->OnDialogEnded(dialog);
}

bool destroyWindow(HWND window) {
  std::vector<HWND> doomed;
  {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    collect(s, window, doomed);
    if (doomed.empty()) return false;
    auto it = s.windows.find(window);
    if (it->second.parent != 0) {
      auto& siblings = s.windows[it->second.parent].children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    }
    for (HWND h : doomed) s.windows.erase(h);
  }
  // The platform calls run after the lock is released and from the leaves up: for A holding B
  // holding C, doomed is A, B, C and the calls go C, B, A.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) platform::window::destroy_window(*it);
  return true;
}

bool isWindow(HWND window) {
  std::lock_guard<std::mutex> lock(state().mutex);
  return window != 0 && state().windows.count(window) != 0;
}

HWND getDlgItem(HWND parent, std::int32_t id) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::vector<HWND> all;
  collect(s, parent, all);
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (s.windows[all[i]].controlId == id) return all[i];
  }
  return 0;
}

LRESULT sendMessage(HWND window, std::uint32_t message, WPARAM wparam, LPARAM lparam) {
  MessageHandler* handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().windows.find(window);
    if (it == state().windows.end()) return 0;
    handler = it->second.handler;
  }
  // The handler runs without the lock: it may create, destroy or message windows.
  LRESULT result = 0;
  if (handler != nullptr && handler->ProcessWindowMessage(window, message, wparam, lparam, result, 0)) return result;

  HWND parent = 0;
  {
    // Looked up again, since the handler may have destroyed the window while the lock was free.
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().windows.find(window);
    if (it == state().windows.end()) return 0;
    Node& node = it->second;
    switch (message) {
      case BM_GETCHECK:
        return node.checked ? 1 : 0;
      case BM_SETCHECK:
        node.checked = wparam == 1;
        return 0;
      case WM_SETTEXT:
        node.text = lparam != 0 ? std::wstring(reinterpret_cast<const wchar_t*>(lparam)) : std::wstring();
        return 1;
      case QEL_SETPICTURE:
        node.picture = static_cast<std::int32_t>(wparam);
        return 1;
      case WM_COMMAND:
        // Only remembered here: the forwarding call takes the same mutex, so it has to wait until
        // this block has released it. The climb ends at a handler that takes the message or at a
        // window without a parent.
        parent = node.parent;
        break;
      default:
        return 0;
    }
  }
  return parent != 0 ? sendMessage(parent, message, wparam, lparam) : 0;
}

bool enableWindow(HWND window, bool enable) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().windows.find(window);
  if (it == state().windows.end()) return false;
  bool was = it->second.enabled;
  it->second.enabled = enable;
  // True when the window was disabled before the call; false means it was enabled or is unknown.
  return !was;
}

bool setWindowPos(HWND window, std::uint32_t flags) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().windows.find(window);
  if (it == state().windows.end()) return false;
  // The flags are compared as whole values, not as bits, because SWP_SHOW and SWP_HIDE have their
  // low three bits in common. Other values change nothing but still return true.
  if (flags == SWP_SHOW) it->second.visible = true;
  if (flags == SWP_HIDE) it->second.visible = false;
  return true;
}

void subclassWindow(HWND window, MessageHandler* handler) {
  std::lock_guard<std::mutex> lock(state().mutex);
  auto it = state().windows.find(window);
  if (it != state().windows.end()) it->second.handler = handler;
}

void layoutAndShow(HWND window) { setWindowPos(window, SWP_SHOW); }

void enableParent(HWND) {}

namespace testing {

void setTheme(Theme theme) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().theme = theme;
}

std::vector<Load> loads() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().loads;
}

void reset() {
  std::lock_guard<std::mutex> lock(state().mutex);
  // Windows are left alone and still counted by liveWindows; they have to be destroyed separately.
  state().loads.clear();
  state().objects.clear();
  state().theme = kThemeDefault;
}

namespace {
// REQUIRES: the state's mutex held.
Control snapshot(State& s, HWND window) {
  const Node& node = s.windows[window];
  Control control;
  control.window = window;
  control.objectId = node.objectId;
  control.controlId = node.controlId;
  control.className = node.className;
  control.text = node.text;
  control.picture = node.picture;
  control.textColor = node.textColor;
  control.visible = node.visible;
  control.enabled = node.enabled;
  control.checked = node.checked;
  if (g_last_instance != nullptr && node.picture != 0) {
    // The colour is read from the stored objects now, not from the Node, so a skin applied after
    // the window was created shows up here.
    auto& objects = s.objects[g_last_instance];
    auto picture = objects.find(node.picture);
    if (picture != objects.end()) control.background = text(picture->second.attributes, "Color");
  }
  for (HWND child : node.children) control.children.push_back(snapshot(s, child));
  return control;
}
}  // namespace

std::optional<Control> tree(HWND window) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.windows.count(window) == 0) return std::nullopt;
  return snapshot(s, window);
}

const Control* findControl(const Control& tree, std::int32_t controlId) {
  // Checks a control before its children. The result points into tree, so it is valid only as long
  // as that copy lives.
  if (tree.controlId == controlId) return &tree;
  for (const Control& child : tree.children) {
    if (const Control* found = findControl(child, controlId)) return found;
  }
  return nullptr;
}

const Control* findObject(const Control& tree, std::int32_t objectId) {
  if (tree.objectId == objectId) return &tree;
  for (const Control& child : tree.children) {
    if (const Control* found = findObject(child, objectId)) return found;
  }
  return nullptr;
}

void click(HWND control) {
  std::int32_t id = 0;
  HWND parent = 0;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().windows.find(control);
    if (it == state().windows.end()) return;
    // The toggle comes before the message, so a handler that asks for BM_GETCHECK sees the new
    // state.
    if (it->second.className == "checkbox") it->second.checked = !it->second.checked;
    id = it->second.controlId;
    parent = it->second.parent;
  }
  // The id travels in the low 16 bits, so a larger one is cut: 70000 arrives as 4464. The lock is
  // released by now because sendMessage takes it.
  if (parent != 0) sendMessage(parent, WM_COMMAND, static_cast<WPARAM>(id & 0xFFFF), static_cast<LPARAM>(control));
}

std::size_t liveWindows() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().windows.size();
}

std::vector<HWND> topLevelWindows() {
  std::lock_guard<std::mutex> lock(state().mutex);
  std::vector<HWND> out;
  for (const auto& [window, node] : state().windows) {
    if (node.parent == 0) out.push_back(window);
  }
  return out;
}

}  // namespace testing
}  // namespace QEL
