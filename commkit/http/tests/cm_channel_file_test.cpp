// The file channel on files the test makes in its own temporary folder,
// driven on the library's network thread.
#include "commkit/http/cm_channel_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/http/cm_http_url.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "testkit/wait/wait.h"

namespace {

using cmtest::OnNet;

// Turns callbacks into short strings, a letter followed by the reason or length, so a whole run
// compares as one list: a five-byte file gives "C0", "R5", "D0". The mutex is needed because the
// test thread polls Events() while the network thread may be adding to it.
struct FileSink : ICmChannelSink {
  void OnConnect(CmResult reason, ICmChannel* channel) override {
    Add("C" + std::to_string(reason));
    if (disconnectOnConnect) channel->Disconnect(CM_OK);
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    {
      // This lock must end before Add is called: Add takes the same non-recursive mutex and would
      // deadlock.
      std::lock_guard<std::mutex> lock(mu);
      content = data.FlattenChained();
    }
    Add("R" + std::to_string(data.GetChainedLength()));
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport*) override { Add("D" + std::to_string(reason)); }
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
  std::string content;
  bool disconnectOnConnect = false;
};

class FileChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/filechan.XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // The channel was made on the network thread and is closed and released there too. A test that
    // already called Reset left the pointer null and skips this.
    if (channel) {
      OnNet([&] {
        channel->Disconnect(CM_OK);
        channel->ReleaseReference();
        return CM_OK;
      });
      channel = nullptr;
    }
    // An empty round trip through the network thread, made even without a channel, so that work
    // already queued there can finish before the files and the sink go away.
    OnNet([] { return CM_OK; });
    // The files go first because rmdir removes nothing but an empty folder. A test that creates an
    // entry without Write has to add it to the list itself.
    for (const std::string& f : files) unlink(f.c_str());
    rmdir(dir.c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    files.push_back(path);
    return path;
  }
  // Returns Init's result, 1 on success. The channel holds one reference that Reset or TearDown
  // gives back; calling Make again without Reset would overwrite the pointer and lose that
  // reference.
  int Make(const std::string& path) {
    int ok = 0;
    OnNet([&] {
      channel = new CCmChannelFile();
      channel->AddReference();
      ok = channel->Init(CCmString(path));
      return CM_OK;
    });
    return ok;
  }
  CmResult Open(int sync = 0) {
    return OnNet([&] {
      if (sync) channel->SetOption(CM_OPT_CHANNEL_FILE_SYNC, &sync);
      return channel->AsyncOpen(&sink);
    });
  }
  // Waits for at least n events, so a surplus event does not fail here; tests that need the exact
  // list compare it afterwards.
  bool WaitEvents(size_t n) {
    return testkit::wait_until([&] { return sink.Events().size() >= n; });
  }
  void Reset() {
    OnNet([&] {
      channel->Disconnect(CM_OK);
      channel->ReleaseReference();
      return CM_OK;
    });
    channel = nullptr;
    // Cleared without the mutex, which relies on no callback arriving once the channel was
    // disconnected and released. The files stay listed for TearDown.
    sink.events.clear();
    sink.content.clear();
  }

  std::string dir;
  std::vector<std::string> files;
  CCmChannelFile* channel = nullptr;
  FileSink sink;
};

// The limit is inclusive: 1048576 bytes arrive in a single OnReceive, while one byte more gives a
// lone failed OnConnect, with neither data nor OnDisconnect after it. An empty file still gets its
// OnReceive, of length 0.
TEST_F(FileChannelTest, SizesUpToTheBound) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"empty", 0, {"C0", "R0", "D0"}},
      {"small", 5, {"C0", "R5", "D0"}},
      {"exactly 1 MiB", 1048576, {"C0", "R1048576", "D0"}},
      {"one byte more", 1048577, {"C10009"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content(c.size, 'x');
    // The markers make lost or swapped stretches visible in the comparison. A step of 4099 puts
    // them at shifting offsets within 4096-byte blocks: 0, then 3, then 6, with the letters 'a',
    // 'r' and 'i'.
    for (size_t i = 0; i < content.size(); i += 4099) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(Make(Write(std::string("f") + std::to_string(c.size), content)), 1);
    ASSERT_EQ(Open(), CM_OK);
    ASSERT_TRUE(WaitEvents(c.events.size()));
    // One more turn of the network thread gives an unexpected extra event the chance to show
    // before the exact comparison.
    OnNet([] { return CM_OK; });
    EXPECT_EQ(sink.Events(), c.events);
    if (c.events.size() > 1) {
      EXPECT_EQ(sink.content, content);
    }
    Reset();
  }
}

TEST_F(FileChannelTest, SynchronousReadAndReadAgain) {
  ASSERT_EQ(Make(Write("s", "abc")), 1);
  std::vector<std::string> atReturn;
  ASSERT_EQ(OnNet([&] {
              int one = 1;
              channel->SetOption(CM_OPT_CHANNEL_FILE_SYNC, &one);
              const CmResult rv = channel->AsyncOpen(&sink);
              // Copied on the network thread before the task returns, so it holds just what was
              // delivered inside AsyncOpen itself.
              atReturn = sink.Events();
              return rv;
            }),
            CM_OK);
  EXPECT_EQ(atReturn, (std::vector<std::string>{"C0", "R3", "D0"}));
  // Without the option nothing arrives inside AsyncOpen; the file is read
  // again from its start.
  int zero = 0;
  ASSERT_EQ(OnNet([&] {
              channel->SetOption(CM_OPT_CHANNEL_FILE_SYNC, &zero);
              const CmResult rv = channel->AsyncOpen(&sink);
              atReturn = sink.Events();
              return rv;
            }),
            CM_OK);
  // The sink was not cleared, so these three are the first open's events; the second open's three
  // follow later and make six.
  EXPECT_EQ(atReturn.size(), 3u);
  ASSERT_TRUE(WaitEvents(6));
  EXPECT_EQ(sink.Events(), (std::vector<std::string>{"C0", "R3", "D0", "C0", "R3", "D0"}));
}

// Closing from inside the callback suppresses both the data and the OnDisconnect, so "C0" stays
// the sole event.
TEST_F(FileChannelTest, DisconnectInsideOnConnectEndsEverything) {
  ASSERT_EQ(Make(Write("d", "data")), 1);
  sink.disconnectOnConnect = true;
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(WaitEvents(1));
  OnNet([] { return CM_OK; });
  EXPECT_EQ(sink.Events(), std::vector<std::string>{"C0"});
}

TEST_F(FileChannelTest, FileUrlsAndThingsThatAreNotFiles) {
  const std::string path = Write("u.pac", "function FindProxyForURL(u, h) { return \"DIRECT\"; }");
  int ok = 0;
  OnNet([&] {
    auto* url = new CCmHttpUrl();
    url->AddReference();
    EXPECT_EQ(url->Init("file://" + path), 1);
    channel = new CCmChannelFile();
    channel->AddReference();
    ok = channel->Init(url);
    // The test drops its URL reference before the file is opened, so the later read cannot depend
    // on the test keeping the URL alive.
    url->ReleaseReference();
    return CM_OK;
  });
  ASSERT_EQ(ok, 1);
  ASSERT_EQ(Open(), CM_OK);
  ASSERT_TRUE(WaitEvents(3));
  EXPECT_EQ(sink.content.rfind("function FindProxyForURL", 0), 0u);
  Reset();

  OnNet([&] {
    auto* url = new CCmHttpUrl();
    url->AddReference();
    url->Init("http://127.0.0.1/x");
    CCmChannelFile file;
    EXPECT_EQ(file.Init(url), 0);
    EXPECT_EQ(file.Init(static_cast<CCmHttpUrl*>(nullptr)), 0);
    url->ReleaseReference();
    return CM_OK;
  });

  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Listed by hand because mkfifo bypasses Write; otherwise the FIFO would keep rmdir from
  // removing the folder.
  files.push_back(fifo);
  // Each is refused at once: a FIFO would wait for a writer, a device could
  // be read without end.
  for (const std::string& bad : {fifo, dir, std::string("/dev/zero"), dir + "/missing", std::string()}) {
    SCOPED_TRACE(bad);
    OnNet([&] {
      CCmChannelFile file;
      EXPECT_EQ(file.Init(CCmString(bad)), 0);
      // A failed Init leaves the channel unopened: AsyncOpen reports that through its return value
      // and the sink hears nothing.
      EXPECT_EQ(file.AsyncOpen(&sink), CM_ERROR_NOT_INITIALIZED);
      return CM_OK;
    });
  }
  EXPECT_TRUE(sink.Events().empty());
}

TEST_F(FileChannelTest, CallsItRefuses) {
  ASSERT_EQ(Make(Write("r", "x")), 1);
  OnNet([&] {
    EXPECT_EQ(channel->Init(CCmString(files[0])), 0);  // one file per channel
    EXPECT_EQ(channel->AsyncOpen(nullptr), CM_ERROR_INVALID_ARG);
    int v = 1;
    EXPECT_EQ(channel->SetOption(999, &v), CM_ERROR_INVALID_ARG);
    EXPECT_EQ(channel->SetOption(CM_OPT_CHANNEL_FILE_SYNC, nullptr), CM_ERROR_INVALID_ARG);
    CCmMessageBlock mb(1u);
    EXPECT_EQ(channel->SendData(mb), CM_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(channel->OpenWithSink(&sink), CM_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(channel->GetOption(1, &v), CM_ERROR_NOT_IMPLEMENTED);
    CCmHttpUrl* url = nullptr;
    EXPECT_EQ(channel->GetUrl(url), CM_ERROR_NOT_IMPLEMENTED);
    return CM_OK;
  });
}

}  // namespace
