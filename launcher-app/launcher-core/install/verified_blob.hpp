// A content blob as the managed update holds it after its blob-cache check: its path in the blob
// cache and its identity.
#pragma once

#include <string>

#include "launcher-core/files/file_records.hpp"

namespace qelvo::install {

struct VerifiedBlob {
  std::string path;
  files::FileIdentity identity;
};

}  // namespace qelvo::install
