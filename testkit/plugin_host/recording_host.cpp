/*
 * Plays the client towards a plug-in and writes the calls it gets as lines of a record, with
 * fields separated by bars. The plug-in reaches the host's interfaces through QueryInterface,
 * where the options decide which optional ones exist, and looks services up by name through the
 * locator. Text passes through Record::field before it is joined into a line, and Record::write
 * puts the line out whole. Log messages are also kept in memory, where logged searches them.
 */
#include "testkit/plugin_host/recording_host.h"

#include <vector>

#include "hostlibs/com/bstr.h"
#include "platform/text.h"

namespace plugin_host {
namespace {

// Text that cannot be converted becomes a marker, so the log line is still written.
std::string narrow(const std::wstring& text) {
  return platform::text::wide_to_utf8(text).value_or("<invalid text>");
}

// A null BSTR and an empty one differ for the plug-in's callers.
std::string bstrField(BSTR text) { return text == nullptr ? "<null>" : Record::field(com::BstrToUtf8(text)); }

}  // namespace

// Does not escape: callers pass fields through field first. The lock keeps lines of several
// threads apart, and the flush lets the lines written so far outlast a crash of the process.
void Record::write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fputs(line.c_str(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

// Keeps a field on one line and its bars apart from separators: a|b becomes a\|b. A newline
// becomes a backslash and n, while a backslash already in the text is doubled, so the two stay
// distinct.
std::string Record::field(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '|' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

HRESULT RecordingHost::QueryInterface(REFIID riid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // Each cast selects the base whose method table the caller expects; a plain this could point at
  // the wrong one. IUnknown gets the same pointer as the plug-in host, as COM identity requires.
  if (IsEqualGUID(riid, IUnknown::kIid) || IsEqualGUID(riid, IParlunePluginHost::kIid)) {
    *object = static_cast<IParlunePluginHost*>(this);
  } else if (IsEqualGUID(riid, IParluneShellMenu::kIid) && options.shellMenu) {
    *object = static_cast<IParluneShellMenu*>(this);
  } else if (IsEqualGUID(riid, IParluneMessageBox::kIid) && options.messageBox) {
    *object = static_cast<IParluneMessageBox*>(this);
  } else {
    return E_NOINTERFACE;
  }
  // The new reference belongs to the caller, who must release it.
  AddRef();
  return S_OK;
}

void RecordingHost::log(std::int32_t level, const char* sourceFile, std::string moduleName, std::int32_t line,
                        const char* functionName, const std::wstring& message) {
  {
    // Guards only the list and is released before the record takes its own lock. A message can
    // therefore be found by logged shortly before its line is in the file.
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
  }
  record_.write("log|" + std::to_string(level) + "|" + Record::field(sourceFile ? sourceFile : "<null>") + "|" +
                Record::field(moduleName) + "|" + std::to_string(line) + "|" +
                Record::field(functionName ? functionName : "<null>") + "|" + Record::field(narrow(message)));
}

// With logLevel 2, levels up to 2 give 1 and level 3 gives 0. This only answers the question: log
// records whatever it is given.
std::uint8_t RecordingHost::isLogEnabled(std::int32_t level) { return level <= options.logLevel ? 1 : 0; }

std::int32_t RecordingHost::newCommandId() {
  std::int32_t id = nextCommandId_++;
  lastCommandId_ = id;
  record_.write("command-id|" + std::to_string(id));
  return id;
}

// Compares the handle only and never looks inside it.
std::string RecordingHost::menuName(void* menu) const { return menu == hubMenu_ ? "hub-menu" : "other-menu"; }

HRESULT RecordingHost::addItem(void* menu, BSTR menuName, std::int32_t commandId, BSTR commandName,
                               BSTR displayText, std::int32_t value1, std::int32_t value2, std::int32_t value3,
                               std::int32_t value4, std::int32_t value5) {
  // this-> is needed because the parameter menuName hides the method.
  record_.write("menu-add|" + this->menuName(menu) + "|" + bstrField(menuName) + "|" + std::to_string(commandId) +
                "|" + bstrField(commandName) + "|" + bstrField(displayText) + "|" + std::to_string(value1) + " " +
                std::to_string(value2) + " " + std::to_string(value3) + " " + std::to_string(value4) + " " +
                std::to_string(value5));
  return S_OK;
}

HRESULT RecordingHost::removeItem(void* menu, std::int32_t commandId) {
  record_.write("menu-remove|" + menuName(menu) + "|" + std::to_string(commandId));
  return S_OK;
}

HRESULT RecordingHost::show(std::int32_t value1, std::int32_t value2, MessageBoxRequest request, std::int32_t value3,
                            std::int32_t* answer, std::int32_t value4) {
  if (answer == nullptr) {
    record_.write("box|<no answer>");
    return E_POINTER;
  }
  std::string labels;
  for (BSTR label : request.buttonLabels) labels += (labels.empty() ? "" : " ") + bstrField(label);
  // answer is read before it is written, so the line ends with both values: a preset of 1 and a
  // boxAnswer of 6 give 1|6, and without a boxAnswer 1|1.
  const std::int32_t preset = *answer;
  if (options.boxAnswer) *answer = *options.boxAnswer;
  record_.write("box|" + std::to_string(value1) + " " + std::to_string(value2) + " " + std::to_string(value3) + " " +
                std::to_string(value4) + "|" + bstrField(request.applicationTitle) + "|" + bstrField(request.title) +
                "|" + bstrField(request.text) + "|" + bstrField(request.fourth) + "|" +
                std::to_string(request.flag) + "|" + std::to_string(request.firstNumber) + "|" +
                std::to_string(request.kind) + "|" + std::to_string(request.secondNumber) + "|" + labels + "|" +
                std::to_string(preset) + "|" + std::to_string(*answer));
  return S_OK;
}

bool RecordingHost::logged(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::wstring& message : messages_) {
    // Exact match of the whole message, on the text before conversion and escaping.
    if (message == text) return true;
  }
  return false;
}

void* RecordingLocator::getService(BSTR name) {
  std::string text = name == nullptr ? "<null>" : com::BstrToUtf8(name);
  // A null name has become "<null>" and so finds nothing. The pointer is handed out without adding
  // a reference.
  void* service = text == "ParluneServiceFactory" ? factory_ : nullptr;
  record_.write("locator|" + Record::field(text) + "|" + (service ? "found" : "none"));
  return service;
}

}  // namespace plugin_host
