#include "browserhost/wv2/runtime_installer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "browserhost/base/dispose.h"
#include "browserhost/base/main_thread_task_queue.h"
#include "browserhost/wv2/installer/code_signature.h"
#include "browserhost/wv2/installer/download.h"
#include "browserhost/wv2/installer/run_and_capture.h"
#include "browserhost/wv2/interfaces.h"
#include "common/task_runner/task_runner.h"
#include "hostlibs/webview2/webview2.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/process.h"
#include "platform/random.h"
#include "platform/runtime_dir.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/window.h"

namespace wv2 {
namespace {

constexpr char kSetupBaseName[] = "MicrosoftEdgeWebview2Setup";
constexpr char kSetupExtension[] = ".exe";
constexpr char kUpdaterName[] = "MicrosoftEdgeUpdate.exe";
constexpr char kDefaultUrl[] = "https://downloads.parlune.example/webview2/bootstrapper";
constexpr char kDefaultElevation[] = "/usr/bin/pkexec";
constexpr char kDefaultProcessList[] = "/bin/ps -e -o args=";
// The folder an empty folder text stands for, below the runtime folder.
constexpr char kPrivateFolderName[] = "webview2-setup";
// The elevation program's exit code when the user dismissed its prompt.
constexpr int kElevationDismissed = 126;
constexpr int kShellAccessDenied = 5;  // SE_ERR_ACCESSDENIED
constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

constexpr int kInstalled = 0;
constexpr int kNotInstalled = -1;
constexpr int kDownloadFailed = -3;
constexpr int kStarted = -4;
constexpr int kRefused = -5;
constexpr int kNotStarted = -6;
constexpr int kSetupGone = -7;
constexpr int kDetected = -8;
constexpr int kCancelled = -9;
constexpr int kTimedOut = -10;
constexpr std::chrono::milliseconds kLookInterval{1000};
constexpr long kWaitLimitSeconds = 60;

void WriteLine(const std::string& line) { platform::debug_output::write(line + "\n"); }

std::string SetupCandidate(int i) {
  std::string name = kSetupBaseName;
  if (i > 0) name += std::to_string(i);
  return name + kSetupExtension;
}

using Fd = platform::UniqueFd;

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

// A copy of the file behind `source` in a memory file that nobody can change
// any more: the user owns the downloaded file and could rewrite it after its
// check; the sealed copy is what gets checked and started. -1 when it cannot
// be made (errno says why). Closed-on-exec: the elevated side opens it
// through /proc/<our pid>/fd while we wait for it.
int SealedCopy(int source, const std::string& name) {
  Fd copy(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  // Kernels before 6.3 know no MFD_EXEC; their memory files are executable.
  if (copy.get() < 0 && errno == EINVAL) copy.reset(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (copy.get() < 0) return -1;
  char buffer[64 * 1024];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(source, buffer, sizeof buffer, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t put = 0; put < got;) {
      const ssize_t n = ::write(copy.get(), buffer + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      put += n;
    }
    offset += got;
  }
  if (::fchmod(copy.get(), 0500) != 0 ||
      ::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return -1;
  }
  return copy.release();
}

std::vector<std::string> SplitBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

class RuntimeInstallerImpl : public RuntimeInstaller, public std::enable_shared_from_this<RuntimeInstallerImpl> {
 public:
  RuntimeInstallerImpl(const std::wstring& folder, RuntimeInstallerOptions options);
  ~RuntimeInstallerImpl() override;

  bool IsInstalled() override;
  void Install(bool installIfMissing, const std::wstring& downloadUrl, std::function<int(int)> onResult) override;
  void WaitForInstall(std::function<int(int)> onResult) override;

 private:
  enum RetainTaskID { InstallTask = 1, WaitTask = 2 };
  using Callback = std::function<int(int)>;
  // A request that has not answered: its callback, and the installer kept
  // alive for it.
  struct Pending {
    Callback callback;
    std::shared_ptr<RuntimeInstallerImpl> self;
  };

  void PostToOwner(std::function<void()> task);
  void InstallOnOwnerThread(bool install_if_missing, const std::wstring& url, Callback callback);
  void WaitOnOwnerThread(Callback callback);
  int RegisterRequest(RetainTaskID kind, Callback callback);
  void Answer(RetainTaskID kind, int request, int result);
  LRESULT OnInstallResult(WPARAM request, LPARAM result);
  LRESULT OnWaitResult(WPARAM request, LPARAM result);
  void PostResult(RetainTaskID kind, int request, int result);
  int DownloadAndInstall(int request, const std::string& url);
  int WriteCheckAndStart(int folder_fd, const std::string& url);
  // One look of a wait at the process list, on wait_runner_, a look interval
  // after the previous one (or after the wait began at `start`): answers the
  // request, or posts the next look.
  void LookForSetup(int request, const std::string& setup_name, installer::CaptureControl* capture,
                    platform::Clock::SteadyTime start);
  // Hands a wait's result to the owner thread, from any thread.
  void PostWaitResult(int request, int result);
  void StopInstallTask();
  void StopWaitTask();

  const RuntimeInstallerOptions options_;
  const platform::Clock& clock_;
  std::wstring folder_;  // ends in a separator; empty when no folder could be had
  std::mutex setup_mutex_;
  std::wstring setup_name_;  // guarded by setup_mutex_
  const std::uint32_t owner_thread_;
  std::mutex queue_mutex_;  // guards the pointer message_queue_
  std::unique_ptr<base::MainThreadTaskQueue> message_queue_;

  // Owner thread only.
  int next_request_ = 0;
  std::map<int, Pending> install_pending_;
  std::map<int, Pending> wait_pending_;
  bool install_running_ = false;  // a download was posted and not yet stopped
  int install_request_ = 0;
  bool wait_running_ = false;  // a wait's first look was posted and the wait not yet stopped
  int wait_request_ = 0;
  std::unique_ptr<installer::CaptureControl> wait_capture_;

  std::atomic<bool> stop_{false};
  std::mutex wait_mutex_;
  bool wait_cancelled_ = false;  // guarded by wait_mutex_
  parlune::tasks::DelayedTaskId wait_look_;  // guarded by wait_mutex_; the wait's next look

  // The download with its start of the bootstrapper (one blocking task), and
  // the looks of the wait, timed on clock_. Started by their first request;
  // declared last, so they stop before anything their tasks touch goes.
  parlune::tasks::TaskRunner install_runner_;
  parlune::tasks::TaskRunner wait_runner_;
};

// Starts `runner`'s thread unless it runs; false when no thread could be had.
bool Started(parlune::tasks::TaskRunner& runner) {
  try {
    runner.start(true);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

RuntimeInstallerImpl::RuntimeInstallerImpl(const std::wstring& folder, RuntimeInstallerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : platform::Clock::real()),
      setup_name_(platform::text::utf8_to_wide(SetupCandidate(0)).value_or(L"")),
      owner_thread_(platform::window::current_thread_id()),
      message_queue_(std::make_unique<base::MainThreadTaskQueue>()),
      wait_runner_(clock_) {
  if (!folder.empty()) {
    folder_ = folder + L"/";
  } else {
    // Nothing outside the user's own runtime folder: an empty text never
    // becomes the root of the file system.
    std::error_code ec;
    std::filesystem::path dir = platform::runtime_subdir(kPrivateFolderName, ec);
    if (!dir.empty()) folder_ = platform::text::utf8_to_wide(dir.string()).value_or(L"") + L"/";
  }
}

RuntimeInstallerImpl::~RuntimeInstallerImpl() {
  StopInstallTask();
  StopWaitTask();
  std::unique_ptr<base::MainThreadTaskQueue> queue;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue = std::move(message_queue_);
  }
  if (queue) queue->Shutdown();
}

bool RuntimeInstallerImpl::IsInstalled() {
  LPWSTR version = nullptr;
  const HRESULT result = GetAvailableCoreWebView2BrowserVersionString(nullptr, &version);
  const bool installed = SUCCEEDED(result) && version != nullptr;
  if (version != nullptr) CoTaskMemFree(version);
  return installed;
}

void RuntimeInstallerImpl::Install(bool installIfMissing, const std::wstring& downloadUrl,
                                   std::function<int(int)> onResult) {
  auto self = shared_from_this();
  PostToOwner([self, installIfMissing, url = downloadUrl, callback = std::move(onResult)] {
    self->InstallOnOwnerThread(installIfMissing, url, callback);
  });
}

void RuntimeInstallerImpl::WaitForInstall(std::function<int(int)> onResult) {
  auto self = shared_from_this();
  PostToOwner([self, callback = std::move(onResult)] { self->WaitOnOwnerThread(callback); });
}

void RuntimeInstallerImpl::PostToOwner(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(queue_mutex_);
  if (!message_queue_) {
    WriteLine("CHECK failure: message_queue_");
    return;
  }
  message_queue_->PostTask(task);
}

int RuntimeInstallerImpl::RegisterRequest(RetainTaskID kind, Callback callback) {
  // The handler reaches the installer only while it lives; each request
  // keeps it alive until it has answered.
  std::weak_ptr<RuntimeInstallerImpl> weak = weak_from_this();
  message_queue_->SetTaskHandler(kind, [weak, kind](WPARAM request, LPARAM result) -> LRESULT {
    auto self = weak.lock();
    if (!self) return 0;
    return kind == InstallTask ? self->OnInstallResult(request, result) : self->OnWaitResult(request, result);
  });
  const int request = ++next_request_;
  (kind == InstallTask ? install_pending_ : wait_pending_)[request] = Pending{std::move(callback), shared_from_this()};
  return request;
}

void RuntimeInstallerImpl::Answer(RetainTaskID kind, int request, int result) {
  if (message_queue_->PostTaskMessage(kind, static_cast<WPARAM>(request), static_cast<LPARAM>(result))) return;
  // No answer can come any more: the request no longer keeps the installer.
  (kind == InstallTask ? install_pending_ : wait_pending_).erase(request);
}

void RuntimeInstallerImpl::InstallOnOwnerThread(bool install_if_missing, const std::wstring& url, Callback callback) {
  if (platform::window::current_thread_id() != owner_thread_) {
    auto self = shared_from_this();
    PostToOwner([self, install_if_missing, url, callback] { self->InstallOnOwnerThread(install_if_missing, url, callback); });
    return;
  }
  if (!message_queue_) {
    WriteLine("There NOT exists a message queue., CHECK failure: message_queue_");
    return;
  }
  const int request = RegisterRequest(InstallTask, std::move(callback));
  if (IsInstalled()) {
    Answer(InstallTask, request, kInstalled);
    return;
  }
  if (!install_if_missing) {
    Answer(InstallTask, request, kNotInstalled);
    return;
  }
  StopInstallTask();
  stop_ = false;
  const std::string address = platform::text::wide_to_utf8_replacing(url);
  if (!Started(install_runner_)) {
    Answer(InstallTask, request, kDownloadFailed);
    return;
  }
  // StopInstallTask waits for the task, so `this` outlives it.
  install_runner_.post([this, request, address] { DownloadAndInstall(request, address); });
  install_running_ = true;
  install_request_ = request;
}

void RuntimeInstallerImpl::WaitOnOwnerThread(Callback callback) {
  if (platform::window::current_thread_id() != owner_thread_) {
    auto self = shared_from_this();
    PostToOwner([self, callback] { self->WaitOnOwnerThread(callback); });
    return;
  }
  if (!message_queue_) {
    WriteLine("There NOT exists a message queue., CHECK failure: message_queue_");
    return;
  }
  const int request = RegisterRequest(WaitTask, std::move(callback));
  StopWaitTask();
  std::wstring setup_name;
  {
    std::lock_guard<std::mutex> lock(setup_mutex_);
    setup_name = setup_name_;
  }
  if (!Started(wait_runner_)) {
    Answer(WaitTask, request, kCancelled);
    return;
  }
  wait_capture_ = std::make_unique<installer::CaptureControl>();
  installer::CaptureControl* capture = wait_capture_.get();
  const std::string name = platform::text::wide_to_utf8_replacing(setup_name);
  const platform::Clock::SteadyTime start = clock_.steady_now();
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    wait_cancelled_ = false;
    // StopWaitTask takes the pending look out or waits for a running one, so
    // `this` outlives every look.
    wait_look_ = wait_runner_.post_delayed(
        [this, request, name, capture, start] { LookForSetup(request, name, capture, start); }, kLookInterval);
  }
  wait_running_ = true;
  wait_request_ = request;
}

LRESULT RuntimeInstallerImpl::OnInstallResult(WPARAM request, LPARAM result) {
  auto it = install_pending_.find(static_cast<int>(request));
  if (it == install_pending_.end()) return 0;
  Pending pending = std::move(it->second);
  install_pending_.erase(it);
  // A replaced request's worker was joined by the request that replaced it.
  if (static_cast<int>(request) == install_request_) StopInstallTask();
  if (pending.callback) pending.callback(static_cast<int>(result));
  // The last reference may go here: let it go in a task, not inside the
  // dispatch of the queue's own window.
  PostToOwner([keep = std::move(pending.self)] {});
  return 0;
}

LRESULT RuntimeInstallerImpl::OnWaitResult(WPARAM request, LPARAM result) {
  auto it = wait_pending_.find(static_cast<int>(request));
  if (it == wait_pending_.end()) return 0;
  Pending pending = std::move(it->second);
  wait_pending_.erase(it);
  if (static_cast<int>(request) == wait_request_) StopWaitTask();
  if (pending.callback) pending.callback(IsInstalled() ? kDetected : static_cast<int>(result));
  PostToOwner([keep = std::move(pending.self)] {});
  return 0;
}

void RuntimeInstallerImpl::PostResult(RetainTaskID kind, int request, int result) {
  if (!message_queue_) {
    WriteLine("CHECK failure: message_queue_");
    return;
  }
  Answer(kind, request, result);
}

int RuntimeInstallerImpl::DownloadAndInstall(int request, const std::string& url) {
  int result = kNotStarted;
  std::string folder = platform::text::wide_to_utf8_replacing(folder_);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The folder itself must not be a link: the bootstrapper lands in it and
  // nowhere else.
  Fd folder_fd(folder.empty() ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder_fd.get() >= 0) {
    result = WriteCheckAndStart(folder_fd.get(), url.empty() ? options_.default_url : url);
  } else {
    WriteLine("shell execute failure: " + std::to_string(errno) + ", CHECK failure: false");
  }
  if (auto self = weak_from_this().lock()) {
    self->PostToOwner([self, request, result] { self->PostResult(InstallTask, request, result); });
  }
  return 0;
}

int RuntimeInstallerImpl::WriteCheckAndStart(int folder_fd, const std::string& url) {
  // The body goes to a new file of its own, which only a complete answer
  // with status 200 turns into the bootstrapper.
  unsigned long long nonce = 0;
  platform::random::secure_bytes(&nonce, sizeof(nonce));
  char part_name[64];
  std::snprintf(part_name, sizeof(part_name), ".%s.%016llx.part", kSetupBaseName, nonce);
  Fd fd(::openat(folder_fd, part_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (fd.get() < 0) {
    WriteLine("shell execute failure: " + std::to_string(errno) + ", CHECK failure: false");
    return kNotStarted;
  }
  ::fchmod(fd.get(), 0700);
  const installer::DownloadOutcome outcome =
      installer::Download::Get(url, fd.get(), options_.max_download_bytes, [this] { return !stop_.load(); });
  if (outcome.status != 200 || !outcome.complete) {
    ::unlinkat(folder_fd, part_name, 0);
    WriteLine("request failure: " + std::to_string(outcome.status) + ", CHECK failure: false");
    return kDownloadFailed;
  }

  std::string name;
  for (int i = 0; i < 100 && name.empty(); ++i) {
    const std::string candidate = SetupCandidate(i);
    struct stat st {};
    if (::fstatat(folder_fd, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::unlinkat(folder_fd, candidate.c_str(), 0) != 0) {
      continue;
    }
    if (::renameat2(folder_fd, part_name, folder_fd, candidate.c_str(), RENAME_NOREPLACE) == 0) name = candidate;
  }
  if (name.empty()) {
    ::unlinkat(folder_fd, part_name, 0);
    WriteLine("shell execute failure: " + std::to_string(EEXIST) + ", CHECK failure: false");
    return kNotStarted;
  }
  {
    std::lock_guard<std::mutex> lock(setup_mutex_);
    setup_name_ = platform::text::utf8_to_wide(name).value_or(L"");
  }

  // What is checked and what is started is one sealed copy: the file in the
  // folder stays the user's, who could rewrite it between the two.
  Fd sealed(SealedCopy(fd.get(), name));
  fd.reset();
  if (sealed.get() < 0) {
    const int error = errno;
    ::unlinkat(folder_fd, name.c_str(), 0);
    WriteLine("shell execute failure: " + std::to_string(error) + ", CHECK failure: false");
    return kNotStarted;
  }
  if (!installer::VerifyCodeSignature(sealed.get(), options_.vendor_public_key_pem)) {
    ::unlinkat(folder_fd, name.c_str(), 0);
    return kNotStarted;
  }
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sealed.get());
  if (options_.elevation.empty() || options_.elevation[0].empty()) {
    WriteLine("shell execute failure: " + std::to_string(ENOENT) + ", CHECK failure: false");
    return kNotStarted;
  }
  platform::process::LaunchOptions launch;
  launch.program = options_.elevation[0];
  launch.argv = options_.elevation;
  launch.argv.insert(launch.argv.end(), {path, "/silent", "/install"});
  std::error_code ec;
  std::unique_ptr<platform::process::Child> child = platform::process::Child::launch(launch, ec);
  if (!child) {
    WriteLine("shell execute failure: " + std::to_string(ec.value()) + ", CHECK failure: false");
    return kNotStarted;
  }
  // The elevation program answers once the user has decided and the
  // bootstrapper has run; its exit code says which.
  const std::optional<int> code = child->wait(-1);
  if (code && *code == 0) return kStarted;
  const bool refused = code && *code == kElevationDismissed;
  const int shell_error = refused ? kShellAccessDenied : (code ? *code : -1);
  WriteLine("shell execute failure: " + std::to_string(shell_error) + ", CHECK failure: false");
  return refused ? kRefused : kNotStarted;
}

void RuntimeInstallerImpl::LookForSetup(int request, const std::string& setup_name,
                                        installer::CaptureControl* capture, platform::Clock::SteadyTime start) {
  const auto elapsed = clock_.steady_now() - start;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    if (wait_cancelled_) {
      PostWaitResult(request, kCancelled);
      return;
    }
  }
  std::string list;
  const std::int32_t captured = installer::RunAndCapture(options_.process_list, list, capture);
  int result = kCancelled;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    if (!wait_cancelled_) {
      if (captured == 0 && list.find(kUpdaterName) == std::string::npos &&
          (setup_name.empty() || list.find(setup_name) == std::string::npos)) {
        result = kSetupGone;
      } else if (std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() > kWaitLimitSeconds) {
        result = kTimedOut;
      } else {
        // Posted under the lock: a stop either finds this look's id and takes
        // it out, or comes first and this look answers -9.
        wait_look_ = wait_runner_.post_delayed(
            [this, request, setup_name, capture, start] { LookForSetup(request, setup_name, capture, start); },
            kLookInterval);
        return;
      }
    }
  }
  PostWaitResult(request, result);
}

void RuntimeInstallerImpl::PostWaitResult(int request, int result) {
  if (auto self = weak_from_this().lock()) {
    self->PostToOwner([self, request, result] { self->PostResult(WaitTask, request, result); });
  }
}

void RuntimeInstallerImpl::StopInstallTask() {
  if (!install_running_) return;
  stop_.exchange(true);
  // Waits for the download (and the start it may be in) to end.
  install_runner_.run_sync([] {});
  install_running_ = false;
}

void RuntimeInstallerImpl::StopWaitTask() {
  if (!wait_running_) return;
  parlune::tasks::DelayedTaskId pending;
  {
    std::lock_guard<std::mutex> lock(wait_mutex_);
    wait_cancelled_ = true;
    pending = wait_look_;
    wait_look_ = {};
  }
  if (wait_capture_) wait_capture_->Cancel();
  // A look taken out before it started answers for its wait here; one that
  // runs sees the flag and answers itself.
  if (wait_runner_.cancel_delayed(pending)) PostWaitResult(wait_request_, kCancelled);
  wait_runner_.run_sync([] {});
  wait_running_ = false;
  wait_capture_.reset();
}

}  // namespace

RuntimeInstallerOptions RuntimeInstallerOptions::FromEnvironment() {
  RuntimeInstallerOptions options;
  options.default_url = Env("PARLUNE_WEBVIEW2_BOOTSTRAPPER_URL");
  if (options.default_url.empty()) options.default_url = kDefaultUrl;
  const std::string key_file = Env("PARLUNE_WEBVIEW2_VENDOR_KEY_FILE");
  if (!key_file.empty()) {
    std::ifstream in(key_file, std::ios::binary);
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.good() || in.eof()) {
      if (key.size() <= kMaxKeyFileSize) options.vendor_public_key_pem = std::move(key);
    }
  }
  std::string elevation = Env("PARLUNE_WEBVIEW2_ELEVATION");
  options.elevation = SplitBlanks(elevation.empty() ? std::string(kDefaultElevation) : elevation);
  std::string list = Env("PARLUNE_WEBVIEW2_PROCESS_LIST");
  options.process_list = SplitBlanks(list.empty() ? std::string(kDefaultProcessList) : list);
  return options;
}

std::shared_ptr<RuntimeInstaller> MakeRuntimeInstaller(const std::shared_ptr<std::wstring>& folder,
                                                       RuntimeInstallerOptions options) {
  const std::wstring text = folder ? *folder : std::wstring();
  return base::MakeThreadBoundDisposable<RuntimeInstaller, RuntimeInstallerImpl>(text, std::move(options));
}

std::shared_ptr<RuntimeInstaller> MakeRuntimeInstaller(const std::shared_ptr<std::wstring>& folder) {
  return MakeRuntimeInstaller(folder, RuntimeInstallerOptions::FromEnvironment());
}

}  // namespace wv2
