// A local page's navigation (Navigate to OnCompleted) and a script round trip
// through the wrapper on the WebKitGTK runtime, against the bare WebKitGTK
// calls doing the same, in one run under an X server of the program's own.
// Both sides wait on the same main-loop pump. And a page of 100 images whose
// requests a filter of context ALL watches, against the same page unwatched.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "browserhost/wrapper/basic/exec_scripts_event_listener.h"
#include "browserhost/wrapper/basic/navigation_event_listener.h"
#include "browserhost/wrapper/basic/webview_accessors.h"
#include "browserhost/wrapper/basic/webview_create_options.h"
#include "browserhost/wrapper/basic/webview_env.h"
#include "browserhost/wrapper/basic/webview_env_options.h"
#include "browserhost/wrapper/basic/webview_pane.h"
#include "browserhost/wrapper/components/lifespan_component.h"
#include "hostlibs/com/object.h"
#include "hostlibs/webview2/webkit/tests/xvfb.h"
#include "hostlibs/webview2/webkit/webkit_runtime.h"
#include "platform/clock.h"
#include "testkit/bench_ratio/bench_ratio.h"
#include "testkit/http_server/http_server.h"

namespace {

using webview2::webkit::WebKitRuntime;

// Applies to each Pump call separately, so a load that never finishes ends its benchmark with an
// error and does not block the run.
constexpr auto kHangLimit = std::chrono::seconds(30);

// Filled by the task runner that WrapperSide::Make installs and emptied only by Pump: a pane's
// deferred work, its created step included, makes no progress unless somebody pumps.
std::vector<WebViewCreateOptions::Task> g_tasks;

// Runs the pane's tasks and the main loop until `done`; false at the hang
// limit.
bool Pump(const std::function<bool()>& done) {
  auto deadline = platform::Clock::real().steady_now() + kHangLimit;
  while (platform::Clock::real().steady_now() < deadline) {
    while (!g_tasks.empty()) {
      // Moved out and erased before it runs, because a task may queue another and make the vector
      // reallocate. The new one runs in this same inner loop, before `done` is asked.
      auto task = std::move(g_tasks.front());
      g_tasks.erase(g_tasks.begin());
      task();
    }
    // Asked after the tasks and before the main loop turns, so a condition met by a task returns
    // without one more iteration.
    if (done()) return true;
    WebKitRuntime::Iterate(1000);
  }
  return false;
}

// Each byte becomes one wide character, which is right for ASCII only; pass no other text.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// What both sides share: the server with its page, the X server, and a
// folder for the web data.
struct World {
  // Declared first so that it is up before the constructor body starts the runtime, and, as
  // members are destroyed in reverse, goes away only after the runtime and the server.
  webview2::webkit::testing::Xvfb x;
  std::unique_ptr<WebKitRuntime> runtime;
  httpserver::HttpServer server;
  std::string folder;
  std::string page;

  World() {
    runtime = WebKitRuntime::Start();
    // A writable array, since mkdtemp replaces the X characters in place.
    char name[] = "/tmp/wv2-bench-XXXXXX";
    if (::mkdtemp(name)) folder = name;
    server.Route("/page", [](const httpserver::Request&) {
      return httpserver::Response::Html("<html><body><p>a local page</p></body></html>");
    });
    page = server.Url("/page");
    // "/images?<n>": 100 images, none of them in the cache from the page before.
    server.Route("/images", [](const httpserver::Request& request) {
      // For the target "/images?7" the serial is "7", and the page asks for "/image?7-0" to
      // "/image?7-99".
      std::string serial = request.target.substr(request.target.find('?') + 1);
      std::string html = "<html><body>";
      for (int i = 0; i < 100; ++i) html += "<img src='/image?" + serial + "-" + std::to_string(i) + "'>";
      return httpserver::Response::Html(html + "</body></html>");
    });
    // The empty body makes each image cost a request but no decoding, so the image benchmarks
    // weigh the handling of requests.
    server.Route("/image", [](const httpserver::Request&) { return httpserver::Response::Html(""); });
  }
  ~World() { std::system(("rm -rf " + folder).c_str()); }
};

// Set by main for as long as the benchmarks run; both sides take their folder and page address
// from it.
World* g_world = nullptr;

// A pane of the wrapper with its web view made.
struct WrapperSide {
  std::shared_ptr<WebViewEnv> env;
  std::shared_ptr<WebViewCreateOptions> options;
  std::shared_ptr<WebViewPane> pane;
  // Any value but 0 keeps Make waiting, so it must start as something else.
  int created = -1;

  // Makes the environment, the options and the pane, then pumps until the pane reports its web
  // view. Both hooks must be set before CreateWebView: the created step travels through the task
  // runner into g_tasks, and Pump runs it from there, which leads to the created handler and its
  // 0. Without a runner the step would be dropped and Make would wait out the hang limit.
  bool Make() {
    env = WebViewEnv::Create(L"", Wide(g_world->folder + "/wrapper"));
    if (env->Init(WebViewEnvOptions::Create()) != 0) return false;
    options = WebViewCreateOptions::Create();
    options->SetTaskRunner([](WebViewCreateOptions::Task task) {
      g_tasks.push_back(std::move(task));
      return 1;
    });
    // Captures this object's address, so a side must stay where it was made; the benchmarks keep
    // it as a local variable.
    options->SetCreatedHandler([this](int result) { created = result; });
    pane = WebViewPane::Create(0x55, RECT{0, 0, 800, 600});
    if (pane->CreateWebView(env, options) != 0) return false;
    return Pump([this] { return created == 0; });
  }
  ~WrapperSide() {
    // Clearing the components first releases the lifespan component's hold on the controller while
    // the pane and the environment still exist.
    if (pane) pane->ClearComponents();
    pane.reset();
    env.reset();
  }

  bool Navigate() { return Load(g_world->page); }
  bool Load(const std::string& uri) {
    // Shared with the callback, not a plain local: if Pump gives up at the hang limit, a late
    // completion still writes to live memory.
    auto done = std::make_shared<bool>(false);
    auto record = std::make_shared<evts::Navigation>();
    record->OnCompleted = [done](std::int32_t, wv2::SharedWString) { *done = true; };
    NavigationEventListener::Create(pane)->Navigate(wv2::MakeSharedWString(Wide(uri)), false, {}, record);
    return Pump([done] { return *done; });
  }
  // The page of images, each time with images of its own.
  bool LoadImages() { return Load(g_world->server.Url("/images?" + std::to_string(++serial))); }
  // Raised before use: the first load on a side asks for "/images?1", the next for "/images?2", so
  // no load on that side repeats an earlier image address.
  int serial = 0;
  bool Script() {
    auto done = std::make_shared<bool>(false);
    auto record = std::make_shared<evts::ScriptComplete>();
    record->OnComplete = [done](std::int32_t, std::shared_ptr<std::string>) {
      *done = true;
      return 0;
    };
    ExecScriptsEventListener::Create(pane)->Execute(wv2::MakeSharedWString(L"2 + 3"), record);
    return Pump([done] { return *done; });
  }
};

// The same on WebKitGTK alone: a context, a view in a window, and its calls.
struct BareSide {
  WebKitWebContext* context = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool finished = false;
  bool scripted = false;

  BareSide() {
    std::string data = g_world->folder + "/bare";
    // A folder apart from the wrapper's, so that neither side finds its cache warmed by the other.
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", (data + "/cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    // The context keeps its own reference to the manager, so the one from its creation can go.
    g_object_unref(manager);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    // The container takes over the view's floating reference; destroying the window therefore also
    // disposes of the view, and the destructor does not release it.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    gtk_window_resize(GTK_WINDOW(window), 800, 600);
    // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs for its
    // cast. The handler receives this object's address, so the object must not move.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<BareSide*>(self)->finished = true;
                     }),
                     this);
  }
  ~BareSide() {
    gtk_widget_destroy(window);
    g_object_unref(context);
  }

  bool Navigate() {
    // Still true from the load before; without the reset Pump would return at once and the
    // benchmark would time nothing.
    finished = false;
    webkit_web_view_load_uri(view, g_world->page.c_str());
    return Pump([this] { return finished; });
  }
  bool Script() {
    scripted = false;
    static const char kScript[] = "2 + 3";
    webkit_web_view_evaluate_javascript(
        view, kScript, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          // A script error gives null here. Otherwise the JSON text is built and freed at once, so
          // that its cost counts on this side too: ExecuteScript in WebView2 also answers in JSON.
          if (value) {
            g_free(jsc_value_to_json(value, 0));
            g_object_unref(value);
          }
          static_cast<BareSide*>(self)->scripted = true;
        },
        this);
    return Pump([this] { return scripted; });
  }
};

// Sets a header on every request it sees.
class HeaderSetter : public com::Object<ICoreWebView2WebResourceRequestedEventHandler> {
 public:
  HRESULT Invoke(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) override {
    com::ComPtr<ICoreWebView2WebResourceRequest> request;
    args->get_Request(request.ReleaseAndGetAddressOf());
    com::ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    request->get_Headers(headers.ReleaseAndGetAddressOf());
    return headers->SetHeader(u"X-Token", u"t0k3n");
  }
};

// The step is a template argument, fixed at compile time, so the timed loop carries no
// std::function. One iteration is one complete step, its pumping included.
template <typename Side, bool (Side::*Step)()>
void Run(benchmark::State& state, Side& side) {
  for (auto _ : state) {
    if (!(side.*Step)()) {
      state.SkipWithError("hang limit reached");
      // SkipWithError does not leave the loop by itself, so the function has to return.
      return;
    }
  }
}

// Each side loads the page once before it is timed: the first load starts
// the web process.
void BM_WrapperNavigate(benchmark::State& state) {
  WrapperSide side;
  if (!side.Make() || !side.Navigate()) return state.SkipWithError("no web view");
  Run<WrapperSide, &WrapperSide::Navigate>(state, side);
}
void BM_BareNavigate(benchmark::State& state) {
  BareSide side;
  if (!side.Navigate()) return state.SkipWithError("no page");
  Run<BareSide, &BareSide::Navigate>(state, side);
}
void BM_WrapperScript(benchmark::State& state) {
  WrapperSide side;
  if (!side.Make() || !side.Navigate()) return state.SkipWithError("no page");
  Run<WrapperSide, &WrapperSide::Script>(state, side);
}
void BM_BareScript(benchmark::State& state) {
  BareSide side;
  if (!side.Navigate()) return state.SkipWithError("no page");
  Run<BareSide, &BareSide::Script>(state, side);
}

// Every image asked about and given a header, against none asked about.
void BM_WatchedImages(benchmark::State& state) {
  WrapperSide side;
  if (!side.Make()) return state.SkipWithError("no web view");
  // The pane keeps no controller, so the core web view is reached through the lifespan component.
  auto* lifespan = side.pane->FindComponent<LifespanComponent>();
  auto view = lifespan ? GetCoreWebView(lifespan->GetController()) : nullptr;
  EventRegistrationToken token{};
  // The filter comes with the handler because WebView2 raises WebResourceRequested only for
  // requests that match one. The handler made here is a temporary; the registration holds its own
  // reference once this statement ends.
  if (!view || view->AddWebResourceRequestedFilter(u"*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) != S_OK ||
      view->add_WebResourceRequested(com::Make<HeaderSetter>().Get(), &token) != S_OK)
    return state.SkipWithError("no filter");
  // This untimed load uses serial 1 and already passes through the handler, so the timed loads
  // start at 2 with the web process running.
  if (!side.LoadImages()) return state.SkipWithError("no page");
  Run<WrapperSide, &WrapperSide::LoadImages>(state, side);
}
void BM_UnwatchedImages(benchmark::State& state) {
  WrapperSide side;
  if (!side.Make() || !side.LoadImages()) return state.SkipWithError("no page");
  Run<WrapperSide, &WrapperSide::LoadImages>(state, side);
}

// Wall-clock time, because much of a load happens in WebKit's own processes, which this thread's
// CPU time would not show.
BENCHMARK(BM_WrapperNavigate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareNavigate)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrapperScript)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareScript)->Unit(benchmark::kMicrosecond)->UseRealTime();
PARLUNE_BENCHMARK_BASELINE(BM_WrapperNavigate, BM_BareNavigate);
PARLUNE_BENCHMARK_BASELINE(BM_WrapperScript, BM_BareScript);
BENCHMARK(BM_WatchedImages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnwatchedImages)->Unit(benchmark::kMillisecond)->UseRealTime();
PARLUNE_BENCHMARK_BASELINE(BM_WatchedImages, BM_UnwatchedImages);

}  // namespace

int main(int argc, char** argv) {
  World world;
  // Tested before g_world is set, so no benchmark starts without a display and a runtime; either
  // one lacking gives the same message.
  if (world.x.display().empty() || !world.runtime) {
    std::fprintf(stderr, "no X server\n");
    return 1;
  }
  g_world = &world;
  int code = parlune::bench::RunWithRatios(argc, argv);
  // Cleared while `world` still exists, so the pointer never refers to a destroyed object.
  g_world = nullptr;
  return code;
}
