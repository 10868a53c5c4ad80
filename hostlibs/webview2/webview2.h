// The web-view runtime's COM-style interfaces and its loader call, as the
// wrapper calls them. Texts are UTF-16; texts handed out by the runtime are in
// task memory and freed by the caller with CoTaskMemFree.
//
// Numbered forms (ICoreWebView2Environment2, ...) each extend the previous
// one and are asked for by their own id; a runtime may lack the later ones.
//
// Thread rules: every call is made on the thread that created the
// environment; completions and events arrive on that thread, never inside the
// call that started them.
#ifndef HOSTLIBS_WEBVIEW2_WEBVIEW2_H_
#define HOSTLIBS_WEBVIEW2_WEBVIEW2_H_

#include <cstdint>

#include "hostlibs/com/com.h"

#define WV2_IID(n) \
  static constexpr IID kIid { 0x5e7b0000u + (n), 0x2c1d, 0x4a6e, { 0x9b, 0x31, 0x0d, 0x77, 0x52, 0x18, 0xa4, 0x60 } }

// Declares an interface that adds nothing to its parent but its own id.
#define WV2_NUMBERED(name, parent, n) \
  struct name : parent {              \
    using Parent = parent;            \
    WV2_IID(n);                       \
  }

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;

struct ICoreWebView2EnvironmentOptions : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x01);
  virtual HRESULT get_AdditionalBrowserArguments(LPWSTR* value) = 0;
  virtual HRESULT put_AdditionalBrowserArguments(LPCWSTR value) = 0;
  virtual HRESULT get_Language(LPWSTR* value) = 0;
  virtual HRESULT put_Language(LPCWSTR value) = 0;
  virtual HRESULT get_TargetCompatibleBrowserVersion(LPWSTR* value) = 0;
  virtual HRESULT put_TargetCompatibleBrowserVersion(LPCWSTR value) = 0;
  virtual HRESULT get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) = 0;
  virtual HRESULT put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) = 0;
};
WV2_NUMBERED(ICoreWebView2EnvironmentOptions2, ICoreWebView2EnvironmentOptions, 0x02);
WV2_NUMBERED(ICoreWebView2EnvironmentOptions3, ICoreWebView2EnvironmentOptions2, 0x03);
WV2_NUMBERED(ICoreWebView2EnvironmentOptions4, ICoreWebView2EnvironmentOptions3, 0x04);
WV2_NUMBERED(ICoreWebView2EnvironmentOptions5, ICoreWebView2EnvironmentOptions4, 0x05);

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x10);
  virtual HRESULT Invoke(HRESULT error_code, ICoreWebView2Environment* created) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x11);
  virtual HRESULT Invoke(HRESULT error_code, ICoreWebView2Controller* created) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x20);
  // Creates a controller showing one web view in `parent`; the handler is
  // called later with the result.
  virtual HRESULT CreateCoreWebView2Controller(HWND parent,
                                               ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  virtual HRESULT get_BrowserVersionString(LPWSTR* version) = 0;
};
struct ICoreWebView2WebResourceRequest;
struct IStream;
struct ICoreWebView2Environment2 : ICoreWebView2Environment {
  using Parent = ICoreWebView2Environment;
  WV2_IID(0x22);
  // A request for NavigateWithWebResourceRequest; `headers` is CRLF-separated
  // "Name: value" lines (null: none), `post_data` may be null.
  virtual HRESULT CreateWebResourceRequest(LPCWSTR uri, LPCWSTR method, IStream* post_data, LPCWSTR headers,
                                           ICoreWebView2WebResourceRequest** request) = 0;
};
WV2_NUMBERED(ICoreWebView2Environment3, ICoreWebView2Environment2, 0x23);
WV2_NUMBERED(ICoreWebView2Environment4, ICoreWebView2Environment3, 0x24);
WV2_NUMBERED(ICoreWebView2Environment5, ICoreWebView2Environment4, 0x25);
WV2_NUMBERED(ICoreWebView2Environment6, ICoreWebView2Environment5, 0x26);
WV2_NUMBERED(ICoreWebView2Environment7, ICoreWebView2Environment6, 0x27);
WV2_NUMBERED(ICoreWebView2Environment8, ICoreWebView2Environment7, 0x28);
WV2_NUMBERED(ICoreWebView2Environment9, ICoreWebView2Environment8, 0x29);


struct EventRegistrationToken {
  std::int64_t value;
};

// Focus moves the runtime asks for, or the host makes.
enum COREWEBVIEW2_MOVE_FOCUS_REASON : std::int32_t {
  COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC = 0,
  COREWEBVIEW2_MOVE_FOCUS_REASON_NEXT = 1,
  COREWEBVIEW2_MOVE_FOCUS_REASON_PREVIOUS = 2,
};

enum COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND : std::int32_t {
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_PAGE = 0,
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_IMAGE = 1,
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_SELECTED_TEXT = 2,
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_AUDIO = 3,
  COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND_VIDEO = 4,
};

// An argument object with nothing to read but its id.
#define WV2_EMPTY(name, n) \
  struct name : IUnknown { \
    using Parent = IUnknown; \
    WV2_IID(n);            \
  }

// An event handler interface: Invoke(sender, args).
#define WV2_HANDLER(name, sender, args, n)                \
  struct name : IUnknown {                                \
    using Parent = IUnknown;                              \
    WV2_IID(n);                                           \
    virtual HRESULT Invoke(sender* from, args* event) = 0; \
  }

struct ICoreWebView2Deferral : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x60);
  virtual HRESULT Complete() = 0;
};

WV2_EMPTY(ICoreWebView2SourceChangedEventArgs, 0x61);
enum COREWEBVIEW2_WEB_ERROR_STATUS : std::int32_t {
  COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN = 0,
  COREWEBVIEW2_WEB_ERROR_STATUS_CONNECTION_ABORTED = 9,
  COREWEBVIEW2_WEB_ERROR_STATUS_CANNOT_CONNECT = 12,
  COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED = 13,
  COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED = 14,
  COREWEBVIEW2_WEB_ERROR_STATUS_REDIRECT_FAILED = 15,
};

enum COREWEBVIEW2_COOKIE_SAME_SITE_KIND : std::int32_t {
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE = 0,
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX = 1,
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT = 2,
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x62);
  virtual HRESULT get_IsSuccess(BOOL* success) = 0;
  virtual HRESULT get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) = 0;
  virtual HRESULT get_NavigationId(std::uint64_t* id) = 0;
};
struct ICoreWebView2NavigationCompletedEventArgs2 : ICoreWebView2NavigationCompletedEventArgs {
  using Parent = ICoreWebView2NavigationCompletedEventArgs;
  WV2_IID(0x69);
  virtual HRESULT get_HttpStatusCode(std::int32_t* status) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x6a);
  virtual HRESULT get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT get_IsRedirected(BOOL* redirected) = 0;
  virtual HRESULT get_NavigationId(std::uint64_t* id) = 0;
};

struct ICoreWebView2DOMContentLoadedEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x6b);
  virtual HRESULT get_NavigationId(std::uint64_t* id) = 0;
};

struct ICoreWebView2BasicAuthenticationResponse : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x6c);
  virtual HRESULT get_UserName(LPWSTR* user_name) = 0;
  virtual HRESULT put_UserName(LPCWSTR user_name) = 0;
  virtual HRESULT get_Password(LPWSTR* password) = 0;
  virtual HRESULT put_Password(LPCWSTR password) = 0;
};

struct ICoreWebView2BasicAuthenticationRequestedEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x6d);
  virtual HRESULT get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT get_Challenge(LPWSTR* challenge) = 0;
  virtual HRESULT get_Response(ICoreWebView2BasicAuthenticationResponse** response) = 0;
  virtual HRESULT get_Cancel(BOOL* cancel) = 0;
  virtual HRESULT put_Cancel(BOOL cancel) = 0;
  virtual HRESULT GetDeferral(ICoreWebView2Deferral** deferral) = 0;
};

struct ICoreWebView2Cookie : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x6e);
  virtual HRESULT get_Name(LPWSTR* name) = 0;
  virtual HRESULT get_Value(LPWSTR* value) = 0;
  virtual HRESULT get_Domain(LPWSTR* domain) = 0;
  virtual HRESULT get_Path(LPWSTR* path) = 0;
  virtual HRESULT get_Expires(double* expires) = 0;
  virtual HRESULT get_IsHttpOnly(BOOL* http_only) = 0;
  virtual HRESULT get_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND* same_site) = 0;
  virtual HRESULT get_IsSecure(BOOL* secure) = 0;
  virtual HRESULT get_IsSession(BOOL* session) = 0;
};

struct ICoreWebView2CookieList : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x6f);
  virtual HRESULT get_Count(std::uint32_t* count) = 0;
  virtual HRESULT GetValueAtIndex(std::uint32_t index, ICoreWebView2Cookie** cookie) = 0;
};

struct ICoreWebView2GetCookiesCompletedHandler : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x7f);
  virtual HRESULT Invoke(HRESULT result, ICoreWebView2CookieList* cookies) = 0;
};

struct ICoreWebView2CookieManager : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x7e);
  // The cookies that a request to `uri` would send (every cookie for an empty uri).
  virtual HRESULT GetCookies(LPCWSTR uri, ICoreWebView2GetCookiesCompletedHandler* handler) = 0;
  virtual HRESULT DeleteCookie(ICoreWebView2Cookie* cookie) = 0;
  virtual HRESULT DeleteAllCookies() = 0;
};
WV2_EMPTY(ICoreWebView2AcceleratorKeyPressedEventArgs, 0x63);

struct ICoreWebView2MoveFocusRequestedEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x64);
  virtual HRESULT get_Reason(COREWEBVIEW2_MOVE_FOCUS_REASON* reason) = 0;
  virtual HRESULT get_Handled(BOOL* handled) = 0;
  virtual HRESULT put_Handled(BOOL handled) = 0;
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x65);
  virtual HRESULT get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT get_Handled(BOOL* handled) = 0;
  virtual HRESULT put_Handled(BOOL handled) = 0;
  virtual HRESULT GetDeferral(ICoreWebView2Deferral** deferral) = 0;
};

struct ICoreWebView2ContextMenuItemCollection : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x66);
  virtual HRESULT get_Count(std::uint32_t* count) = 0;
};

struct ICoreWebView2ContextMenuTarget : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x67);
  virtual HRESULT get_Kind(COREWEBVIEW2_CONTEXT_MENU_TARGET_KIND* kind) = 0;
};

struct ICoreWebView2ContextMenuRequestedEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x68);
  virtual HRESULT get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) = 0;
  virtual HRESULT get_ContextMenuTarget(ICoreWebView2ContextMenuTarget** target) = 0;
  virtual HRESULT get_Handled(BOOL* handled) = 0;
  virtual HRESULT put_Handled(BOOL handled) = 0;
};

WV2_HANDLER(ICoreWebView2SourceChangedEventHandler, ICoreWebView2, ICoreWebView2SourceChangedEventArgs, 0x70);
WV2_HANDLER(ICoreWebView2HistoryChangedEventHandler, ICoreWebView2, IUnknown, 0x71);
WV2_HANDLER(ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2, ICoreWebView2NavigationCompletedEventArgs,
            0x72);
WV2_HANDLER(ICoreWebView2MoveFocusRequestedEventHandler, ICoreWebView2Controller,
            ICoreWebView2MoveFocusRequestedEventArgs, 0x73);
WV2_HANDLER(ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller,
            ICoreWebView2AcceleratorKeyPressedEventArgs, 0x74);
WV2_HANDLER(ICoreWebView2FocusChangedEventHandler, ICoreWebView2Controller, IUnknown, 0x75);
WV2_HANDLER(ICoreWebView2ContainsFullScreenElementChangedEventHandler, ICoreWebView2, IUnknown, 0x76);
WV2_HANDLER(ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2, ICoreWebView2NewWindowRequestedEventArgs,
            0x77);
WV2_HANDLER(ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2, IUnknown, 0x78);
WV2_HANDLER(ICoreWebView2NavigationStartingEventHandler, ICoreWebView2, ICoreWebView2NavigationStartingEventArgs,
            0x7a);
WV2_HANDLER(ICoreWebView2ContentLoadingEventHandler, ICoreWebView2, IUnknown, 0x7b);
WV2_HANDLER(ICoreWebView2DOMContentLoadedEventHandler, ICoreWebView2, ICoreWebView2DOMContentLoadedEventArgs, 0x7c);
WV2_HANDLER(ICoreWebView2BasicAuthenticationRequestedEventHandler, ICoreWebView2,
            ICoreWebView2BasicAuthenticationRequestedEventArgs, 0x7d);
WV2_HANDLER(ICoreWebView2ContextMenuRequestedEventHandler, ICoreWebView2, ICoreWebView2ContextMenuRequestedEventArgs,
            0x79);

// A byte stream the runtime reads a request body from.
struct IStream : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0xa0);
  // Copies up to `size` bytes from the current position; `read` (optional)
  // gets the count, 0 at the end.
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
};

// What a request loads; a filter of context ALL matches every request.
enum COREWEBVIEW2_WEB_RESOURCE_CONTEXT : std::int32_t {
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT = 1,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_STYLESHEET = 2,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_IMAGE = 3,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_MEDIA = 4,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FONT = 5,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT = 6,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST = 7,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH = 8,
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER = 16,
};

struct ICoreWebView2HttpRequestHeaders : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0xa1);
  virtual HRESULT GetHeader(LPCWSTR name, LPWSTR* value) = 0;
  virtual HRESULT Contains(LPCWSTR name, BOOL* contains) = 0;
  // Replaces every header of that name (compared without case).
  virtual HRESULT SetHeader(LPCWSTR name, LPCWSTR value) = 0;
  virtual HRESULT RemoveHeader(LPCWSTR name) = 0;
};

struct ICoreWebView2WebResourceRequest : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0xa2);
  virtual HRESULT get_Uri(LPWSTR* uri) = 0;
  virtual HRESULT put_Uri(LPCWSTR uri) = 0;
  virtual HRESULT get_Method(LPWSTR* method) = 0;
  virtual HRESULT put_Method(LPCWSTR method) = 0;
  virtual HRESULT get_Content(IStream** content) = 0;
  virtual HRESULT put_Content(IStream* content) = 0;
  virtual HRESULT get_Headers(ICoreWebView2HttpRequestHeaders** headers) = 0;
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0xa3);
  virtual HRESULT get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) = 0;
};

struct ICoreWebView2WebResourceResponseView : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0xa4);
  virtual HRESULT get_StatusCode(std::int32_t* status) = 0;
  virtual HRESULT get_ReasonPhrase(LPWSTR* reason) = 0;
};

struct ICoreWebView2WebResourceResponseReceivedEventArgs : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0xa5);
  virtual HRESULT get_Request(ICoreWebView2WebResourceRequest** request) = 0;
  virtual HRESULT get_Response(ICoreWebView2WebResourceResponseView** response) = 0;
};

WV2_HANDLER(ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2, ICoreWebView2WebResourceRequestedEventArgs,
            0xa6);
WV2_HANDLER(ICoreWebView2WebResourceResponseReceivedEventHandler, ICoreWebView2,
            ICoreWebView2WebResourceResponseReceivedEventArgs, 0xa7);

// The outcome of a script: the error code and the result as JSON text
// (null on failure).
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0xa8);
  virtual HRESULT Invoke(HRESULT error_code, LPCWSTR result_object_as_json) = 0;
};

// add_/remove_ pair of one event.
#define WV2_EVENT(event, handler)                                                                     \
  virtual HRESULT add_##event(handler* event_handler, EventRegistrationToken* token) = 0;             \
  virtual HRESULT remove_##event(EventRegistrationToken token) = 0

struct ICoreWebView2Controller : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x30);
  virtual HRESULT get_IsVisible(BOOL* visible) = 0;
  virtual HRESULT put_IsVisible(BOOL visible) = 0;
  virtual HRESULT get_Bounds(RECT* bounds) = 0;
  virtual HRESULT put_Bounds(RECT bounds) = 0;
  virtual HRESULT get_CoreWebView2(ICoreWebView2** core) = 0;
  // Ends the web view; afterwards every call fails.
  virtual HRESULT Close() = 0;
  virtual HRESULT MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) = 0;
  virtual HRESULT get_ZoomFactor(double* factor) = 0;
  virtual HRESULT put_ZoomFactor(double factor) = 0;
  WV2_EVENT(MoveFocusRequested, ICoreWebView2MoveFocusRequestedEventHandler);
  WV2_EVENT(AcceleratorKeyPressed, ICoreWebView2AcceleratorKeyPressedEventHandler);
  WV2_EVENT(GotFocus, ICoreWebView2FocusChangedEventHandler);
  WV2_EVENT(LostFocus, ICoreWebView2FocusChangedEventHandler);
  // The window the web view was created in.
  virtual HRESULT get_ParentWindow(HWND* parent) = 0;
};
WV2_NUMBERED(ICoreWebView2Controller2, ICoreWebView2Controller, 0x32);
WV2_NUMBERED(ICoreWebView2Controller3, ICoreWebView2Controller2, 0x33);
WV2_NUMBERED(ICoreWebView2Controller4, ICoreWebView2Controller3, 0x34);

struct ICoreWebView2 : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x40);
  virtual HRESULT get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT get_Source(LPWSTR* uri) = 0;
  WV2_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler);
  WV2_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler);
  WV2_EVENT(SourceChanged, ICoreWebView2SourceChangedEventHandler);
  WV2_EVENT(HistoryChanged, ICoreWebView2HistoryChangedEventHandler);
  WV2_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler);
  WV2_EVENT(FrameNavigationCompleted, ICoreWebView2NavigationCompletedEventHandler);
  WV2_EVENT(ContainsFullScreenElementChanged, ICoreWebView2ContainsFullScreenElementChangedEventHandler);
  WV2_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler);
  WV2_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler);
  // Starts a navigation; E_INVALIDARG for a text that is no address.
  virtual HRESULT Navigate(LPCWSTR uri) = 0;
  virtual HRESULT NavigateToString(LPCWSTR html_content) = 0;
  // Runs the script in the top-level document; the handler is called later.
  virtual HRESULT ExecuteScript(LPCWSTR java_script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  // WebResourceRequested is raised only for requests a filter matches ("*"
  // matches every address). Each add is one filter; a remove ends one.
  virtual HRESULT AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) = 0;
  virtual HRESULT RemoveWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) = 0;
  WV2_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler);
  // History steps; whether a step is possible is not asked first.
  virtual HRESULT Reload() = 0;
  virtual HRESULT GoBack() = 0;
  virtual HRESULT GoForward() = 0;
};
struct ICoreWebView2_2 : ICoreWebView2 {
  using Parent = ICoreWebView2;
  WV2_IID(0x42);
  WV2_EVENT(DOMContentLoaded, ICoreWebView2DOMContentLoadedEventHandler);
  virtual HRESULT get_CookieManager(ICoreWebView2CookieManager** manager) = 0;
  WV2_EVENT(WebResourceResponseReceived, ICoreWebView2WebResourceResponseReceivedEventHandler);
  virtual HRESULT NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest* request) = 0;
};
WV2_NUMBERED(ICoreWebView2_3, ICoreWebView2_2, 0x43);
WV2_NUMBERED(ICoreWebView2_4, ICoreWebView2_3, 0x44);
WV2_NUMBERED(ICoreWebView2_5, ICoreWebView2_4, 0x45);
WV2_NUMBERED(ICoreWebView2_6, ICoreWebView2_5, 0x46);
WV2_NUMBERED(ICoreWebView2_7, ICoreWebView2_6, 0x47);
WV2_NUMBERED(ICoreWebView2_8, ICoreWebView2_7, 0x48);
WV2_NUMBERED(ICoreWebView2_9, ICoreWebView2_8, 0x49);
struct ICoreWebView2_10 : ICoreWebView2_9 {
  using Parent = ICoreWebView2_9;
  WV2_IID(0x4a);
  WV2_EVENT(BasicAuthenticationRequested, ICoreWebView2BasicAuthenticationRequestedEventHandler);
};
struct ICoreWebView2_11 : ICoreWebView2_10 {
  using Parent = ICoreWebView2_10;
  WV2_IID(0x4b);
  WV2_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler);
};
WV2_NUMBERED(ICoreWebView2_12, ICoreWebView2_11, 0x4c);

struct ICoreWebView2Settings : IUnknown {
  using Parent = IUnknown;
  WV2_IID(0x50);
  virtual HRESULT get_AreDevToolsEnabled(BOOL* enabled) = 0;
  virtual HRESULT put_AreDevToolsEnabled(BOOL enabled) = 0;
  virtual HRESULT get_AreDefaultContextMenusEnabled(BOOL* enabled) = 0;
  virtual HRESULT put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  virtual HRESULT get_IsStatusBarEnabled(BOOL* enabled) = 0;
  virtual HRESULT put_IsStatusBarEnabled(BOOL enabled) = 0;
};
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  using Parent = ICoreWebView2Settings;
  WV2_IID(0x52);
  virtual HRESULT get_UserAgent(LPWSTR* user_agent) = 0;
  virtual HRESULT put_UserAgent(LPCWSTR user_agent) = 0;
};

#undef WV2_EVENT
#undef WV2_HANDLER
#undef WV2_EMPTY
#undef WV2_NUMBERED
#undef WV2_IID

// The loader: starts creating an environment on the runtime in
// `browser_folder` (empty: the installed one) with its profile in
// `user_data_folder`. On success the handler is called later, on this thread,
// with the outcome; on a failure code it is never called.
HRESULT CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                                 ICoreWebView2EnvironmentOptions* options,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// The version of the runtime in `browser_folder` (null or empty: the
// installed one), in task memory that the caller frees with CoTaskMemFree;
// a failure code, with *version null, when no runtime is found.
HRESULT GetAvailableCoreWebView2BrowserVersionString(LPCWSTR browser_folder, LPWSTR* version);

// Makes the options object the runtime reads: every option at its default
// (an empty language, single sign-on off) but the target version given.
// A stream over a copy of `size` bytes at `data` (null data: an empty
// stream), positioned at its start; nullptr when out of memory.
IStream* SHCreateMemStream(const std::uint8_t* data, std::uint32_t size);

HRESULT CreateCoreWebView2EnvironmentOptions(LPCWSTR target_compatible_browser_version,
                                             ICoreWebView2EnvironmentOptions** options);

#endif  // HOSTLIBS_WEBVIEW2_WEBVIEW2_H_
