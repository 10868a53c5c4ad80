// Commands: typed objects the client hands to a browser. The id selects the
// handler; the handler reads the payload only after checking the command's
// exact type, so the type, not the id, decides how the payload is read.
#ifndef BROWSERHOST_BASE_ACTION_H_
#define BROWSERHOST_BASE_ACTION_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "browserhost/base/evts.h"
#include "browserhost/base/shared_wstring.h"

namespace wv2 {

class Wv2Action {
 public:
  virtual ~Wv2Action() = default;
  virtual std::int32_t GetId() = 0;
};

template <int Id, typename... Payload>
class Wv2ActionImpl : public Wv2Action {
 public:
  Wv2ActionImpl() = default;
  explicit Wv2ActionImpl(Payload... payload) : args(std::move(payload)...) {}
  std::int32_t GetId() override { return Id; }

  std::tuple<Payload...> args;
};

// Header name to value, ordered by the strings' addresses: two names of equal
// text are two entries.
using HeaderMap = std::map<SharedWString, SharedWString>;
using SharedBytes = std::shared_ptr<std::string>;

template <typename Observer>
using RegisterObserverAction = Wv2ActionImpl<1, std::shared_ptr<Observer>>;
template <typename Observer>
using UnregisterObserverAction = Wv2ActionImpl<2, std::shared_ptr<Observer>>;
using ShowAction = Wv2ActionImpl<3, bool>;
using LoadUrlAction = Wv2ActionImpl<4, SharedWString, HeaderMap, std::shared_ptr<evts::Navigation>>;
using LoadHtmlAction = Wv2ActionImpl<5, SharedWString, HeaderMap, std::shared_ptr<evts::Navigation>>;
using LoadRequestAction =
    Wv2ActionImpl<6, SharedWString, SharedWString, SharedBytes, HeaderMap, std::shared_ptr<evts::Navigation>>;
using RunScriptAction = Wv2ActionImpl<7, SharedWString, std::shared_ptr<evts::ScriptComplete>>;
using GetCookiesAction = Wv2ActionImpl<8, SharedWString, std::shared_ptr<evts::CookieObtain>>;
using DeleteCookiesAction = Wv2ActionImpl<9, SharedWString, std::shared_ptr<evts::CookieDelete>>;
using UserAgentAction = Wv2ActionImpl<10, std::shared_ptr<evts::UserAgentUpdate>>;
using ZoomAction = Wv2ActionImpl<11, std::shared_ptr<evts::ZoomScaleUpdate>>;
using FocusAction = Wv2ActionImpl<12, std::shared_ptr<evts::FocusStateUpdate>>;
using SettingsAction = Wv2ActionImpl<13, std::shared_ptr<evts::WebViewSettingUpdate>>;
using ActiveUriAction = Wv2ActionImpl<14, std::shared_ptr<evts::ActiveViewUri>>;
using HistoryAction = Wv2ActionImpl<15, std::int32_t>;

// The command as type T, or nullptr.
template <typename T>
T* As(const std::shared_ptr<Wv2Action>& action) {
  return dynamic_cast<T*>(action.get());
}

}  // namespace wv2

#endif  // BROWSERHOST_BASE_ACTION_H_
