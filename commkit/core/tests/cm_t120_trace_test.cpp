/*
 * Checks the trace object, from its configuration to its two outputs, and the text helpers next to
 * it. A traced line goes to the file if its category is on, and to the outside library if the
 * category also has an entry point there; the tests read both back. The trace object is a
 * singleton whose settings outlast a test, so tests that depend on settings load them first. The
 * helper tests cover URL, address, Base64 and XML text, mostly at the edges: missing parts, short
 * outputs and malformed input.
 */
#include "commkit/core/cm_t120_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commkit/core/cm_config_init_file.h"
#include "commkit/core/cm_t120_trace_file.h"
#include "commkit/core/tests/test_support.h"
#include "hostlibs/dravik/testing/records.h"

namespace {

namespace fs = std::filesystem;

// The trace folder ($HOME) of this test process: its own temporary folder, so
// that the trace file never lands in the real home.
class TraceHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/commkit-t120-home-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    setenv("HOME", pattern, 1);
  }
  void TearDown() override {
    // Lines still buffered must be written while the folder exists, so this comes before its
    // removal.
    CCmT120TraceFileMgr::instance()->FlushAll();  // nothing left to write into a removed folder
    fs::remove_all(dir_);
  }

 private:
  fs::path dir_;
};
// Registered during static initialization, so HOME already points to the temporary folder when the
// first test uses a trace object. The test framework takes ownership and deletes the environment.
const auto* const g_home = ::testing::AddGlobalTestEnvironment(new TraceHome);

using cmtest::ReadAll;

// Reads back what the outside library recorded, oldest index first. Entries that cannot be fetched
// are skipped.
std::vector<std::string> DravikRecords() {
  std::vector<std::string> out;
  char text[4096];
  for (int i = 0; i < DravikTesting_Count(); ++i)
    if (DravikTesting_Get(i, text, sizeof(text))) out.emplace_back(text);
  return out;
}

class T120TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/commkit-t120-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = fs::current_path();
    // WriteConfig() hands over a bare file name, so the configuration has to be found through the
    // conf folder below the working directory. A fresh folder also means no configuration until a
    // test writes one.
    fs::current_path(dir_);
    fs::create_directory(dir_ / "conf");
    DravikTesting_Clear();
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so that the process does not keep a working directory
    // that is gone.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  void WriteConfig(const std::string& categoryValue) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the call below causes it to be read.
    std::ofstream(dir_ / "conf" / "sarnet.cfg")
        << "[Trace]\n"
        << "Enable = TRUE\n"
        << "FlushPerLines = 5\n"
        << get_process_name() << " = 4096\n"
        << get_process_name() << ".connect_client_info = " << categoryValue << "\n";
    CCmConfigInitFile::SetSarnetConfigFileName("sarnet.cfg");  // makes the trace re-read it
  }
  fs::path dir_, old_;
};

TEST_F(T120TraceTest, CategoryFromTheConfigurationReachesTheOutsideLibrary) {
  // Only the word TRUE, in either case shown, turns a category on; "yes" counts as off.
  const struct {
    const char* value;
    bool on;
  } cases[] = {{"TRUE", true}, {"true", true}, {"yes", false}, {"FALSE", false}};
  CCmT120Trace* trace = CCmT120Trace::instance();
  ASSERT_TRUE(trace->HasOutsideLibrary());
  for (const auto& c : cases) {
    WriteConfig(c.value);
    EXPECT_EQ(trace->IsCategoryEnabled(2), c.on) << c.value;
    // Removes the records of the round before, so that the comparison below sees this round alone.
    DravikTesting_Clear();
    trace->trace_string(2, const_cast<char*>("hello"));
    EXPECT_EQ(DravikRecords(), c.on ? std::vector<std::string>{"INFO:hello"} : std::vector<std::string>{})
        << c.value;
  }
  EXPECT_EQ(trace->GetLinesPerFlush(), 5);
  EXPECT_EQ(trace->GetMaxSize(), 4096u);
}

TEST_F(T120TraceTest, EntryPointsByCategoryAndTheTraceFile) {
  CCmT120Trace* trace = CCmT120Trace::instance();
  // One line per flush matters here: the file is read below without closing or flushing it.
  trace->read_config();  // no configuration here: one line per flush
  DravikTesting_Clear();
  trace->trace_string(4, "w");
  trace->trace_string(8, "e");
  // Category 0 is on, so this line is expected in the file but not among the library's records.
  trace->trace_string(0, "error category has no entry point");
  trace->trace_string(23, "func is off");
  // A number outside the table must be ignored in both outputs.
  trace->trace_string(99, "out of range");
  { CCmT120FuncTracer tracer("Func"); }
  EXPECT_EQ(DravikRecords(), (std::vector<std::string>{"WARN:w", "ERROR:e"}));
  const std::string name(trace->GetTraceFileName());
  EXPECT_EQ(name, std::string(getenv("HOME")) + "/" + get_process_name() + "_Trace.txt");
  // Every category that is on reaches the file, with its name.
  const std::string text = ReadAll(name);
  EXPECT_NE(text.find("] connect_client_warning:w\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] connect_client_error:e\n"), std::string::npos);
  EXPECT_NE(text.find("] Error:error category has no entry point\n"), std::string::npos);
  EXPECT_EQ(text.find("func is off"), std::string::npos);
  EXPECT_EQ(text.find("Enter Func"), std::string::npos);
  EXPECT_EQ(text.find("out of range"), std::string::npos);
}

TEST(T120Trace2Test, SecondTableDiffers) {
  CCmT120Trace2* trace = CCmT120Trace2::instance();
  // This table has its own settings: category 0 is off here, although the first trace object
  // writes it.
  EXPECT_FALSE(trace->IsCategoryEnabled(0));
  EXPECT_FALSE(trace->IsCategoryEnabled(2));
  EXPECT_FALSE(trace->IsCategoryEnabled(10));
  EXPECT_TRUE(trace->IsCategoryEnabled(11));
}

TEST(TextFormatorTest, CapacityAndNumbers) {
  char buffer[100];
  CCmT120Trace::Text_Formator f(buffer, sizeof(buffer));
  f << std::string(80, 'x').c_str();
  // Only 36 of the 80 characters are taken, so 64 of the 100 bytes stay unused. Longer text is
  // cut, not refused.
  EXPECT_EQ(std::string(static_cast<char*>(f)), std::string(36, 'x'));
  f.reset();
  f << 42 << " " << CCmT120Trace::hex << 255 << " " << 255 << " " << static_cast<const void*>(nullptr) << " "
    << -5LL << " " << static_cast<const char*>(nullptr) << CCmString("s");
  // The hex switch holds for one number only: the first 255 becomes ff, the second stays decimal.
  // A null pointer prints as 0x0, while a null string adds nothing.
  EXPECT_STREQ(static_cast<char*>(f), "42 ff 255 0x0 -5 s");
}

TEST(TextHelpersTest, EncodingAndParsing) {
  char out[16];
  EXPECT_STREQ(url_string_encode("a b/", out, sizeof(out)), "a+b%2f");
  // Room for three characters and the terminating zero. After "a" the escape %2f would need three
  // more, and it is left out whole rather than cut.
  char small[4];
  EXPECT_STREQ(url_string_encode("a/", small, sizeof(small)), "a");  // the escape does not fit

  char scheme[8], ip[32];
  uint16_t port = 0;
  EXPECT_EQ(transport_address_parse("tcp://10.1.2.3:443", scheme, sizeof(scheme), ip, sizeof(ip), &port), 1);
  EXPECT_STREQ(scheme, "tcp");
  EXPECT_STREQ(ip, "10.1.2.3");
  EXPECT_EQ(port, 443);
  // An address without a port is not accepted.
  EXPECT_EQ(transport_address_parse("tcp://10.1.2.3", scheme, sizeof(scheme), ip, sizeof(ip), &port), 0);

  EXPECT_EQ(is_ip_address("10.0.0.1"), 1);
  // An empty string passes as an address, so callers have to test for it themselves.
  EXPECT_EQ(is_ip_address(""), 1);
  EXPECT_EQ(is_ip_address("host"), 0);
  // The first number goes into the highest byte, and id_2_ip() below turns it back in the same
  // order.
  EXPECT_EQ(ip_2_id("1.2.3.4"), 0x01020304u);
  EXPECT_STREQ(id_2_ip(0x01020304u), "1.2.3.4");

  const unsigned char raw[] = {'f', 'o', 'o', 'b'};
  char enc[16] = {};
  // Four bytes are one full group of three and one byte over, so two groups of four characters
  // come out, the second padded with two '='.
  EXPECT_EQ(xbase64_encode(raw, 4, enc, sizeof(enc)), 8);
  EXPECT_EQ(std::string(enc, 8), "Zm9vYg==");
  EXPECT_EQ(xbase64_calc_encode_buf_size(raw, 4), 8);
  xbase64_init_decode_table();
  unsigned char dec[16];
  EXPECT_EQ(xbase64_decode("Zm9vYg==", 8, dec, sizeof(dec)), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), 4), "foob");
  // Whole groups only: a trailing partial group gives nothing.
  EXPECT_EQ(xbase64_decode("Zm9vYmE=Zm", 10, dec, sizeof(dec)), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), 5), "fooba");
  // Seven characters hold one whole group of four, which gives three bytes; the other three
  // characters are ignored.
  EXPECT_EQ(xbase64_decode("Zm9vYmFy", 7, dec, sizeof(dec)), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), 3), "foo");
  // Characters outside the alphabet, and '=' first or second in a group,
  // count as 0; '=' third or fourth ends the text.
  EXPECT_EQ(xbase64_decode(" m9v", 4, dec, sizeof(dec)), 3);
  // The blank counts as 0 and m, 9, v as 38, 61, 47. The bits 000000 100110 111101 101111,
  // regrouped by eight, are 02 6f 6f.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), 3), std::string("\x02\x6f\x6f", 3));
  EXPECT_EQ(xbase64_decode("==AA", 4, dec, sizeof(dec)), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dec), 3), std::string(3, '\0'));
  EXPECT_EQ(xbase64_decode("YQ=AZm9v", 8, dec, sizeof(dec)), 1);
  // The '=' in third place ends the text after one byte, so the valid group behind it is not
  // decoded.
  EXPECT_EQ(dec[0], 'a');

  char value[32];
  EXPECT_STREQ(xml_get_string("<a> <b>\n text \t</b></a>", "b", 31, value, "fb"), "text");
  EXPECT_STREQ(xml_get_string("<b></b>", "b", 31, value, "fb"), "fb");
  // A text longer than the limit gives the fallback, not the first three characters.
  EXPECT_STREQ(xml_get_string("<b>toolong</b>", "b", 3, value, "fb"), "fb");
  EXPECT_EQ(xml_get_int32("<n>42</n>", "n", 7), 42);
  // A value that is not a number gives the fallback, and so does the missing tag in the next
  // check.
  EXPECT_EQ(xml_get_uint32("<n>x</n>", "n", 7u), 7u);
  EXPECT_EQ(xml_get_int16("<m>1</m>", "n", 3), 3);
  EXPECT_NE(std::string(get_process_name()).find(COMMKIT_TEST_PROGRAM), std::string::npos);
}

// Both Base64 helpers write only into the output they are given: a result
// that does not fit writes nothing and reports the length it needs. Each
// output is a heap block of exactly the size passed, so a byte written past
// it is caught by the address sanitizer as well as by the length check.
TEST(TextHelpersTest, Base64HonoursTheOutputSize) {
  const std::string plain = "foobar!";    // 7 bytes
  const std::string encoded = "Zm9vYmFyIQ==";  // 12 characters
  struct Case {
    const char* name;
    int extra;  // the output has needed + extra bytes; INT32_MIN: none at all
  };
  // Zero needs its own mark because the needed lengths differ, 12 for encoding and 7 for decoding,
  // so no single difference gives an empty output for both. "half" leaves 6 and 1 bytes.
  const Case cases[] = {{"exact", 0}, {"one spare", 1}, {"one short", -1}, {"half", -6}, {"zero", INT32_MIN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool encode : {true, false}) {
      SCOPED_TRACE(encode ? "encode" : "decode");
      const std::string& want = encode ? encoded : plain;
      const int needed = static_cast<int>(want.size());
      const int size = c.extra == INT32_MIN ? 0 : needed + c.extra;
      std::vector<char> out(static_cast<size_t>(size), '#');
      const int got = encode ? xbase64_encode(reinterpret_cast<const unsigned char*>(plain.data()),
                                              static_cast<int>(plain.size()), out.data(), size)
                             : xbase64_decode(encoded.data(), static_cast<int>(encoded.size()),
                                              reinterpret_cast<unsigned char*>(out.data()), size);
      // The needed length is returned whether or not the result fits, so a caller must compare it
      // with the size it passed.
      EXPECT_EQ(got, needed);
      if (size >= needed) {
        EXPECT_EQ(std::string(out.data(), static_cast<size_t>(needed)), want);
        // A spare byte keeps its '#', which shows that no terminating zero is added behind the
        // result.
        EXPECT_EQ(std::string(out.begin() + needed, out.end()), std::string(static_cast<size_t>(size - needed), '#'));
      } else {
        EXPECT_EQ(std::string(out.begin(), out.end()), std::string(static_cast<size_t>(size), '#'));
      }
    }
  }
  // A length query without an output.
  EXPECT_EQ(xbase64_encode(reinterpret_cast<const unsigned char*>(plain.data()), 7, nullptr, 0), 12);
  // Three groups give nine bytes at most, less two for the '=' signs: the query reports the exact
  // length of 7, not the upper bound.
  EXPECT_EQ(xbase64_decode(encoded.data(), 12, nullptr, 0), 7);
}

}  // namespace
