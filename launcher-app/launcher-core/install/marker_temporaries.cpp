#include "launcher-core/install/marker_temporaries.hpp"

#include "launcher-core/files/leftover_temporaries.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/install_marker.hpp"

namespace qelvo::install {

bool is_marker_temporary_name(std::string_view name) {
  return files::temporary_writer_pid(files::replacement_temporary_prefix(kInstallMarkerName), name)
      .has_value();
}

void clear_marker_temporaries(const std::string& root) {
  auto dir = files::open_directory_checked(root);
  if (!dir) return;
  files::clear_ended_temporaries(dir->get(),
                                 files::replacement_temporary_prefix(kInstallMarkerName));
}

}  // namespace qelvo::install
