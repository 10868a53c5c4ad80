// The test build of the relay: answers from the file named by
// CREDRELAY_ANSWERS, one "number value" line each ("131 0x3000",
// "203 alice", "204 secret"); "error N code" makes read N fail with code,
// "length N n" reports length n for value N, "create null" gives no
// provider. Every load appends a line to "<file>.loads".
#include "hostlibs/credrelay/credrelay.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

namespace {

struct Answers {
  std::map<int, std::string> values;
  std::map<int, int> errors;
  std::map<int, uint32_t> lengths;
  bool nullProvider = false;
};

const char* AnswerFile() { return std::getenv("CREDRELAY_ANSWERS"); }

Answers Load() {
  Answers a;
  const char* path = AnswerFile();
  if (!path) return a;
  std::ifstream in(path);
  std::string word;
  while (in >> word) {
    if (word == "create") {
      std::string what;
      in >> what;
      a.nullProvider = what == "null";
    } else if (word == "error") {
      int n = 0, code = 0;
      in >> n >> code;
      a.errors[n] = code;
    } else if (word == "length") {
      int n = 0;
      uint32_t length = 0;
      in >> n >> length;
      a.lengths[n] = length;
    } else {
      std::string value;
      in.get();
      std::getline(in, value);
      a.values[std::atoi(word.c_str())] = value;
    }
  }
  return a;
}

__attribute__((constructor)) void CountLoad() {
  if (const char* path = AnswerFile()) std::ofstream(std::string(path) + ".loads", std::ios::app) << "load\n";
}

int Nothing(TP_Provider*) { return 0; }
int Attach(TP_Provider*, TP_Provider_Sink*, int, int) { return 0; }
int Release(TP_Provider* p, int) {
  delete p;
  return 0;
}
int Read(TP_Provider*, int number, void* buffer, uint32_t* size) {
  const Answers a = Load();
  if (auto e = a.errors.find(number); e != a.errors.end()) return e->second;
  auto v = a.values.find(number);
  if (v == a.values.end()) return 2;
  if (number == 131) {
    if (*size < 4) return 3;
    const uint32_t code = static_cast<uint32_t>(std::strtoul(v->second.c_str(), nullptr, 0));
    std::memcpy(buffer, &code, 4);
    *size = 4;
    return 0;
  }
  const std::size_t copy = v->second.size() < *size ? v->second.size() : *size;
  std::memcpy(buffer, v->second.data(), copy);
  auto l = a.lengths.find(number);
  *size = l != a.lengths.end() ? l->second : static_cast<uint32_t>(copy);
  return 0;
}

const TP_ProviderTable kTable = {&Nothing, &Nothing, &Attach, &Release, &Nothing, &Nothing, &Nothing, &Nothing, &Read};

}  // namespace

CREDRELAY_API int tp_create_provider(TP_Provider** aProvider) {
  if (!aProvider) return 1;
  *aProvider = Load().nullProvider ? nullptr : new TP_Provider{&kTable};
  return 0;
}
