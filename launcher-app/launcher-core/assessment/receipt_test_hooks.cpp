/*
 * Holds one replaceable hook and hands it the file id and byte count of each reported archive
 * hash.
 */
#include "launcher-core/assessment/receipt_test_hooks.hpp"

#ifdef QELVO_TEST_HOOKS
#include <utility>

#include "platform/base/hook_slot.hpp"

namespace qelvo::assessment::receipt_test_hooks {
namespace {

platform::HookSlot<void(const files::VolumeFileId&, std::uint64_t)> hashed_hook;

}  // namespace

void set_after_game_pak_hashed(
    std::function<void(const files::VolumeFileId& file, std::uint64_t bytes)> hook) {
  hashed_hook.set(std::move(hook));
}

void after_game_pak_hashed(int fd, std::uint64_t bytes) {
  const auto hook = hashed_hook.get();
  if (!hook) return;
  // Queried only when a hook is set; a failed query drops the report and leaves the hash's outcome
  // alone.
  auto file = files::handle_volume_file_id(fd);
  if (file) hook(file.value(), bytes);
}

}  // namespace qelvo::assessment::receipt_test_hooks

#endif
