// The device library's exception: a result code with its message, wide and
// narrow. Thrown only when an object cannot be built.
#ifndef HEADSET_DEVICES_DCI_DCI_EXCEPTION_H_
#define HEADSET_DEVICES_DCI_DCI_EXCEPTION_H_

#include <exception>
#include <string>

#include "platform/text.h"

namespace ulkora::dci {

class dci_exception : public std::exception {
 public:
  dci_exception(int code, std::wstring message)
      : code_(code), wmessage_(std::move(message)), message_(platform::text::wide_to_utf8_replacing(wmessage_)) {}
  int code() const noexcept { return code_; }
  const std::wstring& wmessage() const noexcept { return wmessage_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  int code_;
  std::wstring wmessage_;
  std::string message_;
};

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DCI_EXCEPTION_H_
