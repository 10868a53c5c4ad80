// Test support: a transport whose SendData answers from a script, for the
// tests of whatever sits on a transport. It lives on one thread (the one
// that calls it); the reference count never deletes it.
#ifndef COMMKIT_TRANSPORT_TESTS_SCRIPTED_TRANSPORT_H_
#define COMMKIT_TRANSPORT_TESTS_SCRIPTED_TRANSPORT_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/transport/cm_transport_parameter.h"

namespace cmtest {

// Each SendData takes the next step of the script (all of the data with
// result 0 once the script is empty).
class ScriptedTransport : public ICmTransport {
 public:
  struct Step {
    CmResult rv;
    uint32_t take;  // bytes taken (all of them for 0)
  };
  uint32_t AddReference() override { return ++refs; }
  uint32_t ReleaseReference() override { return --refs; }
  CmResult OpenWithSink(ICmTransportSink* s) override {
    sink = s;
    return CM_OK;
  }
  ICmTransportSink* GetSink() override { return sink; }
  CmResult SendData(CCmMessageBlock& data, CCmTransportParameter* para) override {
    if (para) para->m_dwHaveSent = 0;
    Step step{CM_OK, 0};
    if (!script.empty()) {
      step = script.front();
      script.pop_front();
    }
    const uint32_t take = step.rv == CM_OK ? data.GetChainedLength() : step.take;
    sent += data.FlattenChained().substr(0, take);
    data.AdvanceChainedReadPtr(take);
    if (para) para->m_dwHaveSent = take;
    ++calls;
    return step.rv;
  }
  CmResult SetOption(uint32_t, void*) override { return CM_OK; }
  CmResult GetOption(uint32_t id, void* arg) override {
    if (id != CM_OPT_TRANSPORT_KIND) return CM_ERROR_INVALID_ARG;
    *static_cast<unsigned long*>(arg) = 2;
    return CM_OK;
  }
  CmResult Disconnect(CmResult) override {
    sink = nullptr;
    ++disconnects;
    return CM_OK;
  }
  ~ScriptedTransport() override = default;

  std::deque<Step> script;
  std::string sent;
  ICmTransportSink* sink = nullptr;
  uint32_t refs = 0;
  int calls = 0;
  std::atomic<int> disconnects{0};
};

}  // namespace cmtest

#endif  // COMMKIT_TRANSPORT_TESTS_SCRIPTED_TRANSPORT_H_
