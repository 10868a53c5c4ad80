// Calculators shared by the framework tests.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_TESTS_TEST_CALCULATORS_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_TESTS_TEST_CALCULATORS_H_

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"

namespace mediapipe::test {

// Opens counted by calculator name, for tests that check which nodes opened.
std::atomic<int>& OpenCount(const std::string& calculator);

inline CalculatorGraphConfig ParseGraph(const std::string& text) {
  CalculatorGraphConfig config;
  if (!ParseTextProto(text, &config)) ADD_FAILURE() << "graph text does not parse";
  return config;
}

// An int packet at timestamp `t`.
inline Packet Int(int v, int64_t t) { return MakePacket<int>(v).At(Timestamp(t)); }

inline std::vector<int64_t> Timestamps(const std::vector<Packet>& packets) {
  std::vector<int64_t> out;
  for (const Packet& p : packets) out.push_back(p.Timestamp().Value());
  return out;
}

template <class T>
std::vector<T> Values(const std::vector<Packet>& packets) {
  std::vector<T> out;
  for (const Packet& p : packets) out.push_back(p.Get<T>());
  return out;
}

}  // namespace mediapipe::test

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_TESTS_TEST_CALCULATORS_H_
