// A client that starts the headset host, waits until it has connected, prints
// "<host pid> <log folder>" and ends at once, leaving the host without its
// parent: fake_client_tool <ParluneHeadset binary>
#include <cstdio>
#include <cstdlib>

#include "platform/no_destructor.h"
#include "testkit/fake_client/fake_client.h"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  static parlune::NoDestructor<testkit::FakeClient> client;  // never destroyed: the host must outlive us
  if (!client->Start(argv[1]) || !client->AcceptHost(10000)) return 65;
  std::printf("%d %s\n", client->HostPid(), client->logFolder().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}
