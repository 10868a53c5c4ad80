// The wrapper's navigation and script listeners are not part of this build
// yet: until they are, commands 4 to 7 reach no listener.
#include "browserhost/wv2/handlers/listeners.h"

namespace wv2::handlers {

void Navigate(const std::shared_ptr<WebViewPane>&, const SharedWString&, bool, const HeaderMap&,
              const std::shared_ptr<evts::Navigation>&) {}
void NavigateWithRequest(const std::shared_ptr<WebViewPane>&, const SharedWString&, const SharedWString&,
                         const SharedBytes&, const HeaderMap&, const std::shared_ptr<evts::Navigation>&) {}
void ExecuteScript(const std::shared_ptr<WebViewPane>&, const SharedWString&,
                   const std::shared_ptr<evts::ScriptComplete>&) {}

}  // namespace wv2::handlers
