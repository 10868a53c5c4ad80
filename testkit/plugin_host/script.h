// The commands plugin_host runs, one a line ("#" starts a comment line):
//
//   load <module path> <class id {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}>
//       dlopen by full path, DllGetClassObject for IClassFactory, then
//       CreateInstance for IParlunePlugin
//   host shell-menu=0|1 message-box=0|1 answer=<n>|preset log-level=<n>
//   init [factory|no-factory|no-locator]    initializePlugin
//   menu-loaded <name> | menu-unloaded | menu-command [<id>]
//       the shell-menu events (the id defaults to the last one handed out)
//   hub-loaded | hub-unloaded               the hub events
//   click <control id>                      in the wizard, as a user clicks
//   close                                   the wizard's caption close
//   wait-object <object id> | wait-closed | wait-log <message> |
//   wait-config <key> <value> |
//   wait-line <file> <line>                 pump the UI queue until it holds
//                                           (a peer's file holds that line)
//   wait-threads                            until the threads that the module
//                                           started have ended, as a client
//                                           that shuts down waits for them
//   settle                                  pump the UI queue until nothing
//                                           is waiting in it
//   pump <ms>                               pump the UI queue for a while
//   set-config <key> <value> | config <key> the client's configuration
//   uninit | release | can-unload          teardown and DllCanUnloadNow
//
// The wizard is the foreground window, or else (made again without being
// brought to the front) the newest top-level window of the window library,
// as a user sees it on the screen. Each command writes "ok|<command>" or "fail|<command>|<why>" to the
// record after what it caused; the first failure ends the script.
#ifndef TESTKIT_PLUGIN_HOST_SCRIPT_H_
#define TESTKIT_PLUGIN_HOST_SCRIPT_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostlibs/dvounified/service_factory.h"
#include "platform/module.h"
#include "testkit/plugin_host/recording_host.h"

namespace plugin_host {

class Session {
 public:
  Session(Record& record, std::shared_ptr<DVOUnified::ServiceFactory> factory, int waitSeconds);
  ~Session();
  // False with a reason when the command failed or is not known.
  bool run(const std::vector<std::string>& words, std::string& why);

 private:
  bool load(const std::string& path, const std::string& classId, std::string& why);
  bool waitFor(const std::function<bool()>& done);
  std::uintptr_t wizard() const;

  Record& record_;
  std::shared_ptr<DVOUnified::ServiceFactory> factory_;
  int waitSeconds_;
  std::size_t threadsAtStart_;  // before any module was loaded
  int hubMenu_ = 0;  // its address is the hub menu's identity
  RecordingHost host_;
  std::unique_ptr<RecordingLocator> locator_;
  std::unique_ptr<platform::module::Library> module_;
  DllCanUnloadNowFn canUnloadNow_ = nullptr;
  IParlunePlugin* plugin_ = nullptr;
};

}  // namespace plugin_host

#endif  // TESTKIT_PLUGIN_HOST_SCRIPT_H_
