#include "launcher-core/install/client_layout.hpp"

#include "launcher-core/files/safe_paths.hpp"
#include "platform/os/file_status.hpp"
#include "platform/os/real_path.hpp"

namespace qelvo::install {
namespace {

using files::ContentFileError;

ClientUpdateError storage_io(platform::OsError e) {
  return ClientUpdateError::storage(ContentFileError::io_error(std::move(e)));
}

}  // namespace

Result<std::string, platform::OsError> canonical_path(const std::string& path) {
  return platform::real_path(path);
}

Result<ClientLayout, ClientUpdateError> open_client_layout(const std::string& root) {
  auto absolute = files::absolute_lexical_path(root);
  if (!absolute) return err(ClientUpdateError::storage(absolute.error()));
  auto own = platform::own_status(absolute.value());
  if (!own) return err(storage_io(own.error()));
  if (!own->is_directory()) {
    return err(ClientUpdateError::storage(ContentFileError::unsafe_path(absolute.value())));
  }
  auto canonical = canonical_path(absolute.value());
  if (!canonical) return err(storage_io(canonical.error()));
  if (auto chain = files::check_directory_chain(canonical.value()); !chain) {
    return err(ClientUpdateError::storage(chain.error()));
  }
  for (const char* sub : {"bin32", "game", "game/db"}) {
    if (auto chain = files::check_directory_chain(files::join_path(canonical.value(), sub));
        !chain) {
      return err(ClientUpdateError::storage(chain.error()));
    }
  }
  return ClientLayout{std::move(canonical.value())};
}

Result<std::string, ClientUpdateError> game_pak_path(const std::string& root) {
  auto layout = open_client_layout(root);
  if (!layout) return err(std::move(layout.error()));
  return files::join_path(layout->root, "game_pak");
}

}  // namespace qelvo::install
