/*
 * Exercises named local pipes that carry whole messages between a server and a client, all within
 * one process. Each test gets its own runtime folder through an environment variable, so pipe
 * names such as p1 can't meet those of another run. A server has to be created before a client can
 * connect; accept then hands out the server's end of that connection.
 */
#include "platform/message_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/tests/thread_state.h"
#include "testkit/wait/wait.h"

namespace {

namespace fs = std::filesystem;

class MessagePipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/pipe-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("PARLUNE_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PARLUNE_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(MessagePipeTest, NamesMustBeOneElement) {
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(platform::is_valid_pipe_name(bad)) << bad;
    std::error_code ec;
    EXPECT_EQ(platform::MessagePipeServer::create(bad, ec), nullptr);
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(platform::MessagePipe::connect(bad, 0, ec), nullptr);
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
  }
  // The explicit length keeps the embedded zero byte; built from the bare literal the string would
  // end after "a" and no longer test it.
  EXPECT_FALSE(platform::is_valid_pipe_name(std::string("a\0b", 3)));
  EXPECT_TRUE(platform::is_valid_pipe_name("zad.read-1"));
}

TEST_F(MessagePipeTest, MessagesKeepTheirBoundaries) {
  std::error_code ec;
  auto server = platform::MessagePipeServer::create("p1", ec);
  ASSERT_NE(server, nullptr) << ec.message();
  struct stat st {};
  ASSERT_EQ(::stat(server->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto client = platform::MessagePipe::connect("p1", 0, ec);
  ASSERT_NE(client, nullptr) << ec.message();
  auto peer = server->accept(1000, ec);
  ASSERT_NE(peer, nullptr) << ec.message();

  // Exactly as long as the read buffer below, the largest message that buffer can take; the
  // 4097-byte one is the first that can't fit.
  const std::string big(4096, 'x');
  // The five messages are written before the first read on the same thread, so they have to wait
  // in the socket's queue, and each read must then return one of them.
  ASSERT_TRUE(client->write("one", 3, ec));
  ASSERT_TRUE(client->write("", 0, ec));
  ASSERT_TRUE(client->write(big.data(), big.size(), ec));
  ASSERT_TRUE(client->write(std::string(4097, 'y').data(), 4097, ec));
  ASSERT_TRUE(client->write("after", 5, ec));
  char buf[4096];
  EXPECT_EQ(peer->read(buf, sizeof buf, ec), 3);
  EXPECT_EQ(std::string(buf, 3), "one");
  EXPECT_EQ(peer->read(buf, sizeof buf, ec), 0);  // an empty message reads as 0 bytes
  EXPECT_EQ(peer->read(buf, sizeof buf, ec), 4096);
  EXPECT_EQ(std::string(buf, 4096), big);
  EXPECT_EQ(peer->read(buf, sizeof buf, ec), -1);  // one byte over the buffer
  EXPECT_EQ(ec, std::make_error_code(std::errc::message_size));
  EXPECT_EQ(peer->read(buf, sizeof buf, ec), 5);  // the long one was consumed whole

  client.reset();
  // The same return value as for the empty message above, so 0 by itself doesn't tell a caller
  // that the peer has gone.
  EXPECT_EQ(peer->read(buf, sizeof buf, ec), 0);  // peer closed
  EXPECT_FALSE(peer->write("x", 1, ec));
}

TEST_F(MessagePipeTest, ConnectFailsWithoutListenerAndShutdownEndsRead) {
  std::error_code ec;
  EXPECT_EQ(platform::MessagePipe::connect("nobody", 100, ec), nullptr);
  EXPECT_TRUE(ec);
  auto server = platform::MessagePipeServer::create("p2", ec);
  ASSERT_NE(server, nullptr);
  std::error_code ec2;
  EXPECT_EQ(platform::MessagePipeServer::create("p2", ec2), nullptr);  // a live listener holds it
  EXPECT_EQ(ec2, std::make_error_code(std::errc::address_in_use));
  // With no client connecting, accept gives up after its timeout and reports that through the
  // error code.
  EXPECT_EQ(server->accept(20, ec), nullptr);
  EXPECT_EQ(ec, std::make_error_code(std::errc::timed_out));

  auto client = platform::MessagePipe::connect("p2", 0, ec);
  ASSERT_NE(client, nullptr);
  // Starts at a value the read can't return for a 16-byte buffer, so a final 0 shows that the read
  // did come back.
  long got = 99;
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    char buf[16];
    std::error_code rec;
    reader_tid = platform::testing::current_tid();
    got = client->read(buf, sizeof buf, rec);
  });
  EXPECT_TRUE(testkit::wait_until([&] { return platform::testing::sleeping(reader_tid); }));  // inside the read
  // The server never accepts this client or sends to it, so the shutdown is what ends the blocked
  // read. The join must come before the check, as got is a plain variable written by the reader.
  client->shutdown();
  reader.join();
  EXPECT_EQ(got, 0);
}

TEST_F(MessagePipeTest, StaleSocketFileIsReplacedButNotOtherFiles) {
  std::error_code ec;
  const fs::path path = platform::pipe_path("p3", ec);
  ASSERT_FALSE(ec);
  // A socket file left behind by a listener that died.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // bind creates the socket file and close doesn't remove it, which leaves a name with no listener
  // behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  ASSERT_TRUE(fs::exists(path));
  auto server = platform::MessagePipeServer::create("p3", ec);
  ASSERT_NE(server, nullptr) << ec.message();
  EXPECT_NE(platform::MessagePipe::connect("p3", 0, ec), nullptr);

  // A plain file of that name is not ours to remove.
  const fs::path other = platform::pipe_path("p4", ec);
  { std::ofstream f(other); f << "data"; }
  EXPECT_EQ(platform::MessagePipeServer::create("p4", ec), nullptr);
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
