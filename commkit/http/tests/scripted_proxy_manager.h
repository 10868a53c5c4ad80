// Test support for the proxy connector and the driver's proxy road: the
// proxy manager as the connector sees it.
#ifndef COMMKIT_HTTP_TESTS_SCRIPTED_PROXY_MANAGER_H_
#define COMMKIT_HTTP_TESTS_SCRIPTED_PROXY_MANAGER_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "commkit/http/cm_http_proxy_info.h"
#include "commkit/http/cm_http_proxy_progress.h"

namespace cmtest {

// The manager as the connector sees it: one candidate list with a cursor,
// a detection that can be left pending, a dialog flag and the progress
// table the stages fill.
class ScriptedManager : public ICmHttpProxyProgress {
 public:
  void Add(const char* host, uint16_t port, CCmHttpProxyInfo::PROXY_TYPE type) {
    CCmComAutoPtr<CCmHttpProxyInfo> info(new CCmHttpProxyInfo());
    info->Init(host, port, type);
    std::lock_guard<std::mutex> lock(mu);
    list.push_back(info);
  }
  int Answer(CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) {
    aInfo = nullptr;
    if (pending) return 2;
    if (cursor >= list.size()) return CM_ERROR_NOT_FOUND;
    aInfo = list[cursor];
    return 0;
  }
  int GetProxyInfo(const CCmString&, uint16_t, CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) override {
    std::lock_guard<std::mutex> lock(mu);
    return Answer(aInfo);
  }
  int GetNextProxyInfo(const CCmString&, uint16_t, CCmComAutoPtr<CCmHttpProxyInfo>& aInfo) override {
    std::lock_guard<std::mutex> lock(mu);
    ++cursor;
    return Answer(aInfo);
  }
  long ClearCacheProxy(const CCmString&, unsigned short) override {
    std::lock_guard<std::mutex> lock(mu);
    ++cursor;
    return cursor < list.size() ? CM_ERROR_FOUND : CM_ERROR_NOT_FOUND;
  }
  void Rewind() override {
    std::lock_guard<std::mutex> lock(mu);
    cursor = 0;
    ++rewinds;
  }
  long AddObserver(ICmObserver* aObserver) override {
    observer = aObserver;
    return CM_OK;
  }
  long RemoveObserver(ICmObserver* aObserver) override {
    if (observer != aObserver) return CM_ERROR_NOT_FOUND;
    observer = nullptr;
    return CM_OK;
  }
  void UpdateProxyProgress(const CCmString& aHost, PROCESS_STATUS aStatus, void* aHandle) override {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& r : records) {
      if (r.handle == aHandle && r.host == aHost) {
        r.status = aStatus;
        return;
      }
    }
    records.push_back({aHost, aHandle, aStatus});
  }
  void RemoveProxyAccess(void* aHandle) override {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(records, [&](const Record& r) { return r.handle == aHandle; });
  }
  PROCESS_STATUS GetProxyProgress(const CCmString& aHost, void*) override {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& r : records) {
      if (r.host == aHost) return r.status;
    }
    return PROCESS_NONE;
  }
  int IsAuthDialogPopup() override { return dialog.load(); }
  // The credential source, when the test offers one: its dialog is the
  // same flag.
  ICmHttpAuthInfoGetter* GetHttpAuthInfoGetter() override { return offerGetter ? &getter : nullptr; }

  size_t Cursor() {
    std::lock_guard<std::mutex> lock(mu);
    return cursor;
  }

  struct Record {
    CCmString host;
    void* handle;
    PROCESS_STATUS status;
  };
  std::mutex mu;
  std::vector<CCmComAutoPtr<CCmHttpProxyInfo>> list;
  size_t cursor = 0;
  int rewinds = 0;
  bool pending = false;
  std::atomic<int> dialog{0};
  ICmObserver* observer = nullptr;  // network thread only
  bool offerGetter = false;
  struct Getter : ICmHttpAuthInfoGetter {
    explicit Getter(std::atomic<int>& aDialog) : dialog(aDialog) {}
    void InterruptGetAuthInfoBlocked(ICmObserver*, int) override {}
    int DialogPopup() override { return dialog.load(); }
    void SaveAuthInfo() override {}
    std::atomic<int>& dialog;
  } getter{dialog};
  std::vector<Record> records;
};

}  // namespace cmtest

#endif  // COMMKIT_HTTP_TESTS_SCRIPTED_PROXY_MANAGER_H_
