// Test seam of dvonetutils: extra trust anchors beside the system store,
// so that a test can trust a CA it made itself. Verifiers created after a
// change see it; the ones already made keep their store.
#ifndef HOSTLIBS_DVONETUTILS_TESTING_TRUST_ANCHORS_H_
#define HOSTLIBS_DVONETUTILS_TESTING_TRUST_ANCHORS_H_

#include <string>

#include "hostlibs/dvonetutils/dvonetutils.h"

namespace dvo {
namespace cert {
namespace testing {

// Adds every certificate of a PEM text; false when none could be read.
DVONETUTILS_EXPORT bool AddTrustAnchorPem(const std::string& pem);
// Drops every anchor added here (the system store stays).
DVONETUTILS_EXPORT void ClearTrustAnchors();
// When false, the system store is left out (a test that must not trust
// whatever the machine trusts). True by default.
DVONETUTILS_EXPORT void UseSystemStore(bool use);

}  // namespace testing
}  // namespace cert
}  // namespace dvo

#endif  // HOSTLIBS_DVONETUTILS_TESTING_TRUST_ANCHORS_H_
