// Runs one script in a pane's web view and hands its result, as JSON text
// (UTF-8), to the command's script record. It does not register: the runtime
// holds the completion, which holds only the record. UI thread only.
#ifndef BROWSERHOST_WRAPPER_BASIC_EXEC_SCRIPTS_EVENT_LISTENER_H_
#define BROWSERHOST_WRAPPER_BASIC_EXEC_SCRIPTS_EVENT_LISTENER_H_

#include <memory>
#include <string>

#include "browserhost/base/evts.h"
#include "browserhost/wrapper/basic/event_listener.h"
#include "browserhost/wrapper/basic/self_register.h"
#include "hostlibs/com/com.h"

class ExecScriptsEventListener : public EventListener {
 public:
  static std::shared_ptr<ExecScriptsEventListener> Create(std::shared_ptr<WebViewPane> pane);

  ~ExecScriptsEventListener() override = default;
  virtual void Execute(wv2::SharedWString script, std::shared_ptr<evts::ScriptComplete> handler) = 0;

 protected:
  using EventListener::EventListener;
};

class ExecScriptsEventListenerImpl : public SelfRegister<ExecScriptsEventListenerImpl, ExecScriptsEventListener> {
 public:
  using SelfRegister::SelfRegister;
  void Execute(wv2::SharedWString script, std::shared_ptr<evts::ScriptComplete> handler) override;
};

// The runtime's result text as the client receives it: a JSON text parsed
// and written out again; one that does not parse as it came. Always UTF-8
// (an unpaired surrogate becomes U+FFFD); null reads as the empty text.
std::string ScriptResultText(LPCWSTR result_as_json);

#endif  // BROWSERHOST_WRAPPER_BASIC_EXEC_SCRIPTS_EVENT_LISTENER_H_
