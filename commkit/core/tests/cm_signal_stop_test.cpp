/*
 * Checks the signal stop singleton: Launch(0) fails and leaves the instance usable, while
 * Launch(15) with a thread manager present stops the main reactor.
 */
#include "commkit/core/cm_signal_stop.h"

#include <gtest/gtest.h>

#include "commkit/core/cm_thread_manager.h"

namespace {

TEST(SignalStopTest, WithoutLibrary) {
  EXPECT_EQ(CCmSignalStop::Instance()->Launch(0), CM_ERROR_FAILURE);
  EXPECT_EQ(CCmSignalStop::Instance()->OnEventFire(), CM_ERROR_NULL_POINTER);
  CCmSignalStop::Instance()->OnDestorySelf();  // nothing: the instance stays usable
  EXPECT_EQ(CCmSignalStop::Instance(), &CCmSignalStop::s_SignalStopSingleton);
}

TEST(SignalStopTest, StopsTheMainThreadsReactor) {
  CCmThreadManager* mgr = CCmThreadManager::Instance();
  // An assertion rather than an expectation, because mgr is dereferenced below.
  ASSERT_NE(mgr, nullptr);
  EXPECT_EQ(CCmSignalStop::Instance()->Launch(15), CM_OK);
  // The main reactor is stopped: it refuses posts now.
  EXPECT_EQ(mgr->GetThreadEventQueue(CCmThreadManager::TT_MAIN)->PostEvent(CCmSignalStop::Instance()),
            CM_ERROR_NOT_INITIALIZED);
  CleanupTP();
}

}  // namespace
