// The connection manager starts and forgets the library's network thread.
#include "commkit/connsvc/cm_connection_manager.h"

#include <gtest/gtest.h>

#include "commkit/core/cm_thread.h"
#include "commkit/core/cm_thread_manager.h"

namespace {

TEST(ConnectionManagerTest, TheLibraryGetsItsNetworkThreadFromTheManager) {
  CCmThreadManager* mgr = CCmThreadManager::Instance();
  ASSERT_NE(mgr, nullptr);
  ACmThread* net = mgr->GetThread(CCmThreadManager::TT_NETWORK);
  ASSERT_NE(net, nullptr);
  ASSERT_NE(CCmConnectionManager::Instance(), nullptr);
  EXPECT_EQ(CCmConnectionManager::Instance()->GetNetworkThread(), net);
  EXPECT_EQ(net->GetReactor()->GetProperty(), 1);
  CleanupTP();
  // Forgotten with the library: without a thread manager none is started.
  EXPECT_EQ(CCmConnectionManager::Instance(), nullptr);

  mgr = CCmThreadManager::Instance();
  ASSERT_NE(mgr, nullptr);
  ACmThread* again = mgr->GetThread(CCmThreadManager::TT_NETWORK);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(CCmConnectionManager::Instance()->GetNetworkThread(), again);
  CleanupTP();
}

}  // namespace
