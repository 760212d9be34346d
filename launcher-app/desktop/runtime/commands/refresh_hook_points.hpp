// Where the status refresh commands (refresh_status, force_full_verification) call their test
// seam; without QELVO_TEST_HOOKS it compiles to nothing.
//
// In test builds, QELVO_REFRESH_HOLD="<file>" holds the process's first such refresh in its client
// step: the command holds the client-operation lock, the session check has begun (activity
// verifying) and the signed release is fetched; right before the client folder is assessed, the
// refresh writes "held" into the file and waits (at most two minutes) until the file holds "go".
#pragma once

#include "launcher-core/session/session_flows.hpp"

namespace qelvo::runtime::refresh_hooks {

#ifdef QELVO_TEST_HOOKS
// Puts the hold point into the refresh's client assessment.
void in_client_step(session::SessionContext& context);
#else
inline void in_client_step(session::SessionContext&) {}
#endif

}  // namespace qelvo::runtime::refresh_hooks
