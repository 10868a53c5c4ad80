#include "headset/plugin/CallControlPluginLibrary/ipc_named_mutex.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/unique_fd.h"

namespace ccpluginlibrary {

namespace {

// Where the C library keeps named semaphores, and so where the interprocess
// library's named mutexes live.
constexpr const char* kFolder = "/dev/shm/";
// A name that vanishes or appears again between our steps is looked at anew,
// a few times at most: only another process at the same name moves it.
constexpr int kOpenAttempts = 8;
// Between the looks at an object seen with a second name.
constexpr std::chrono::milliseconds kSecondNameWait{2};

std::string Failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& OpenedHook() {  // guarded by HookMutex()
  static std::function<void()> hook;
  return hook;
}

void RunOpenedHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = OpenedHook();
  }
  if (hook) hook();
}

sem_t* MapSemaphore(int fd) {
  void* mapped = ::mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<sem_t*>(mapped);
}

// Removes the private name of a semaphore being made, unless it was renamed
// into place.
struct UnlinkOnExit {
  const std::string& path;
  bool renamed = false;
  ~UnlinkOnExit() {
    if (!renamed) ::unlink(path.c_str());
  }
};

}  // namespace

IPCObjectCheck CheckIPCObject(int fd, std::size_t min_size) {
  IPCObjectCheck check;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    check.fault = Failed("fstat");
  } else if (st.st_uid != ::geteuid()) {
    check.other_user = true;
    check.fault = "owned by another user";
  } else if (!S_ISREG(st.st_mode)) {
    check.fault = "not a regular file";
  } else if (st.st_nlink != 1) {
    check.more_names = true;
    check.fault = "linked under another name";
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    check.fault = "writable by group or others";
  } else if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) < min_size) {
    check.fault = "too short";
  } else {
    check.usable = true;
  }
  return check;
}

std::string CIPCNamedMutex::Path(const std::string& name) { return kFolder + std::string("sem.") + name; }

bool CIPCNamedMutex::Remove(const std::string& name) { return ::unlink(Path(name).c_str()) == 0; }

void CIPCNamedMutex::SetOpenedHookForTesting(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  OpenedHook() = std::move(hook);
}

CIPCNamedMutex::Opened CIPCNamedMutex::OpenOrCreate(const std::string& name, const platform::Clock& clock) {
  Opened out;
  const std::string path = Path(name);
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd) {
      RunOpenedHook();
      out.check = CheckIPCObject(fd.get(), sizeof(sem_t));
      if (out.check.more_names && attempt + 1 < kOpenAttempts) {
        // Perhaps a creator between its link and its removal of the
        // private name.
        clock.sleep_until(clock.deadline_after(kSecondNameWait));
        continue;
      }
      if (!out.check.usable) return out;
      sem_t* sem = MapSemaphore(fd.get());
      if (sem == nullptr) {
        out.check = IPCObjectCheck{false, false, Failed("mmap")};
        return out;
      }
      out.mutex.reset(new CIPCNamedMutex(sem));
      return out;
    }
    if (errno != ENOENT) {
      out.check.fault = Failed("open");
      return out;
    }

    // None yet: a whole semaphore under a private name, then the public one.
    std::string temp = kFolder + std::string(".ostrel-mutex-XXXXXX");
    platform::UniqueFd made(::mkostemp(temp.data(), O_CLOEXEC));
    if (!made) {
      out.check.fault = Failed("create");
      return out;
    }
    UnlinkOnExit unlink_temp{temp};
    sem_t* sem = nullptr;
    if (::fchmod(made.get(), 0600) != 0 || ::ftruncate(made.get(), sizeof(sem_t)) != 0 ||
        (sem = MapSemaphore(made.get())) == nullptr) {
      out.check.fault = Failed("create");
      return out;
    }
    if (::sem_init(sem, 1, 1) != 0) {
      out.check.fault = Failed("sem_init");
      ::munmap(sem, sizeof(sem_t));
      return out;
    }
    // Renamed, not linked: the object never has two names.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      unlink_temp.renamed = true;
      out.check.usable = true;
      out.mutex.reset(new CIPCNamedMutex(sem));
      return out;
    }
    const int link_error = errno;
    ::munmap(sem, sizeof(sem_t));
    if (link_error != EEXIST) {
      errno = link_error;
      out.check.fault = Failed("rename");
      return out;
    }
    // Another process made it meanwhile: theirs is the one.
  }
  out.check.fault = "the name kept changing";
  return out;
}

CIPCNamedMutex::~CIPCNamedMutex() { ::munmap(sem_, sizeof(sem_t)); }

bool CIPCNamedMutex::TryLock() {
  for (;;) {
    if (::sem_trywait(sem_) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void CIPCNamedMutex::Unlock() { ::sem_post(sem_); }

}  // namespace ccpluginlibrary
