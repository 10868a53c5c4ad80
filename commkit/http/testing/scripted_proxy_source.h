// A proxy source driven by a test, and the script-source factory that puts
// such sources into the proxy manager's script slots by address.
#ifndef COMMKIT_HTTP_TESTING_SCRIPTED_PROXY_SOURCE_H_
#define COMMKIT_HTTP_TESTING_SCRIPTED_PROXY_SOURCE_H_

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/http/cm_http_proxy_getter.h"
#include "commkit/http/cm_http_proxy_getter_file.h"
#include "commkit/http/cm_http_proxy_manager.h"

namespace cmtest {

class ScriptedProxySource : public CCmReferenceControlT<CCmMutexThread>, public ICmHttpProxyInfoGetter {
 public:
  uint32_t AddReference() override { return CCmReferenceControlT<CCmMutexThread>::AddReference(); }
  uint32_t ReleaseReference() override { return CCmReferenceControlT<CCmMutexThread>::ReleaseReference(); }

  long StartUp(const CCmString& aData) override {
    std::lock_guard<std::mutex> lock(mu);
    started.push_back(aData);
    return startResult;
  }
  int Reset(const CCmString& aHost, unsigned short) override {
    std::lock_guard<std::mutex> lock(mu);
    resets.push_back(aHost);
    return 1;
  }
  // Files the candidates scripted for the host (or for "*"), then answers.
  NextReturn GetNextProxyInfo(const CCmString& aHost, unsigned short, CCmHttpProxyInfo*& aOut) override {
    std::vector<std::pair<CCmString, CCmHttpProxyInfo::PROXY_TYPE>> list;
    NextReturn result;
    {
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(aHost);
      auto it = perHost.find(aHost);
      if (it == perHost.end()) it = perHost.find("*");
      if (it != perHost.end()) list = it->second;
      result = answer;
    }
    if (result != NEXT_OK) return result;
    for (const auto& [text, type] : list) {
      if (aOut) {
        aOut->ReleaseReference();
        aOut = nullptr;
      }
      manager->CreateProxyInfo(aHost, text, type, aOut);
    }
    return NEXT_OK;
  }
  int ParserScript(const CCmString&, unsigned short, CCmString&) override { return 0; }
  NextReturn GetProxyScript(CCmString& aScript) override {
    std::lock_guard<std::mutex> lock(mu);
    if (scriptAnswer != NEXT_OK) return scriptAnswer;
    aScript = script;
    return NEXT_OK;
  }
  // Tells the manager the download ended.
  void Notify(long reason, int success) {
    notice.m_pSource = this;
    notice.m_Reason = reason;
    notice.m_bSuccess = success;
    manager->OnObserve("HttpProxyInfoGetterFile", &notice);
  }
  size_t AskedCount() {
    std::lock_guard<std::mutex> lock(mu);
    return asked.size();
  }
  size_t StartCount() {
    std::lock_guard<std::mutex> lock(mu);
    return started.size();
  }

  std::mutex mu;
  CCmHttpProxyManager* manager = nullptr;
  std::map<CCmString, std::vector<std::pair<CCmString, CCmHttpProxyInfo::PROXY_TYPE>>> perHost;
  NextReturn answer = NEXT_OK;
  long startResult = 0;
  CCmString script;
  NextReturn scriptAnswer = NEXT_OK;  // what GetProxyScript answers
  std::vector<CCmString> started, resets, asked;
  CCmHttpProxyGetterNotice notice;
  int isIns = -1;
};

// Installs a factory that hands out the source registered for an address;
// puts the library's own factory back when it goes.
class ScriptedSourceFactory {
 public:
  ScriptedSourceFactory() {
    Sources().clear();
    CmSetHttpScriptSourceFactory(&Make);
  }
  ~ScriptedSourceFactory() {
    CmSetHttpScriptSourceFactory(&CmMakeHttpScriptSource);
    Sources().clear();
  }
  // The source for the address; the factory keeps it alive.
  ScriptedProxySource* Add(const CCmString& address) {
    auto* source = new ScriptedProxySource;
    Sources()[address] = source;
    return source;
  }

 private:
  static std::map<CCmString, CCmComAutoPtr<ScriptedProxySource>>& Sources() {
    static std::map<CCmString, CCmComAutoPtr<ScriptedProxySource>> sources;
    return sources;
  }
  static ICmHttpProxyInfoGetter* Make(const CCmString& aAddress, int aIsIns, ICmObserver*, ICmHttpProxySourceHost* m) {
    auto it = Sources().find(aAddress);
    if (it == Sources().end()) return nullptr;
    it->second->manager = dynamic_cast<CCmHttpProxyManager*>(m);
    it->second->isIns = aIsIns;
    return it->second.Get();
  }
};

}  // namespace cmtest

#endif  // COMMKIT_HTTP_TESTING_SCRIPTED_PROXY_SOURCE_H_
