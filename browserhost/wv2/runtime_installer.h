// The web-view runtime installer the client gets from the factory: it tells
// whether the runtime is installed, downloads, checks and starts the
// runtime's bootstrapper, and waits until the installation has ended.
//
// Every answer is a result code handed to the request's callback on the
// thread that created the installer, inside its message dispatch; each
// request answers exactly once, also when a newer request of its kind
// replaced it (a stopped download -3, a cancelled wait -9). The operations may
// be called on any thread. The installer stays alive until every request has
// answered, whoever drops the last reference; it is destroyed on the creating
// thread.
#ifndef BROWSERHOST_WV2_RUNTIME_INSTALLER_H_
#define BROWSERHOST_WV2_RUNTIME_INSTALLER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Clock;
}  // namespace platform

namespace wv2 {

class RuntimeInstaller {
 public:
  virtual ~RuntimeInstaller() = default;
  // Any thread. True when the runtime layer reports an installed version.
  virtual bool IsInstalled() = 0;
  // Answers 0 (installed), -1 (missing, not asked to install), -3 (the
  // download failed or was stopped), -4 (checked and started), -5 (the user
  // refused the elevation) or -6 (not signed by the vendor, or the start
  // failed). An empty address is the default one.
  virtual void Install(bool installIfMissing, const std::wstring& downloadUrl, std::function<int(int)> onResult) = 0;
  // Answers -7 (the setup has gone and the runtime is missing), -8 (the
  // runtime is there), -9 (cancelled) or -10 (over 60 seconds).
  virtual void WaitForInstall(std::function<int(int)> onResult) = 0;
};

// How the installer reaches the outside; FromEnvironment gives the client's.
struct RuntimeInstallerOptions {
  // Used for an empty address.
  std::string default_url;
  // The vendor's public key (PEM); without one no bootstrapper is started.
  std::string vendor_public_key_pem;
  // The elevation program and its leading arguments; the bootstrapper's path,
  // "/silent" and "/install" follow. [0] is an absolute path.
  std::vector<std::string> elevation;
  // The process list command; [0] is an absolute path.
  std::vector<std::string> process_list;
  // A longer body fails the download (-3).
  std::uint64_t max_download_bytes = 1ull << 30;
  // Where the 1000 ms looks and the 60 s limit are read; outlives the
  // installer. Null: the real clock.
  const platform::Clock* clock = nullptr;

  // PARLUNE_WEBVIEW2_BOOTSTRAPPER_URL, PARLUNE_WEBVIEW2_VENDOR_KEY_FILE (a PEM
  // file, at most 64 KiB), PARLUNE_WEBVIEW2_ELEVATION (default /usr/bin/pkexec)
  // and PARLUNE_WEBVIEW2_PROCESS_LIST (blank-separated argv, default
  // "/bin/ps -e -o args="); each unset or empty variable gives the default.
  static RuntimeInstallerOptions FromEnvironment();
};

// Creates the installer on the calling thread, which must dispatch window
// messages. `folder` is the download folder (a null or empty text: a private
// folder below the runtime folder).
std::shared_ptr<RuntimeInstaller> MakeRuntimeInstaller(const std::shared_ptr<std::wstring>& folder,
                                                       RuntimeInstallerOptions options);

}  // namespace wv2

#endif  // BROWSERHOST_WV2_RUNTIME_INSTALLER_H_
