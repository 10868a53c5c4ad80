// The seven exports as the client calls them, from a program in the staged
// client folder: the processor beside it is the one the controller launches.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostlibs/dvologger/testing/capture.h"
#include "libbackdrop/backdrop.h"
#include "testkit/proc/proc.h"
#include "testkit/wait/wait.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Streams to end of file instead of asking for a size, because files under /proc report a size of
// 0. A path that can't be opened gives an empty string, not an error.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// This process's children, the processor among them.
std::vector<pid_t> children() { return testkit::proc::children_of(::getpid()); }

// The topics a child was given (the values after the two topic flags).
std::vector<std::string> topics_of(pid_t pid) {
  // The kernel ends each argument with a NUL byte, the last one too, so the loop below needs no
  // push after it. A process that has already gone gives an empty text and so no topics.
  std::string cmdline = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string arg;
  for (char ch : cmdline) {
    if (ch == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg.push_back(ch);
    }
  }
  std::vector<std::string> topics;
  // Stopping one short of the end keeps args[i + 1] valid when a flag comes last without a value.
  // For example {exe, --ipc_send_topic, A, --ipc_recv_topic, B} gives {A, B}.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--ipc_send_topic" || args[i] == "--ipc_recv_topic") topics.push_back(args[i + 1]);
  }
  return topics;
}

// Matches a topic anywhere in a shared memory name, so prefixes and suffixes around it don't
// matter. A name that holds two topics is listed twice, which is harmless as callers only ask
// whether the list is empty.
std::vector<std::string> shm_names_with(const std::vector<std::string>& topics) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    const std::string name = entry.path().filename().string();
    for (const std::string& topic : topics) {
      if (name.find(topic) != std::string::npos) found.push_back(name);
    }
  }
  return found;
}

// An I420 frame with a gradient, so that a copy can be told from a fill.
std::vector<unsigned char> gradient_frame(int width, int height) {
  // I420 takes one and a half bytes a pixel: 1280 x 720 gives 1382400. The cast comes first so
  // that the product is computed in size_t and not in int.
  std::vector<unsigned char> frame(static_cast<std::size_t>(width) * height * 3 / 2);
  // i * 7 alone repeats after 256 bytes, and a 1280-byte row is exactly five such runs, so all its
  // luma rows would be equal. The i / 977 term shifts the pattern, so a frame copied one row off
  // is noticed too.
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>((i * 7 + i / 977) & 0xff);
  return frame;
}

// Put in the error buffer before a call, it tells an export that wrote nothing from one that wrote
// "no error" or a failure text.
constexpr const char* kUntouched = "untouched";

// An error buffer as a client would own it. The exports get only the pointer, no length. Call
// reset() before a call whose text is checked, or the text of an earlier call may still be there.
struct Err {
  char text[256];
  Err() { reset(); }
  void reset() {
    std::memset(text, 0, sizeof text);
    std::strcpy(text, kUntouched);
  }
  std::string str() const { return text; }
};

// Gives each test its own log and runtime folders and, at the end, checks that neither a child
// process nor a shared memory name of its processors is left.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/backdrop_exports_XXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "logs");
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    ::setenv("PARLUNE_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
  }
  void TearDown() override {
    // Harmless in tests that never started or have already called it. The order matters: the
    // library goes first, then its child, then the shared memory, and the folder is removed last,
    // when no processor can still be writing to it.
    uninit_vbg();
    EXPECT_TRUE(testkit::wait_until([] { return children().empty(); }, 10s));
    if (!topics_.empty()) {
      EXPECT_TRUE(testkit::wait_until([&] { return shm_names_with(topics_).empty(); }, 10s));
    }
    std::filesystem::remove_all(dir_);
  }

  // init, the log folder in the test's folder, start; notes the topics.
  void start() {
    // A failed ASSERT returns from start() only, and the calling test carries on. The log folder
    // needs the helper that init_vbg makes, so it can't be set earlier.
    Err err;
    ASSERT_EQ(init_vbg(err.text), 0);
    ASSERT_EQ(set_vbg_log_dir((dir_ / "logs").c_str(), err.text), 0);
    ASSERT_EQ(start_vbg(err.text), 0) << err.str();
    const auto kids = children();
    // The test process starts no other children, so a single child must be the processor.
    ASSERT_EQ(kids.size(), 1u);
    child_ = kids[0];
    for (const std::string& t : topics_of(child_)) topics_.push_back(t);
    // Without both topics the shared memory check in TearDown would look for too little and pass
    // for the wrong reason.
    ASSERT_EQ(topics_.size(), 2u);
  }

  // Calls do_vbg until it returns 0; every other answer must be kCompositeNotReady (or,
  // while `restarting`, any failure of a processor that is not ready).
  int frames_until_composite(std::vector<unsigned char>& frame, int width, int height, bool restarting = false) {
    // Returns the number of refused calls. On success frame holds the composite; after a timeout
    // it is as the caller passed it.
    int refused = 0;
    const bool composite = testkit::wait_until(
        [&] {
          // The copy serves as both input and output, as for a client that works in place. A new
          // one for each attempt keeps the original for the comparison below.
          std::vector<unsigned char> copy = frame;
          Err err;
          const int rc = do_vbg(copy.data(), width, height, copy.data(), static_cast<int>(copy.size()), err.text);
          if (rc == 0) {
            frame = copy;
            return true;
          }
          // Not fatal: a wrong code is reported and the polling goes on, so one fault can show up
          // many times.
          EXPECT_EQ(rc, 4);
          if (!restarting) {
            EXPECT_EQ(err.str(), "Composite result is not ready");
          }
          EXPECT_EQ(copy, frame);  // a refused frame is left alone
          ++refused;
          return false;
        },
        30s);
    // ASSERT can't be used here, since it needs a function that returns void.
    if (!composite) ADD_FAILURE() << "no composite within 30 s";
    return refused;
  }

  // The last settings document the processor reported having received.
  std::optional<Json> last_settings(const dvologger::testing::Capture& capture) {
    // Walks all captured texts and lets later matches replace earlier ones. Parsing runs with
    // exceptions off: broken JSON becomes a discarded value, which is not an object and is
    // skipped.
    std::optional<Json> last;
    for (const std::string& text : capture.texts("VelmoraVbgHelper")) {
      const std::string head = "info callback : ";
      // rfind with position 0 tests only the start of the text, so a line that merely contains the
      // prefix further on is not taken.
      if (text.rfind(head, 0) != 0) continue;
      const Json event = Json::parse(text.substr(head.size()), nullptr, false);
      if (!event.is_object() || event.value("stub_event", "") != "control") continue;
      // The event is JSON whose "text" member is itself a JSON document in a string, so it takes a
      // second parse.
      const Json doc = Json::parse(event.at("text").get<std::string>(), nullptr, false);
      if (doc.is_object() && doc.contains("effects_config_channels")) last = doc;
    }
    return last;
  }
  bool settings_reach(const dvologger::testing::Capture& capture, int material, int blur) {
    // Settings come back through the processor's log some time after the call, so this polls. Only
    // the newest document counts, and a negative blur leaves the strength unchecked, for materials
    // where it has no meaning. A caller must ask for values that differ from the previous ones, or
    // an old report satisfies it.
    return testkit::wait_until([&] {
      const auto doc = last_settings(capture);
      if (!doc) return false;
      const Json& pre = (*doc)["effects_config_channels"][0]["preprocess"];
      return pre["material"] == material && (blur < 0 || pre["blur_strength"] == blur);
    }, 10s);
  }

  std::filesystem::path dir_;
  pid_t child_ = 0;
  // Grows with each processor a test sees, so that TearDown also covers one that was killed and
  // replaced.
  std::vector<std::string> topics_;
};

// The helper is looked up before the arguments are checked: a null path or frame answers 1 here
// just as a good one does. set_vbg_mode and do_vbg report this through the code alone and leave
// the text as it was.
TEST_F(Exports, WithoutAHelper) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before init_vbg" : "after uninit_vbg");
    Err err;
    // The size of a 2 x 2 I420 frame: 4 luma bytes and 2 chroma bytes.
    unsigned char frame[6] = {};
    struct Case {
      const char* name;
      std::function<int(char*)> call;
      const char* text;  // kUntouched: err left alone
    };
    const Case cases[] = {
        {"set_vbg_log_dir", [](char* e) { return set_vbg_log_dir("/tmp", e); }, "No helper"},
        {"set_vbg_log_dir null", [](char* e) { return set_vbg_log_dir(nullptr, e); }, "No helper"},
        {"set_vbg_background", [](char* e) { return set_vbg_background("/tmp/bg", e); }, "No helper"},
        {"set_vbg_background null", [](char* e) { return set_vbg_background(nullptr, e); }, "No helper"},
        {"set_vbg_mode", [](char* e) { return set_vbg_mode(3, e); }, kUntouched},
        {"start_vbg", [](char* e) { return start_vbg(e); }, "No helper"},
        {"do_vbg", [&](char* e) { return do_vbg(frame, 2, 2, frame, 6, e); }, kUntouched},
        {"do_vbg null frame", [](char* e) { return do_vbg(nullptr, 2, 2, nullptr, 6, e); }, kUntouched},
    };
    for (const Case& c : cases) {
      err.reset();
      EXPECT_EQ(c.call(err.text), 1) << c.name;
      EXPECT_EQ(err.str(), c.text) << c.name;
      EXPECT_EQ(c.call(nullptr), 1) << c.name;  // a null err is never written
    }
    uninit_vbg();  // nothing to do
    if (round == 0) {
      // Brings about the state of the second round, where a helper existed and is gone, which must
      // answer exactly like the first.
      ASSERT_EQ(init_vbg(err.text), 0);
      uninit_vbg();
    }
  }
}

// Repeated init_vbg calls succeed and say so in the text, and a null error buffer is accepted.
TEST_F(Exports, WithAHelperBeforeTheStart) {
  Err err;
  ASSERT_EQ(init_vbg(err.text), 0);
  EXPECT_EQ(err.str(), "no error");
  err.reset();
  ASSERT_EQ(init_vbg(err.text), 0);
  EXPECT_EQ(err.str(), "no error");
  EXPECT_EQ(init_vbg(nullptr), 0);

  // A 4 x 4 I420 frame: 16 luma and 8 chroma bytes, so an out_len of 24 is the largest valid one
  // and 25 is refused.
  unsigned char frame[24] = {};
  unsigned char out[24] = {};
  struct Case {
    const char* name;
    std::function<int(char*)> call;
    int rc;
    const char* text;
    bool repeatable = true;  // the same answer again, with a null err
  };
  // The rows share one helper, so their order counts. A refused mode is stored all the same:
  // asking for 2 again would find it current and answer 0, hence the rows that are not repeatable.
  // Bad sizes and a bad out_len are reported although nothing was started, so these checks come
  // before the one for the process. 65536 x 65536 is 2^32, which wraps to 0 in 32 bits and must
  // not pass as small.
  const Case cases[] = {
      {"log dir null", [](char* e) { return set_vbg_log_dir(nullptr, e); }, 3, "log_path is not valid"},
      {"log dir empty", [](char* e) { return set_vbg_log_dir("", e); }, 3, "log_path is not valid"},
      {"log dir", [](char* e) { return set_vbg_log_dir("/tmp/x", e); }, 0, "no error"},
      {"background null", [](char* e) { return set_vbg_background(nullptr, e); }, 3, "background path is not valid"},
      {"background empty", [](char* e) { return set_vbg_background("", e); }, 3, "background path is not valid"},
      {"background", [](char* e) { return set_vbg_background("/tmp/none.bgra", e); }, 0, "no error"},
      {"mode 5 is the current one", [](char* e) { return set_vbg_mode(5, e); }, 0, kUntouched},
      {"another mode needs the controller", [](char* e) { return set_vbg_mode(2, e); }, 4,
       "Velmora controller initialization failed", false},
      {"INT_MIN", [](char* e) { return set_vbg_mode(INT_MIN, e); }, 4, "Velmora controller initialization failed",
       false},
      {"frame before the start", [&](char* e) { return do_vbg(frame, 4, 4, out, 24, e); }, 4,
       "Velmora process is not started"},
      {"null frame", [&](char* e) { return do_vbg(nullptr, 4, 4, out, 24, e); }, 4,
       "Invalid image - either empty or 0 sized"},
      {"odd width", [&](char* e) { return do_vbg(frame, 3, 4, out, 18, e); }, 4,
       "Invalid image - either empty or 0 sized"},
      {"zero height", [&](char* e) { return do_vbg(frame, 4, 0, out, 0, e); }, 4,
       "Invalid image - either empty or 0 sized"},
      {"negative width", [&](char* e) { return do_vbg(frame, -4, 4, out, 24, e); }, 4,
       "Invalid image - either empty or 0 sized"},
      {"more than one slot", [&](char* e) { return do_vbg(frame, 3840, 1442, out, 24, e); }, 4,
       "Invalid image - either empty or 0 sized"},
      {"overflowing size", [&](char* e) { return do_vbg(frame, 65536, 65536, out, 24, e); }, 4,
       "Invalid image - either empty or 0 sized"},
      {"null out", [&](char* e) { return do_vbg(frame, 4, 4, nullptr, 24, e); }, 3, "out_len is not valid"},
      {"negative out_len", [&](char* e) { return do_vbg(frame, 4, 4, out, -1, e); }, 3, "out_len is not valid"},
      {"out_len above the frame", [&](char* e) { return do_vbg(frame, 4, 4, out, 25, e); }, 3,
       "out_len is not valid"},
  };
  for (const Case& c : cases) {
    err.reset();
    EXPECT_EQ(c.call(err.text), c.rc) << c.name;
    EXPECT_EQ(err.str(), c.text) << c.name;
    if (c.repeatable) {
      EXPECT_EQ(c.call(nullptr), c.rc) << c.name;
    }
  }
}

TEST_F(Exports, FramesComeBackAndOffGivesThreeRefusalsThenTheInput) {
  // Made before start(), so that the settings the new processor reports at its launch are
  // captured.
  dvologger::testing::Capture capture;
  start();
  Err err;
  EXPECT_TRUE(settings_reach(capture, 1, 4));  // a fresh helper blurs at strength 4
  EXPECT_EQ(start_vbg(err.text), 0);           // a second start does nothing
  // The same pid shows that the second start launched no other processor.
  EXPECT_EQ(children(), std::vector<pid_t>{child_});

  const auto input = gradient_frame(1280, 720);
  auto frame = input;
  // Waits out the start-up first. Otherwise refusals from a processor that isn't ready would mix
  // with the three counted after Off.
  frames_until_composite(frame, 1280, 720);
  {
    EXPECT_EQ(frame, input);  // the stand-in echoes
  }

  ASSERT_EQ(set_vbg_mode(0, err.text), 0);
  EXPECT_TRUE(settings_reach(capture, 3, -1));
  int refused = 0;
  // The bound ends the loop if no composite ever comes; refused is then 50 and the check after the
  // loop fails.
  for (int i = 0; i < 50; ++i) {
    frame = input;
    // Filled with 1, which the gradient is not, so a refused call that wrote to out would show.
    std::vector<unsigned char> out(frame.size(), 1);
    err.reset();
    const int rc = do_vbg(frame.data(), 1280, 720, out.data(), static_cast<int>(out.size()), err.text);
    if (rc == 0) {
      // Off returns the input (the stand-in: exactly), copied to out too.
      EXPECT_EQ(out, frame);
      EXPECT_EQ(err.str(), kUntouched);
      {
    EXPECT_EQ(frame, input);
  }
      break;
    }
    ASSERT_EQ(rc, 4);
    EXPECT_EQ(err.str(), "Composite result is not ready");
    EXPECT_EQ(out, std::vector<unsigned char>(frame.size(), 1));
    ++refused;
  }
  EXPECT_EQ(refused, 3);
}

TEST_F(Exports, ModesReachTheProcessorsSettings) {
  dvologger::testing::Capture capture;
  const std::filesystem::path bg = dir_ / "bg.bgra";
  {
    std::ofstream out(bg, std::ios::binary);
    // A whole 1280 x 720 background at 4 bytes a pixel, 3686400 bytes.
    const std::string data(1280 * 720 * 4, '\x40');
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  start();
  Err err;
  ASSERT_EQ(set_vbg_background(bg.c_str(), err.text), 0);
  // Modes 1 to 5 give blur strengths 0 to 4, 0 gives material 3 and 11 gives material 0; the other
  // values tried end at strength 4. Mode 3 stands between those so that each row differs from the
  // one before it and a stale report can't satisfy settings_reach.
  const struct {
    int mode;
    int material;
    int blur;
  } cases[] = {{1, 1, 0}, {2, 1, 1}, {3, 1, 2}, {4, 1, 3}, {5, 1, 4}, {0, 3, -1}, {11, 0, -1},
               {-3, 1, 4}, {3, 1, 2}, {6, 1, 4}, {3, 1, 2}, {10, 1, 4}, {3, 1, 2}, {12, 1, 4},
               {3, 1, 2}, {INT_MIN, 1, 4}, {3, 1, 2}, {INT_MAX, 1, 4}};
  for (const auto& c : cases) {
    err.reset();
    EXPECT_EQ(set_vbg_mode(c.mode, err.text), 0) << c.mode << " " << err.str();
    EXPECT_TRUE(settings_reach(capture, c.material, c.blur)) << c.mode;
  }
  // The image itself reached the processor.
  bool background = false;
  // Each background event overwrites the result, so the last one decides. The 16 skipped
  // characters are the length of "info callback : ".
  for (const std::string& text : capture.texts("VelmoraVbgHelper")) {
    if (text.rfind("info callback : ", 0) != 0) continue;
    const Json event = Json::parse(text.substr(16), nullptr, false);
    if (event.is_object() && event.value("stub_event", "") == "background") {
      background = event["width"] == 1280 && event["height"] == 720 && event["size"] == 1280 * 720 * 4;
    }
  }
  EXPECT_TRUE(background);
}

TEST_F(Exports, KilledProcessorIsRestartedInTheSameMode) {
  dvologger::testing::Capture capture;
  start();
  Err err;
  ASSERT_EQ(set_vbg_mode(2, err.text), 0);
  ASSERT_TRUE(settings_reach(capture, 1, 1));
  auto frame = gradient_frame(640, 360);
  frames_until_composite(frame, 640, 360);
  // Cleared before the kill: the new processor's settings report may come
  // before the test sees the new child.
  capture.clear();
  // SIGKILL can't be caught, so the processor cleans up nothing itself. Its topics stay in
  // topics_, and TearDown still expects their shared memory to be gone.
  ASSERT_EQ(::kill(child_, SIGKILL), 0);
  pid_t next = 0;
  // Waits while there is no child, while the old one is still listed, or while both are; only a
  // single child with another pid is the replacement.
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto kids = children();
    if (kids.size() != 1 || kids[0] == child_) return false;
    next = kids[0];
    return true;
  }));
  for (const std::string& t : topics_of(next)) topics_.push_back(t);
  // The new processor gets the cached settings: still blur strength 1.
  EXPECT_TRUE(settings_reach(capture, 1, 1));
  auto again = gradient_frame(640, 360);
  // With restarting set the text of a refusal is not compared, as a processor still coming up may
  // fail in other ways. The code must still be 4.
  frames_until_composite(again, 640, 360, /*restarting=*/true);
  {
    EXPECT_EQ(again, gradient_frame(640, 360));
  }
}

TEST_F(Exports, UninitWhileAnotherThreadSendsFrames) {
  start();
  auto frame = gradient_frame(640, 360);
  // Once a composite has come back, the sender's calls run the whole frame path and not just an
  // early refusal.
  frames_until_composite(frame, 640, 360);
  std::atomic<int> after{0};
  std::atomic<int> calls{0};
  std::atomic<bool> saw_one{false};
  // Only the answer 1 ends the loop; composites and refusals both count as calls, since either may
  // come while the library shuts down. The later calls pass an out_len of 0 and must still answer
  // 1.
  std::thread sender([&] {
    auto f = gradient_frame(640, 360);
    for (;; ++calls) {
      const int rc = do_vbg(f.data(), 640, 360, f.data(), static_cast<int>(f.size()), nullptr);
      if (rc == 1) {
        saw_one = true;
        // Every later call has no helper either.
        for (int i = 0; i < 20; ++i) after += do_vbg(f.data(), 640, 360, f.data(), 0, nullptr) == 1 ? 1 : 0;
        return;
      }
    }
  });
  // The sender is in full flow when the library goes.
  EXPECT_TRUE(testkit::wait_until([&] { return calls.load() >= 10; }));
  uninit_vbg();
  // Joined before the results are read, and because destroying a thread that is still joinable
  // ends the program.
  sender.join();
  EXPECT_TRUE(saw_one);
  EXPECT_EQ(after, 20);
  // Checked here as well as in TearDown, which calls uninit_vbg again: this shows that the call
  // made under load did the cleaning up.
  EXPECT_TRUE(testkit::wait_until([] { return children().empty(); }, 10s));
  EXPECT_TRUE(testkit::wait_until([&] { return shm_names_with(topics_).empty(); }, 10s));
}

}  // namespace
