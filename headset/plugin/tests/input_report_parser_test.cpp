// The input byte parser: releases, hook changes and their order within a byte.
#include "headset/plugin/CallControlPluginLibrary/input_report_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ccpluginlibrary::CInputReportParser;
using ccpluginlibrary::InputEvent;
using ulkora::dci::CallControl;

// Feeds each case's bytes in turn to one parser and compares the events that every single byte
// gives. The parser carries state from byte to byte, so a case is a sequence and starts with a
// fresh parser. Hook changes are expected in both directions, the other buttons only on release,
// with `pressed` false.
struct ParseCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  // Events of every byte, one entry per byte.
  std::vector<std::vector<InputEvent>> events;
};

const InputEvent kOffHook{CallControl::HookSwitch, true};
const InputEvent kOnHook{CallControl::HookSwitch, false};
const InputEvent kFlash{CallControl::Flash, false};
const InputEvent kMute{CallControl::Mute, false};
const InputEvent kRedial{CallControl::Redial, false};
const InputEvent kDrop{CallControl::Drop, false};

// From 0x1E to 0x00 four bits fall at once, and Mute (0x08) is expected before Redial (0x04), so
// the order is not that of the bits. From 0x08 to 0x01 the Mute release comes alone, and off-hook
// follows with the next 0x01.
const ParseCase kCases[] = {
    {"FlashReportsOnRelease", {0x00, 0x02, 0x00}, {{}, {}, {kFlash}}},
    {"HookChangesBothWays", {0x00, 0x01, 0x01, 0x00}, {{}, {kOffHook}, {}, {kOnHook}}},
    {"OffHookWaitsForAByteWithoutRelease", {0x08, 0x01, 0x01}, {{}, {kMute}, {kOffHook}}},
    {"OnHookComesBeforeReleases", {0x03, 0x00}, {{kOffHook}, {kOnHook, kFlash}}},
    {"ReleasesInFixedOrder", {0x1E, 0x00}, {{}, {kFlash, kMute, kRedial, kDrop}}},
    {"UpperBitsAreIgnored", {0xE0, 0x00, 0xE0}, {{}, {}, {}}},
    {"HeldButtonReportsOnce", {0x04, 0x04, 0x00, 0x00}, {{}, {}, {kRedial}, {}}},
    {"DropWhileOffHook", {0x01, 0x11, 0x01, 0x00}, {{kOffHook}, {}, {kDrop}, {kOnHook}}},
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class InputReportParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(InputReportParserTest, GivesTheEventsOfEachByte) {
  const ParseCase& c = GetParam();
  CInputReportParser parser(nullptr);
  // The loop indexes both lists with the same i, so a row of uneven length must stop here.
  ASSERT_EQ(c.bytes.size(), c.events.size());
  for (std::size_t i = 0; i < c.bytes.size(); ++i) {
    EXPECT_EQ(parser.ParseInputReport(c.bytes[i]), c.events[i]) << "byte " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Bytes, InputReportParserTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

}  // namespace
