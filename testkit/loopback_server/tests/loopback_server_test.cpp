// The listening half of the scripted peers: a refused connection is closed
// unserved, an admitted one is served on its own thread until it closes or
// the server stops, and a reply goes out in the pieces its cuts make.
#include "testkit/loopback_server/loopback_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace loopback_server_test {
namespace {

// A blocking client connection to the server's port; -1 when none.
int Connect(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// What the peer sends until it ends the connection.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[256];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

TEST(LoopbackServerTest, ARefusedConnectionIsClosedUnservedAndAnAdmittedOneIsServed) {
  testkit::LoopbackServer server;
  int admitted = 0;
  ASSERT_TRUE(server.Start([&](int fd) -> std::function<void()> {
    if (admitted++ == 0) return nullptr;
    return [&server, fd] {
      char byte = 0;
      while (recv(fd, &byte, 1, 0) == 1 && byte != '.') send(fd, &byte, 1, MSG_NOSIGNAL);
      server.Close(fd);
    };
  }));
  ASSERT_NE(server.Port(), 0);

  const int refused = Connect(server.Port());
  ASSERT_GE(refused, 0);
  EXPECT_EQ(ReadToEnd(refused), "");
  close(refused);

  const int served = Connect(server.Port());
  ASSERT_GE(served, 0);
  ASSERT_EQ(send(served, "ab.", 3, 0), 3);
  EXPECT_EQ(ReadToEnd(served), "ab");  // then closed by the work
  close(served);
}

TEST(LoopbackServerTest, StopShutsAnOpenConnectionDownAndJoinsItsWork) {
  testkit::LoopbackServer server;
  ASSERT_TRUE(server.Start([](int fd) -> std::function<void()> {
    return [fd] {
      char byte = 0;
      while (recv(fd, &byte, 1, 0) == 1) {
      }
    };
  }));
  const int client = Connect(server.Port());
  ASSERT_GE(client, 0);
  ASSERT_EQ(send(client, "x", 1, 0), 1);
  server.Stop();  // returns only once the work has seen the shutdown
  EXPECT_EQ(ReadToEnd(client), "");
  server.Stop();
  close(client);
}

TEST(SendInPiecesTest, CutsTheBytesAtEachUsableOffset) {
  struct Case {
    std::vector<std::size_t> cuts;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {{}, {"abcdef"}},
      {{2, 4}, {"ab", "cd", "ef"}},
      {{4, 2, 9}, {"abcd", "ef"}},  // one out of order and one past the end are passed over
      {{0, 3, 3, 6}, {"abc", "def"}},  // empty pieces are not written
  };
  for (const Case& c : cases) {
    std::vector<std::string> written;
    EXPECT_TRUE(testkit::SendInPieces("abcdef", c.cuts, std::chrono::milliseconds(0),
                                      [&](const char* data, std::size_t size) {
                                        written.emplace_back(data, size);
                                        return true;
                                      }));
    EXPECT_EQ(written, c.pieces);
  }
}

TEST(SendInPiecesTest, StopsAtTheFirstFailedWrite) {
  int writes = 0;
  EXPECT_FALSE(testkit::SendInPieces("abcdef", {1, 2, 3}, std::chrono::milliseconds(0),
                                     [&](const char*, std::size_t) { return ++writes < 2; }));
  EXPECT_EQ(writes, 2);
}

}  // namespace
}  // namespace loopback_server_test
