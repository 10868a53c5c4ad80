// Test support: collects the records that reach the logger library while the
// capture is alive, so tests can check exact log lines. Only one capture can be
// active at a time (a second one waits for the first to end).
#ifndef HOSTLIBS_DVOLOGGER_TESTING_CAPTURE_H_
#define HOSTLIBS_DVOLOGGER_TESTING_CAPTURE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "hostlibs/dvologger/dvologger.h"

namespace dvologger::testing {

struct Record {
  std::string logger;
  int level = 0;
  std::string file;
  int line = 0;
  std::string function;
  std::string text;
};

class DVOLOG_API Capture {
 public:
  // While alive: records go here instead of the output. With all_levels (the
  // default) every logger reports debug as enabled; otherwise the loggers keep
  // their thresholds and only records that pass them are captured.
  explicit Capture(bool all_levels = true);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Texts of the records, optionally only those of one logger.
  std::vector<std::string> texts(const std::string& logger = {}) const;
  // True when some record's text contains `needle`.
  bool contains(const std::string& needle) const;
  std::size_t size() const;
  void clear();
};

}  // namespace dvologger::testing

#endif  // HOSTLIBS_DVOLOGGER_TESTING_CAPTURE_H_
