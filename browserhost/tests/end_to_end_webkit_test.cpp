// The browser host loaded as the client loads it (dlopen, the factory from
// DllEBGetClassObject), on the installed WebKitGTK runtime, in a window of
// this test, under an X server of its own, against a loopback server.
#include <glib.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "browserhost/base/action.h"
#include "browserhost/base/evts.h"
#include "browserhost/class_factory.h"
#include "browserhost/ids.h"
#include "browserhost/wv2/interfaces.h"
#include "hostlibs/webview2/webkit/tests/xvfb.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/window.h"
#include "testkit/http_server/http_server.h"
#include "testkit/wait/wait.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libwebkit2gtk-4.1.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libpango\nleak:libharfbuzz.so\nleak:libcairo.so\nleak:libX11.so\nleak:libatk\nleak:libatspi.so\n"
         "leak:libepoxy.so\nleak:libsoup-3.0.so\nleak:libgmodule-2.0.so\nleak:libffi.so\nleak:libfreetype.so\n"
         // The dynamic loader's own tables, reached only from thread-local
         // storage, which the scan below leaves out.
         "leak:_dl_resize_dtv\nleak:add_to_global_resize\n";
}

// The leak checker misreads the dynamic TLS blocks of the libraries loaded
// with dlopen here (the host and the runtime it loads) and crashes while
// scanning them; thread-local roots are left out of its scan instead.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }

namespace {

namespace window = platform::window;
using namespace std::chrono_literals;
using GetClassObjectFn = std::int32_t (*)(GUID, GUID, IWv2ClassFactory**);

wv2::SharedWString Text(const std::string& text) { return std::make_shared<std::wstring>(text.begin(), text.end()); }
std::string Narrow(const wv2::SharedWString& text) {
  return text ? std::string(text->begin(), text->end()) : std::string();
}

struct Ready {
  int runs = 0;
  std::shared_ptr<wv2::Browser> browser;
};

class ReadyCallback : public wv2::ICreateBrowserCallback {
 public:
  explicit ReadyCallback(std::shared_ptr<Ready> ready) : ready_(std::move(ready)) {}
  std::unique_ptr<wv2::ICreateBrowserCallback> Clone() override { return std::make_unique<ReadyCallback>(ready_); }
  void Run(std::shared_ptr<wv2::Browser>&& browser) override {
    ++ready_->runs;
    ready_->browser = std::move(browser);
  }

 private:
  std::shared_ptr<Ready> ready_;
};

window::LResult ParentProc(window::Handle h, std::uint32_t m, window::WParam w, window::LParam l) {
  return window::def_window_proc(h, m, w, l);
}

// A condition for testkit::wait_until: unless `done` holds already, runs
// this thread's window messages and the runtime's main context, then asks
// again.
std::function<bool()> Pumped(std::function<bool()> done) {
  return [done = std::move(done)] {
    if (done()) return true;
    window::pump(0);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  };
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = std::make_unique<webview2::webkit::testing::Xvfb>();
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    // Without it the web processes send command 4's requests without its
    // headers, and nothing else would say why.
    ASSERT_EQ(std::filesystem::path(WEBVIEW2_HEADERS_EXTENSION).parent_path(),
              std::filesystem::path(WEBVIEW2_RUNTIME_LIBRARY).parent_path() / "webview2-extensions");
    ASSERT_TRUE(std::filesystem::exists(WEBVIEW2_HEADERS_EXTENSION)) << WEBVIEW2_HEADERS_EXTENSION;
    ::setenv("PARLUNE_WEBVIEW2_RUNTIME", WEBVIEW2_RUNTIME_LIBRARY, 1);
    std::string error;
    // Kept loaded to the end of the process, as the client keeps it: the
    // runtime it started holds threads and callbacks that point into it.
    static platform::module::Library* const library = platform::module::Library::open(BROWSERHOST_LIBRARY, &error).release();
    library_ = library;
    ASSERT_NE(library_, nullptr) << error;
    auto get = reinterpret_cast<GetClassObjectFn>(library_->symbol("DllEBGetClassObject"));
    ASSERT_NE(get, nullptr);
    ASSERT_EQ(get(browserhost::kFactoryClassId, browserhost::kFactoryInterfaceId, &factory_), 1);

    server_.Route("/page", [](const httpserver::Request&) {
      return httpserver::Response::Html("<html><head><title>one</title></head><body>first</body></html>");
    });
    server_.Route("/headers", [](const httpserver::Request&) {
      return httpserver::Response::Html("<html><body><img src='/pixel.png'></body></html>");
    });
    server_.Route("/pixel.png", [](const httpserver::Request&) { return httpserver::Response::Html(""); });
    server_.Route("/second", [](const httpserver::Request&) {
      return httpserver::Response::Html("<html><body>second</body></html>");
    });
    server_.Route("/cookie", [](const httpserver::Request&) {
      auto response = httpserver::Response::Html("<html><body>cookie</body></html>");
      response.headers.emplace_back("Set-Cookie", "flavour=lime; Path=/; Max-Age=3600");
      return response;
    });
    static const bool registered = window::register_class({"EndToEndParent", &ParentProc, 0});
    (void)registered;
    parent_ = window::create_window_ex(0, "EndToEndParent", window::WS_POPUP, 0, 0, 1024, 768, 0);
    ASSERT_NE(parent_, 0u);
    char pattern[] = "/tmp/browserhost-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    profile_ = pattern;
  }

  void TearDown() override {
    if (window::is_window(parent_)) window::destroy_window(parent_);
    testkit::wait_until(Pumped([] { return true; }));
    if (factory_) factory_->Dispose();
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }

  // Runs `action` asynchronously, as the client does.
  void Execute(std::shared_ptr<wv2::Wv2Action> action) { browser_->Execute(std::move(action), false); }

  // The records outlive the calls that made them (the runtime may answer
  // late), so what they fill is shared, never on this stack.

  // Navigates with command 4 and waits for its completion; returns the status.
  int Load(const std::string& url, wv2::HeaderMap headers = {}) {
    auto record = std::make_shared<evts::Navigation>();
    auto status = std::make_shared<int>(-1);
    record->OnCompleted = [status](std::int32_t code, wv2::SharedWString) { *status = code; };
    Execute(std::make_shared<wv2::LoadUrlAction>(Text(url), std::move(headers), record));
    EXPECT_TRUE(testkit::wait_until(Pumped([&] { return *status != -1; }))) << url;
    return *status;
  }

  std::string Script(const std::string& script) {
    auto record = std::make_shared<evts::ScriptComplete>();
    auto result = std::make_shared<std::optional<std::string>>();
    record->OnComplete = [result](std::int32_t, std::shared_ptr<std::string> text) {
      *result = text ? *text : "";
      return 0;
    };
    Execute(std::make_shared<wv2::RunScriptAction>(Text(script), record));
    EXPECT_TRUE(testkit::wait_until(Pumped([&] { return result->has_value(); }))) << script;
    return result->value_or("");
  }

  std::string ActiveUri() {
    auto record = std::make_shared<evts::ActiveViewUri>();
    auto uri = std::make_shared<std::optional<std::string>>();
    record->callback = [uri](wv2::SharedWString text) { *uri = Narrow(text); };
    Execute(std::make_shared<wv2::ActiveUriAction>(record));
    EXPECT_TRUE(testkit::wait_until(Pumped([&] { return uri->has_value(); })));
    return uri->value_or("");
  }

  // The cookies command 8 reads for `url`, once it has read at least one.
  std::vector<std::string> Cookies(const std::string& url) {
    auto record = std::make_shared<evts::CookieObtain>();
    auto cookies = std::make_shared<std::vector<std::string>>();
    record->OnCookie = [cookies](wv2::SharedWString name, wv2::SharedWString value, wv2::SharedWString,
                                 wv2::SharedWString, double, bool, wv2::SharedWString, bool, bool) {
      cookies->push_back(Narrow(name) + "=" + Narrow(value));
    };
    Execute(std::make_shared<wv2::GetCookiesAction>(Text(url), record));
    EXPECT_TRUE(testkit::wait_until(Pumped([&] { return !cookies->empty(); })));
    return *cookies;
  }

  std::unique_ptr<webview2::webkit::testing::Xvfb> xvfb_;
  platform::module::Library* library_ = nullptr;
  IWv2ClassFactory* factory_ = nullptr;
  httpserver::HttpServer server_;
  window::Handle parent_ = 0;
  std::filesystem::path profile_;
  std::shared_ptr<wv2::Browser> browser_;
};

TEST_F(EndToEnd, CommandsOneToFifteenReachThePageAndComeBack) {
  auto settings = factory_->CreateSettings();
  ASSERT_NE(settings, nullptr);
  settings->SetUserDataFolder(Text(profile_.string()));
  auto installer = factory_->CreateRuntimeInstaller(Text(profile_.string()));
  ASSERT_NE(installer, nullptr);
  EXPECT_TRUE(installer->IsInstalled());
  auto context = factory_->CreateBrowserContext(settings, installer);
  auto ready = std::make_shared<Ready>();
  ReadyCallback callback(ready);
  auto made = factory_->CreateBrowser(parent_, RECT{0, 0, 800, 600}, false, context, &callback);
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return ready->runs > 0; })));
  browser_ = ready->browser;
  ASSERT_NE(browser_, nullptr);

  // 1: a navigation observer sees every navigation from here on.
  auto observer = std::make_shared<evts::ObserverNavi>();
  observer->id = 7;
  auto heard_list = std::make_shared<std::vector<std::string>>();
  std::vector<std::string>& completed = *heard_list;
  observer->OnNavigationStarting = [](std::uint64_t, const wv2::SharedWString&) {};
  observer->OnDOMContentLoaded = [](std::uint64_t, const wv2::SharedWString&) {};
  observer->OnNavigationCompleted = [heard_list](std::uint64_t, std::int32_t status, const wv2::SharedWString& uri) {
    heard_list->push_back(std::to_string(status) + " " + Narrow(uri));
  };
  Execute(std::make_shared<wv2::RegisterObserverAction<evts::ObserverNavi>>(observer));
  Execute(std::make_shared<wv2::ShowAction>(true));  // 3

  // 4: a URL, logged by the server, seen by the observer.
  EXPECT_EQ(Load(server_.Url("/page")), 200);
  EXPECT_EQ(server_.LogOf("/page").size(), 1u);
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return !completed.empty(); })));
  EXPECT_EQ(completed.back(), "200 " + server_.Url("/page"));
  // 7 and 14: a script's JSON result, the active address.
  EXPECT_EQ(Script("1 + 4"), "5");
  EXPECT_EQ(Script("document.title"), "\"one\"");
  EXPECT_EQ(ActiveUri(), server_.Url("/page"));

  // 4 with headers: the server sees them on the document request, not on the
  // page's image. Of two names of equal text, the later in the map's order is
  // the one sent, once.
  {
    wv2::HeaderMap headers{{Text("X-Parlune-Probe"), Text("e2e")},
                           {Text("X-Flavour"), Text("lime")},
                           {Text("X-Flavour"), Text("lemon")}};
    std::string flavour;
    for (const auto& [name, value] : headers)
      if (*name == L"X-Flavour") flavour = Narrow(value);
    EXPECT_EQ(Load(server_.Url("/headers"), headers), 200);
    ASSERT_TRUE(server_.WaitForRequests("/pixel.png", 1, 30s));
    const auto document = server_.LogOf("/headers");
    ASSERT_EQ(document.size(), 1u);
    EXPECT_EQ(document.back().Header("X-Parlune-Probe"), "e2e");
    EXPECT_EQ(document.back().Header("X-Flavour"), flavour);
    EXPECT_EQ(std::count_if(document.back().headers.begin(), document.back().headers.end(),
                            [](const auto& header) { return ::strcasecmp(header.first.c_str(), "X-Flavour") == 0; }),
              1);
    EXPECT_EQ(server_.LogOf("/pixel.png").back().Header("X-Parlune-Probe"), "");
  }

  // 5: HTML of our own.
  {
    auto record = std::make_shared<evts::Navigation>();
    auto done = std::make_shared<bool>(false);
    record->OnCompleted = [done](std::int32_t, wv2::SharedWString) { *done = true; };
    Execute(std::make_shared<wv2::LoadHtmlAction>(Text("<html><body>inline</body></html>"), wv2::HeaderMap{}, record));
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return *done; })));
    EXPECT_EQ(Script("document.body.textContent"), "\"inline\"");
  }
  // 6: a plain GET request.
  {
    auto record = std::make_shared<evts::Navigation>();
    auto status = std::make_shared<int>(-1);
    record->OnCompleted = [status](std::int32_t code, wv2::SharedWString) { *status = code; };
    Execute(std::make_shared<wv2::LoadRequestAction>(Text(server_.Url("/second")), Text("GET"), nullptr,
                                                     wv2::HeaderMap{}, record));
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return *status != -1; })));
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(server_.LogOf("/second").size(), 1u);
  }

  // 8 and 9: a cookie read, then deleted.
  EXPECT_EQ(Load(server_.Url("/cookie")), 200);
  EXPECT_EQ(Cookies(server_.Url("/cookie")), (std::vector<std::string>{"flavour=lime"}));
  Execute(std::make_shared<wv2::DeleteCookiesAction>(Text(server_.Url("/cookie")), std::make_shared<evts::CookieDelete>()));
  EXPECT_TRUE(testkit::wait_until(Pumped([&] { return Script("document.cookie") == "\"\""; })));

  // 10: the user agent, read and replaced; the server sees the new one.
  {
    auto record = std::make_shared<evts::UserAgentUpdate>();
    auto before = std::make_shared<std::string>();
    record->callback = [before](wv2::SharedWString agent, bool* changed) {
      *before = Narrow(agent);
      *agent = L"ParluneEndToEnd/1.0";
      *changed = true;
    };
    Execute(std::make_shared<wv2::UserAgentAction>(record));
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return !before->empty(); })));
    EXPECT_EQ(Load(server_.Url("/page")), 200);
    EXPECT_EQ(server_.LogOf("/page").back().Header("User-Agent"), "ParluneEndToEnd/1.0");
  }
  // 11: zoom read as 100 and set to 150, which the page sees.
  {
    const std::string width = Script("window.innerWidth");
    auto record = std::make_shared<evts::ZoomScaleUpdate>();
    auto seen = std::make_shared<int>(-1);
    record->callback = [seen](int& percent, bool* changed) {
      *seen = percent;
      percent = 150;
      *changed = true;
    };
    Execute(std::make_shared<wv2::ZoomAction>(record));
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return *seen != -1; })));
    EXPECT_EQ(*seen, 100);
    EXPECT_NE(Script("window.innerWidth"), width);
    auto again = std::make_shared<evts::ZoomScaleUpdate>();
    *seen = -1;
    again->callback = [seen](int& percent, bool*) { *seen = percent; };
    Execute(std::make_shared<wv2::ZoomAction>(again));
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return *seen != -1; })));
    EXPECT_EQ(*seen, 150);
  }
  // 12 and 13: focus and the context-menu setting, read back after a change.
  {
    auto focus = std::make_shared<evts::FocusStateUpdate>();
    auto calls = std::make_shared<int>(0);
    focus->callback = [calls](bool& focused, bool* changed) {
      ++*calls;
      focused = true;
      *changed = true;
    };
    Execute(std::make_shared<wv2::FocusAction>(focus));
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return *calls == 1; })));
    auto menus = std::make_shared<evts::WebViewSettingUpdate>();
    auto reads = std::make_shared<int>(0);
    auto enabled = std::make_shared<bool>(false);
    menus->callback = [reads, enabled](bool& value, bool* changed) {
      *enabled = value;
      if ((*reads)++ == 0) {
        value = false;
        *changed = true;
      }
    };
    Execute(std::make_shared<wv2::SettingsAction>(menus));
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return *reads == 1; })));
    EXPECT_TRUE(*enabled);
    Execute(std::make_shared<wv2::SettingsAction>(menus));
    ASSERT_TRUE(testkit::wait_until(Pumped([&] { return *reads == 2; })));
    EXPECT_FALSE(*enabled);
  }

  // 15: back, forward and reload, each a navigation the observer sees.
  const std::size_t before = completed.size();
  Execute(std::make_shared<wv2::HistoryAction>(-1));
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return completed.size() > before; })));
  EXPECT_EQ(completed.back(), "200 " + server_.Url("/cookie"));
  Execute(std::make_shared<wv2::HistoryAction>(1));
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return completed.size() > before + 1; })));
  EXPECT_EQ(completed.back(), "200 " + server_.Url("/page"));
  Execute(std::make_shared<wv2::HistoryAction>(0));
  ASSERT_TRUE(testkit::wait_until(Pumped([&] { return completed.size() > before + 2; })));
  EXPECT_EQ(completed.back(), "200 " + server_.Url("/page"));

  // 2: unregistered, the observer hears nothing more.
  Execute(std::make_shared<wv2::UnregisterObserverAction<evts::ObserverNavi>>(observer));
  const std::size_t heard = completed.size();
  EXPECT_EQ(Load(server_.Url("/second")), 200);
  EXPECT_EQ(completed.size(), heard);

  EXPECT_EQ(ready->runs, 1);
  browser_->Close();
  testkit::wait_until(Pumped([] { return true; }));
  browser_.reset();
  ready->browser.reset();
  made.reset();
  context.reset();
  installer.reset();
  settings.reset();
  testkit::wait_until(Pumped([] { return true; }));
}

}  // namespace
