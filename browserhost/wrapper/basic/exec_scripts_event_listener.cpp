#include "browserhost/wrapper/basic/exec_scripts_event_listener.h"

#include <cpprest/json.h>

#include <system_error>
#include <utility>

#include "browserhost/wrapper/basic/listener_host.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "browserhost/wrapper/basic/runtime_text.h"
#include "hostlibs/com/object.h"
#include "platform/text.h"

namespace {

// UTF-16 to UTF-8 by code point, so that a surrogate pair (a character
// beyond U+FFFF) stays one character; an unpaired surrogate becomes U+FFFD.
std::string Utf8Of(LPCWSTR text) {
  std::wstring decoded;
  if (text != nullptr) {
    for (const char16_t* p = text; *p != u'\0'; ++p) {
      char32_t unit = *p;
      if (unit >= 0xD800 && unit <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
        decoded.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (p[1] - 0xDC00)));
        ++p;
      } else {
        decoded.push_back(static_cast<wchar_t>(unit));
      }
    }
  }
  return platform::text::wide_to_utf8_replacing(decoded);
}

// Nesting deeper than this is not parsed (the parser recurses once a level)
// and reaches the client as it came.
constexpr std::size_t kMaxNesting = 512;

bool NestsTooDeep(const std::string& text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxNesting) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

class ScriptCompletedHandler : public com::Object<ICoreWebView2ExecuteScriptCompletedHandler> {
 public:
  explicit ScriptCompletedHandler(std::shared_ptr<evts::ScriptComplete> record) : record_(std::move(record)) {}
  HRESULT Invoke(HRESULT code, LPCWSTR result) override {
    std::string text = ScriptResultText(result);
    if (!record_->OnComplete) return S_OK;
    return record_->OnComplete(code, std::make_shared<std::string>(std::move(text)));
  }

 private:
  std::shared_ptr<evts::ScriptComplete> record_;
};

}  // namespace

std::string ScriptResultText(LPCWSTR result_as_json) {
  std::string received = Utf8Of(result_as_json);
  if (NestsTooDeep(received)) return received;
  std::error_code error;
  web::json::value parsed = web::json::value::parse(received, error);
  if (error) return received;
  // The writer keeps what the parser accepted, so its output is as valid
  // UTF-8 as the input; checked all the same, a client parses it.
  std::string written = parsed.serialize();
  return platform::text::is_valid_utf8(written) ? written : received;
}

std::shared_ptr<ExecScriptsEventListener> ExecScriptsEventListener::Create(std::shared_ptr<WebViewPane> pane) {
  return std::make_shared<ExecScriptsEventListenerImpl>(std::move(pane));
}

void ExecScriptsEventListenerImpl::Execute(wv2::SharedWString script, std::shared_ptr<evts::ScriptComplete> handler) {
  if (!script || script->empty() || !handler) return;
  if (!pane_) return;
  ListenerHost* lifespan = pane_->FindComponent<ListenerHost>();
  if (lifespan == nullptr) return;
  auto view = GetCoreWebView(lifespan->GetController());
  if (!view) return;
  auto text = ToRuntimeText(*script);
  if (!text) return;
  auto completion = com::Make<ScriptCompletedHandler>(std::move(handler));
  view->ExecuteScript(text->c_str(), completion.Get());
}
