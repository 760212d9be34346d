// The Secret Service schema of the launcher's entries: the schema name
// "com.velmorancorvane.launcher.RetainedSession" with the string attributes "service" and "user".
#pragma once

#include <libsecret/secret.h>

namespace qelvo::session {

const SecretSchema* launcher_secret_schema();

}  // namespace qelvo::session
