// Sockets that the TCP listener accepts are closed on exec, as every other
// socket of the library, and non-blocking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "commkit/transport/cm_acceptor_tcp.h"
#include "commkit/transport/cm_transport_tcp.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "testkit/wait/wait.h"

namespace {

// One client connects to a listener on loopback, and the descriptor flags of the accepted socket
// are read inside the connect indication, while the transport is certainly alive. The sink passes
// them to the test thread through atomics. The acceptor is created, stopped and released through
// OnNet, so it is touched on the network thread only.
TEST(AcceptorTcpExecTest, AcceptedSocketIsCloseOnExecAndNonBlocking) {
  ASSERT_NE(CCmThreadManager::Instance(), nullptr);
  struct FlagsSink : ICmAcceptorConnectorSink {
    void OnConnectIndication(CmResult, ICmTransport* t, ICmAcceptorConnectorId*) override {
      CM_HANDLE h = CM_INVALID_HANDLE;
      // Without a transport or a handle both flags stay 0, and the two flag checks at the end
      // fail.
      if (t && t->GetOption(CM_OPT_TRANSPORT_HANDLE, &h) == CM_OK) {
        const int fd = static_cast<int>(reinterpret_cast<intptr_t>(h));
        fdFlags = fcntl(fd, F_GETFD);
        flFlags = fcntl(fd, F_GETFL);
      }
      // Counted last: once the test thread sees 1, both flags are already stored.
      ++count;
    }
    std::atomic<int> count{0}, fdFlags{0}, flFlags{0};
  } sink;
  CCmAcceptorTcp* acceptor = nullptr;
  CCmInetAddr local;
  ASSERT_EQ(cmtest::OnNet([&] {
              acceptor = new CCmAcceptorTcp();
              acceptor->AddReference();
              const CmResult rv = acceptor->StartListen(&sink, cmtest::Numeric("127.0.0.1", 0), 0);
              CCmSocketBase probe;
              probe.SetHandle(acceptor->GetHandle());
              probe.GetLocalAddr(local);
              // The probe only borrowed the listening handle to read the port the system chose; it
              // lets go before its scope ends.
              probe.SetHandle(CM_INVALID_HANDLE);
              return rv;
            }),
            CM_OK);
  const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(local.GetPort());
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(testkit::wait_until([&] { return sink.count.load() == 1; }));
  EXPECT_NE(sink.fdFlags.load() & FD_CLOEXEC, 0);
  EXPECT_NE(sink.flFlags.load() & O_NONBLOCK, 0);
  close(c);
  cmtest::OnNet([&] {
    acceptor->StopListen(0);
    acceptor->ReleaseReference();
    return CM_OK;
  });
  // An empty round trip lets deletions deferred to the network thread run before the library is
  // cleaned up.
  cmtest::OnNet([] { return CM_OK; });
  CleanupTP();
}

}  // namespace
