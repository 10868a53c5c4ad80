// plugin_host: the client's plug-in loading, for tests of a plug-in module
// as it ships.
//
//   plugin_host --script <file> --record <file> [--fixture <json>]
//               [--wait-seconds <n>]
//
// The client's services come from the fixture (hostlibs/dvounified's JSON);
// the script's commands are in script.h, the record's lines in
// recording_host.h. Exit status: 0 when every command succeeded, 1 at the
// first failed one (its "fail" line says why), 2 for bad arguments.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hostlibs/dvounified/service_factory.h"
#include "testkit/plugin_host/recording_host.h"
#include "testkit/plugin_host/script.h"

#if defined(PARLUNE_SANITIZER_ASAN)
// The leak checker of this toolchain misreads the dynamic TLS of modules
// loaded with dlopen (the plug-in's, once its threads used it) and crashes at
// exit. So it scans no TLS here; what only TLS holds then looks leaked, and of
// that only OpenSSL's per-thread state is left, which is suppressed.
extern "C" const char* __lsan_default_options() { return "use_tls=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
#endif

namespace {

int usage(const char* why) {
  std::fprintf(stderr, "plugin_host: %s\nusage: plugin_host --script FILE --record FILE [--fixture JSON] "
                       "[--wait-seconds N]\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string scriptPath, recordPath, fixturePath;
  int waitSeconds = 60;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) return usage(("missing value of " + option).c_str());
    std::string value = argv[++i];
    if (option == "--script") {
      scriptPath = value;
    } else if (option == "--record") {
      recordPath = value;
    } else if (option == "--fixture") {
      fixturePath = value;
    } else if (option == "--wait-seconds") {
      waitSeconds = std::atoi(value.c_str());
      if (waitSeconds <= 0) return usage("bad --wait-seconds");
    } else {
      return usage(("unknown option " + option).c_str());
    }
  }
  if (scriptPath.empty() || recordPath.empty()) return usage("--script and --record are required");
  std::ifstream script(scriptPath);
  if (!script) return usage("cannot read the script");
  std::FILE* out = std::fopen(recordPath.c_str(), "we");
  if (out == nullptr) return usage("cannot write the record");

  auto factory = std::make_shared<DVOUnified::ServiceFactory>();
  std::string error;
  if (!fixturePath.empty() && !factory->loadFixtureFile(fixturePath, &error)) {
    std::fclose(out);
    return usage(("bad fixture: " + error).c_str());
  }

  plugin_host::Record record(out);
  int status = 0;
  {
    plugin_host::Session session(record, factory, waitSeconds);
    for (std::string line; std::getline(script, line);) {
      std::istringstream in(line);
      std::vector<std::string> words;
      for (std::string word; in >> word;) words.push_back(word);
      if (words.empty() || words[0][0] == '#') continue;
      std::string why;
      const std::string text = plugin_host::Record::field(line);
      if (!session.run(words, why)) {
        record.write("fail|" + text + "|" + plugin_host::Record::field(why));
        status = 1;
        break;
      }
      record.write("ok|" + text);
    }
  }
  std::fclose(out);
  return status;
}
