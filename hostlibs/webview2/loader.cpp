/*
 * Implements the loader functions an application calls and routes them to the backend that serves
 * the process. A backend registered with SetBackend comes first; otherwise a runtime library is
 * looked up on disk, opened once and asked for its own. Creating an environment may start that
 * library's runtime, while asking for a version does not. The plain options object and the
 * in-memory stream need no backend at all.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "hostlibs/com/com_ptr.h"
#include "hostlibs/com/object.h"
#include "hostlibs/webview2/backend.h"
#include "hostlibs/webview2/out_param.h"
#include "hostlibs/webview2/webview2.h"
#include "platform/module.h"

namespace webview2 {
namespace {

std::atomic<Backend*> g_backend{nullptr};

// The runtime installed on the machine: a library with the two entry points
// of runtime_module.h, opened once and kept for the life of the process.
struct InstalledRuntime {
  // Must stay open as long as the two function pointers are used, since they point into it.
  std::unique_ptr<platform::module::Library> library;
  const char16_t* (*version)() = nullptr;
  Backend* (*backend)() = nullptr;
};

// The override variable is taken as it stands, even when relative. The other two count only when
// absolute, so a relative XDG_DATA_HOME falls through to HOME. With HOME=/home/u alone, the search
// ends in /home/u/.local/share/parlune/webview2. An empty path means there is nowhere to look.
std::filesystem::path InstalledRuntimePath() {
  if (const char* path = std::getenv("PARLUNE_WEBVIEW2_RUNTIME"); path != nullptr && *path != '\0') return path;
  std::filesystem::path data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    data = std::filesystem::path(home) / ".local" / "share";
  } else {
    return {};
  }
  return data / "parlune" / "webview2" / "libparlune_webview2_runtime.so";
}

const InstalledRuntime& Installed() {
  // Initialised once even when threads race here, and never deleted, so the library is not closed
  // during process exit. A failed search is remembered as well: a runtime installed later is not
  // noticed until the process restarts.
  static const InstalledRuntime* const installed = [] {
    auto* runtime = new InstalledRuntime();
    const std::filesystem::path path = InstalledRuntimePath();
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as absent instead of
    // throwing.
    if (path.empty() || !std::filesystem::is_regular_file(path, ec)) return runtime;
    runtime->library = platform::module::Library::open(path);
    if (!runtime->library) return runtime;
    runtime->version = reinterpret_cast<const char16_t* (*)()>(runtime->library->symbol("ParluneWebView2RuntimeVersion"));
    runtime->backend = reinterpret_cast<Backend* (*)()>(runtime->library->symbol("ParluneWebView2RuntimeBackend"));
    return runtime;
  }();
  return *installed;
}

// The backend that serves this process, or the installed runtime's, which
// starts on the first call (on the calling thread, which then runs it).
Backend* ServingBackend() {
  if (Backend* backend = g_backend.load()) return backend;
  const InstalledRuntime& installed = Installed();
  if (installed.backend == nullptr) return nullptr;
  static std::mutex start_mutex;
  // Lets one thread at a time into the library's entry point, which starts the runtime on its
  // first call. The result is not stored here, so later calls ask the entry point again.
  std::lock_guard<std::mutex> lock(start_mutex);
  return installed.backend();
}

// Options the runtime reads; plain values, no side effects.
class EnvironmentOptions : public com::Object<ICoreWebView2EnvironmentOptions5> {
 public:
  explicit EnvironmentOptions(std::u16string target) : target_(std::move(target)) {}

  HRESULT get_AdditionalBrowserArguments(LPWSTR* value) override { return PutText(arguments_, value); }
  HRESULT put_AdditionalBrowserArguments(LPCWSTR value) override { return Put(arguments_, value); }
  HRESULT get_Language(LPWSTR* value) override { return PutText(language_, value); }
  HRESULT put_Language(LPCWSTR value) override { return Put(language_, value); }
  HRESULT get_TargetCompatibleBrowserVersion(LPWSTR* value) override { return PutText(target_, value); }
  HRESULT put_TargetCompatibleBrowserVersion(LPCWSTR value) override { return Put(target_, value); }
  HRESULT get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = sso_ ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    sso_ = allow != FALSE;
    return S_OK;
  }

 private:
  static HRESULT Put(std::u16string& field, LPCWSTR value) {
    // Null clears the field, so the getters have no null state to report: they give back an empty
    // text.
    field = value ? std::u16string(value) : std::u16string();
    return S_OK;
  }

  std::u16string arguments_;
  std::u16string language_;
  std::u16string target_;
  bool sso_ = false;
};

// A growable byte buffer with one position for reads and writes.
class MemoryStream : public com::Object<IStream> {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (buffer == nullptr && size != 0) return E_POINTER;
    // position_ never passes the end, because Write grows the buffer before moving it; the
    // subtraction therefore cannot wrap. With 10 bytes and the position at 8, a read of 4 copies 2
    // and answers S_FALSE.
    std::size_t count = std::min<std::size_t>(size, bytes_.size() - position_);
    if (count != 0) std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    if (read != nullptr) *read = static_cast<ULONG>(count);
    return count == size ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (buffer == nullptr && size != 0) return E_POINTER;
    // Overwrites from the position and grows only for what does not fit: 10 bytes, position 8 and
    // a write of 4 replace the last 2 and make the size 12. A following Read starts after the
    // written bytes.
    if (position_ + size > bytes_.size()) bytes_.resize(position_ + size);
    if (size != 0) std::memcpy(bytes_.data() + position_, buffer, size);
    position_ += size;
    if (written != nullptr) *written = size;
    return S_OK;
  }

 private:
  std::string bytes_;
  std::size_t position_ = 0;
};

}  // namespace

Backend* SetBackend(Backend* backend) { return g_backend.exchange(backend); }

HRESULT Backend::GetAvailableBrowserVersion(LPCWSTR, LPWSTR* version) {
  return PutText(u"1.0.0.0", version);
}

}  // namespace webview2

HRESULT CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser_folder, LPCWSTR user_data_folder,
                                                 ICoreWebView2EnvironmentOptions* options,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  webview2::Backend* backend = webview2::ServingBackend();
  if (backend == nullptr) return HRESULT_FILE_NOT_FOUND;
  // Null folders become empty texts, so a backend can read both without a check. The options go on
  // unchanged and may be null.
  return backend->CreateEnvironment(browser_folder ? browser_folder : u"", user_data_folder ? user_data_folder : u"",
                                    options, handler);
}

HRESULT GetAvailableCoreWebView2BrowserVersionString(LPCWSTR browser_folder, LPWSTR* version) {
  if (version == nullptr) return E_POINTER;
  *version = nullptr;
  webview2::Backend* backend = webview2::g_backend.load();
  if (backend == nullptr) {
    // The installed runtime answers without being started.
    const webview2::InstalledRuntime& installed = webview2::Installed();
    const char16_t* text = installed.version ? installed.version() : nullptr;
    if (text == nullptr || *text == u'\0') return HRESULT_FILE_NOT_FOUND;
    *version = com::TaskMemString(text, std::char_traits<char16_t>::length(text));
    return *version ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT result = backend->GetAvailableBrowserVersion(browser_folder ? browser_folder : u"", version);
  // A backend may fail after it has already stored a text. Freeing it keeps one rule for callers:
  // a failure leaves null and nothing to free.
  if (FAILED(result) && *version != nullptr) {
    CoTaskMemFree(*version);
    *version = nullptr;
  }
  return result;
}

HRESULT CreateCoreWebView2EnvironmentOptions(LPCWSTR target_compatible_browser_version,
                                             ICoreWebView2EnvironmentOptions** options) {
  if (options == nullptr) return E_POINTER;
  auto made = com::Make<webview2::EnvironmentOptions>(
      target_compatible_browser_version ? std::u16string(target_compatible_browser_version) : std::u16string());
  *options = made.Detach();
  return S_OK;
}

IStream* SHCreateMemStream(const std::uint8_t* data, std::uint32_t size) {
  std::string bytes;
  // The stream owns a copy, so the caller's buffer may go away at once. Null data gives an empty
  // stream whatever the size says. The caller receives the one reference and releases it.
  if (data != nullptr) bytes.assign(reinterpret_cast<const char*>(data), size);
  return com::Make<webview2::MemoryStream>(std::move(bytes)).Detach();
}
