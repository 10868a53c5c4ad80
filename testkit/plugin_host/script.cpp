/*
 * Drives a plug-in module through its life by text commands: Session::run takes one command
 * already split into words, acts on the module, the host object or the client's services, and
 * returns false with a reason when a step fails. The load command fills module_, canUnloadNow_ and
 * plugin_, so it must come before the commands that use the plug-in object; host options,
 * configuration and the waits on files or threads work without it. Once the object exists, the
 * HRESULT of an init, event or uninit call is recorded and does not fail the command. Waits built
 * on waitFor pump the UI queue before each look, so posted window work goes on meanwhile.
 */
#include "testkit/plugin_host/script.h"

#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <typeinfo>

#include "platform/no_destructor.h"
#include "hostlibs/com/bstr.h"
#include "hostlibs/dvounified/client_services.h"
#include "hostlibs/qel/qel.h"
#include "hostlibs/qel/testing/qel_testing.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/window.h"
#include "testkit/wait/wait.h"

namespace plugin_host {
namespace {

// Modules kept mapped until the process ends (reachable, so no leak).
std::vector<std::unique_ptr<platform::module::Library>>& keptModules() {
  static parlune::NoDestructor<std::vector<std::unique_ptr<platform::module::Library>>> kept;
  return *kept;
}

// Accepts the text only when all of it is a number. Base 0 lets the prefix choose: "16" and "0x10"
// both give 16, "010" gives 8. "12x" leaves end at the "x" and is refused, though out then already
// holds 12, so callers must not use out after a false.
bool parseNumber(const std::string& text, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would refuse a
  // good number.
  errno = 0;
  out = std::strtol(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0';
}

// The length is 32 hex digits, 4 hyphens and 2 braces, 38 in all. The eleven fields must all be
// read; tail is filled only when something follows the closing brace, which makes the count 12 and
// refuses the text. On failure out is untouched.
bool parseGuid(const std::string& text, GUID& out) {
  unsigned long d1;
  unsigned d2, d3, b[8];
  char tail;
  if (text.size() != 38 ||
      std::sscanf(text.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5], &b[6], &b[7], &tail) != 11) {
    return false;
  }
  out.Data1 = static_cast<std::uint32_t>(d1);
  out.Data2 = static_cast<std::uint16_t>(d2);
  out.Data3 = static_cast<std::uint16_t>(d3);
  for (int i = 0; i < 8; ++i) out.Data4[i] = static_cast<std::uint8_t>(b[i]);
  return true;
}

// The cast keeps the bits of a negative failure code: E_NOINTERFACE prints as 0x80004002, S_OK as
// 0x00000000. Ten characters and the terminator fit the buffer.
std::string hresult(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
  return text;
}

// The words after the first `skip`, joined by single spaces.
std::string rest(const std::vector<std::string>& words, std::size_t skip) {
  // With {"wait-line", "f", "a", "b"} and skip 2 this gives "a b"; a skip at or past the end gives
  // an empty string.
  std::string out;
  for (std::size_t i = skip; i < words.size(); ++i) out += (i > skip ? " " : "") + words[i];
  return out;
}

// The threads of this process, from the kernel's list.
std::size_t threadCount();

// The count before any module ran. A sanitizer's runtime starts a thread of
// its own with the process's first other thread, so one thread is started and
// joined first to have that one counted too.
std::size_t baselineThreads() {
  std::thread([] {}).join();
  return threadCount();
}

// Each entry of the task directory is one thread. An error ends the loop without throwing, and the
// count reached so far is returned.
std::size_t threadCount() {
  std::error_code ec;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// Services are looked up by the type's implementation name from typeid. The result is null when
// there is no such service or it is of another type, so callers test it.
std::shared_ptr<DVOUnified::ConfigService> configService(DVOUnified::ServiceFactory& factory) {
  return std::dynamic_pointer_cast<DVOUnified::ConfigService>(
      factory.getService(typeid(DVOUnified::ConfigService).name()));
}

}  // namespace

// Threads already running here count as the program's own. One that the program starts later and
// keeps would hold up wait-threads, which compares against this number.
Session::Session(Record& record, std::shared_ptr<DVOUnified::ServiceFactory> factory, int waitSeconds)
    : record_(record),
      factory_(std::move(factory)),
      waitSeconds_(waitSeconds),
      threadsAtStart_(baselineThreads()),
      host_(record, &hubMenu_) {
  platform::window::ensure_queue();
}

Session::~Session() {
  // Done in the body because host_ and locator_ are still alive here, should the plug-in call them
  // while it is being released. After the release command plugin_ is null and nothing is released
  // twice.
  if (plugin_ != nullptr) plugin_->Release();
  // The module stays mapped until the process ends: the window classes and
  // posted work it left with the window system point into it.
  if (module_) keptModules().push_back(std::move(module_));
}

bool Session::load(const std::string& path, const std::string& classId, std::string& why) {
  GUID clsid;
  // The comma form, used throughout, stores the reason and then returns false.
  if (!parseGuid(classId, clsid)) return why = "bad class id", false;
  // dlopen searches the library path for a name without a slash, so a full path makes certain
  // which file is loaded.
  if (path.empty() || path[0] != '/') return why = "the module path must be absolute", false;
  std::string error;
  module_ = platform::module::Library::open(path, &error);
  if (!module_) return why = "dlopen: " + error, false;
  auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(module_->symbol("DllGetClassObject"));
  canUnloadNow_ = reinterpret_cast<DllCanUnloadNowFn>(module_->symbol("DllCanUnloadNow"));
  if (getClassObject == nullptr || canUnloadNow_ == nullptr) return why = "missing server functions", false;
  IClassFactory* classFactory = nullptr;
  HRESULT result = getClassObject(clsid, IClassFactory::kIid, reinterpret_cast<void**>(&classFactory));
  // Written before the check, so that a failing code is in the record too.
  record_.write("DllGetClassObject|" + hresult(result));
  if (result != S_OK || classFactory == nullptr) return why = "no class factory", false;
  result = classFactory->CreateInstance(nullptr, IParlunePlugin::kIid, reinterpret_cast<void**>(&plugin_));
  // Released whether or not an object was made; the object has its own reference in plugin_.
  classFactory->Release();
  record_.write("CreateInstance|" + hresult(result));
  if (result != S_OK || plugin_ == nullptr) return why = "no plug-in object", false;
  return true;
}

// The condition is tested again after each pass over the queue, so done may run many times and
// should only look.
bool Session::waitFor(const std::function<bool()>& done) {
  return testkit::wait_until(
      [&] {
        platform::window::pump(0);
        return done();
      },
      std::chrono::seconds(waitSeconds_));
}

std::uintptr_t Session::wizard() const {
  // The foreground window counts only if it belongs to the window library. A result of 0, meaning
  // no such window at all, is what wait-closed waits for.
  std::uintptr_t window = platform::window::foreground_window();
  if (window != 0 && QEL::isWindow(window)) return window;
  // A window made again without being brought to the front: the newest.
  std::vector<std::uintptr_t> windows = QEL::testing::topLevelWindows();
  return windows.empty() ? 0 : windows.back();
}

// words must hold at least the command itself, as words[0] is read unchecked. Options and
// arguments follow it, and args counts them.
bool Session::run(const std::vector<std::string>& words, std::string& why) {
  const std::string& command = words[0];
  const std::size_t args = words.size() - 1;
  if (command == "load") {
    if (args != 2) return why = "load <module path> <class id>", false;
    return load(words[1], words[2], why);
  }
  if (command == "host") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      const std::string& option = words[i];
      long value = 0;
      // "log-level=3" splits into "log-level" and "3". Without "=" the whole option is the key and
      // the text is empty, which parseNumber refuses. Options take effect one by one, so those
      // before a bad one stay set.
      std::size_t equals = option.find('=');
      std::string key = option.substr(0, equals);
      std::string text = equals == std::string::npos ? "" : option.substr(equals + 1);
      // Tested before the number is parsed, as "preset" is the one value that is not a number.
      if (key == "answer" && text == "preset") {
        host_.options.boxAnswer.reset();
        continue;
      }
      if (!parseNumber(text, value)) return why = "bad host option " + option, false;
      if (key == "shell-menu") {
        host_.options.shellMenu = value != 0;
      } else if (key == "message-box") {
        host_.options.messageBox = value != 0;
      } else if (key == "answer") {
        host_.options.boxAnswer = static_cast<std::int32_t>(value);
      } else if (key == "log-level") {
        host_.options.logLevel = static_cast<std::int32_t>(value);
      } else {
        return why = "unknown host option " + option, false;
      }
    }
    return true;
  }
  if (command == "wait-config" || command == "set-config" || command == "config") {
    auto config = configService(*factory_);
    if (!config) return why = "the client has no configuration service", false;
    if (command == "config") {
      if (args != 1) return why = "config <key>", false;
      DVOUnified::ConfigEntry entry = config->getEntry(words[1]);
      // An undefined entry is told apart from one defined as empty; a value that cannot be turned
      // into UTF-8 is written as "?".
      record_.write("config|" + Record::field(words[1]) + "|" +
                    (entry.defined ? Record::field(platform::text::wide_to_utf8(entry.value).value_or("?"))
                                   : "<undefined>"));
      return true;
    }
    // A key alone is enough: the value is then empty. Further words are joined, so a value may
    // hold spaces.
    if (args < 1) return why = command + " <key> <value>", false;
    std::wstring value = platform::text::utf8_to_wide(rest(words, 2)).value_or(L"");
    if (command == "set-config") {
      config->setValue(words[1], value);
      return true;
    }
    return waitFor([&] { return config->getEntry(words[1]).value == value; }) || (why = "timed out", false);
  }
  if (command == "wait-line") {
    if (args < 2) return why = "wait-line <file> <line>", false;
    const std::string wanted = rest(words, 2);
    // The file is opened afresh for each look, so lines added since are seen and a file not yet
    // there just means waiting on. The whole line must match.
    return waitFor([&] {
             std::ifstream in(words[1]);
             for (std::string text; std::getline(in, text);) {
               if (text == wanted) return true;
             }
             return false;
           }) ||
           (why = "timed out", false);
  }
  if (command == "wait-threads") {
    // Not an equality test: a thread counted at the start may have ended since, which leaves
    // fewer.
    return waitFor([&] { return threadCount() <= threadsAtStart_; }) || (why = "timed out", false);
  }
  // Calls wait_until directly, because waitFor would pump before the look and the count of that
  // pass would be lost.
  if (command == "settle") {
    // Until a pass over the UI queue finds nothing waiting: what was posted
    // before, and what that posted in turn, has been handled.
    return testkit::wait_until([] { return platform::window::pump(0) == 0; }, std::chrono::seconds(waitSeconds_)) ||
           (why = "timed out", false);
  }
  if (command == "pump") {
    long ms = 0;
    if (args != 1 || !parseNumber(words[1], ms) || ms < 0) return why = "pump <ms>", false;
    // Real time passes here, as in a client busy with its own work; a script
    // waits for a state with settle or the wait commands instead.
    const auto end = platform::Clock::real().steady_now() + std::chrono::milliseconds(ms);
    while (platform::Clock::real().steady_now() < end) platform::window::pump(10);
    return true;
  }

  // Everything below needs the plug-in object.
  if (plugin_ == nullptr && command != "can-unload") return why = "no plug-in object", false;
  if (command == "init") {
    std::string mode = args >= 1 ? words[1] : "factory";
    if (mode != "factory" && mode != "no-factory" && mode != "no-locator") return why = "bad init mode", false;
    // With no-factory the plug-in gets a locator that answers null; with no-locator it makes no
    // new one. The locator is a member so that it outlives the call, and factory_ keeps the raw
    // pointer inside it valid.
    if (mode != "no-locator") {
      locator_ = std::make_unique<RecordingLocator>(record_, mode == "factory" ? factory_.get() : nullptr);
    }
    HRESULT result = plugin_->initializePlugin(&host_, locator_.get());
    record_.write("initializePlugin|" + hresult(result));
    return true;
  }
  if (command == "menu-loaded" || command == "menu-unloaded" || command == "menu-command") {
    // A successful QueryInterface adds a reference, so every path past it must release events, the
    // bad-id return included.
    IParluneShellMenuEvents* events = nullptr;
    if (plugin_->QueryInterface(IParluneShellMenuEvents::kIid, reinterpret_cast<void**>(&events)) != S_OK) {
      return why = "no shell-menu events", false;
    }
    HRESULT result = S_OK;
    if (command == "menu-loaded") {
      BSTR name = com::AllocBstrUtf8(rest(words, 1));
      result = events->onShellMenuLoaded(&hubMenu_, name, nullptr);
      SysFreeString(name);
    } else if (command == "menu-unloaded") {
      result = events->onShellMenuUnloaded(&hubMenu_);
    } else {
      // Stays 0 when the plug-in has not yet asked for a command id and none is given.
      long id = host_.lastCommandId();
      if (args >= 1 && !parseNumber(words[1], id)) {
        events->Release();
        return why = "bad command id", false;
      }
      result = events->onShellMenuCommandExecuted(static_cast<std::int32_t>(id), 0, nullptr, 0);
    }
    events->Release();
    record_.write(command + "|" + hresult(result));
    return true;
  }
  if (command == "hub-loaded" || command == "hub-unloaded") {
    IParluneHubEvents* events = nullptr;
    if (plugin_->QueryInterface(IParluneHubEvents::kIid, reinterpret_cast<void**>(&events)) != S_OK) {
      return why = "no hub events", false;
    }
    HRESULT result = command == "hub-loaded" ? events->onHubLoaded(0, 0, 0) : events->onHubUnloaded(0);
    events->Release();
    record_.write(command + "|" + hresult(result));
    return true;
  }
  if (command == "click") {
    long id = 0;
    if (args != 1 || !parseNumber(words[1], id)) return why = "click <control id>", false;
    std::uintptr_t dialog = wizard();
    if (dialog == 0) return why = "no wizard", false;
    std::uintptr_t control = QEL::getDlgItem(dialog, static_cast<std::int32_t>(id));
    if (control == 0) return why = "no such control", false;
    auto tree = QEL::testing::tree(control);
    // A user cannot click such a control, so the command fails here and sends nothing. An empty
    // tree is treated the same way.
    if (!tree || !tree->visible || !tree->enabled) return why = "the control is hidden or disabled", false;
    QEL::testing::click(control);
    return true;
  }
  if (command == "close") {
    std::uintptr_t dialog = wizard();
    if (dialog == 0) return why = "no wizard", false;
    // The command succeeds whatever the wizard does with the message; wait-closed tells whether it
    // went.
    QEL::sendMessage(dialog, QEL::WM_CLOSE, 0, 0);
    return true;
  }
  if (command == "wait-object") {
    long id = 0;
    if (args != 1 || !parseNumber(words[1], id)) return why = "wait-object <object id>", false;
    // The window is looked up again each time, as it may not exist yet or may be replaced while
    // waiting.
    return waitFor([&] {
             std::uintptr_t dialog = wizard();
             auto tree = dialog ? QEL::testing::tree(dialog) : std::nullopt;
             return tree && QEL::testing::findObject(*tree, static_cast<std::int32_t>(id)) != nullptr;
           }) ||
           (why = "timed out", false);
  }
  if (command == "wait-closed") {
    return waitFor([&] { return wizard() == 0; }) || (why = "timed out", false);
  }
  if (command == "wait-log") {
    std::wstring message = platform::text::utf8_to_wide(rest(words, 1)).value_or(L"");
    return waitFor([&] { return host_.logged(message); }) || (why = "timed out", false);
  }
  if (command == "uninit") {
    record_.write("uninitializePlugin|" + hresult(plugin_->uninitializePlugin(0)));
    return true;
  }
  if (command == "release") {
    ULONG left = plugin_->Release();
    // Keeps the destructor from releasing again and makes later commands that need the object fail
    // with a reason.
    plugin_ = nullptr;
    record_.write("release|" + std::to_string(left));
    return true;
  }
  // Needs only the module's function, so it also works after release, when plugin_ is null.
  if (command == "can-unload") {
    if (canUnloadNow_ == nullptr) return why = "no module", false;
    record_.write("DllCanUnloadNow|" + hresult(canUnloadNow_()));
    return true;
  }
  return why = "unknown command", false;
}

}  // namespace plugin_host
