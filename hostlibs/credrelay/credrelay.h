// The host product's credential relay as the networking library loads it:
// "tp_create_provider" fills a provider whose table the library calls in the
// create, attach, read, release order. Values are read by number: 131 the
// browser type (a 32-bit integer), 203 the proxy user name and 204 the proxy
// password (bytes, at most the buffer's capacity).
#ifndef HOSTLIBS_CREDRELAY_CREDRELAY_H_
#define HOSTLIBS_CREDRELAY_CREDRELAY_H_

#include <cstdint>

#define CREDRELAY_API extern "C" __attribute__((visibility("default")))

// The sink handed to the provider; the relay calls none of its operations.
class TP_Provider_Sink {
 public:
  virtual void OnEvent1() = 0;
  virtual void OnEvent2() = 0;
  virtual int OnEvent3() = 0;
  virtual int OnEvent4() = 0;
  virtual int OnEvent5() = 0;

 protected:
  virtual ~TP_Provider_Sink() = default;
};

struct TP_Provider;

// The provider's operations, counted from 1; the library uses 3, 4 and 9.
struct TP_ProviderTable {
  int (*op1)(TP_Provider*);
  int (*op2)(TP_Provider*);
  int (*attach)(TP_Provider*, TP_Provider_Sink* aSink, int, int);  // 3
  int (*release)(TP_Provider*, int);                               // 4
  int (*op5)(TP_Provider*);
  int (*op6)(TP_Provider*);
  int (*op7)(TP_Provider*);
  int (*op8)(TP_Provider*);
  // 9: 0, or an error code; *aSize: the capacity in, the value's length out.
  int (*read)(TP_Provider*, int aNumber, void* aBuffer, uint32_t* aSize);
};

struct TP_Provider {
  const TP_ProviderTable* table;
};

using TpCreateProviderFn = int (*)(TP_Provider** aProvider);

CREDRELAY_API int tp_create_provider(TP_Provider** aProvider);

#endif  // HOSTLIBS_CREDRELAY_CREDRELAY_H_
