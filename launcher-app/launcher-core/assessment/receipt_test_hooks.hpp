// A seam for the tests of what the game archive receipt spares: every hash of a game archive for
// its identity is reported with the file object it read and the bytes it hashed, so a test can
// count the passes over each archive, the ones a receipt stood in for included. Only test builds
// (QELVO_TEST_HOOKS) can set it; elsewhere the point below is an empty inline function.
#pragma once

#include <cstdint>

#ifdef QELVO_TEST_HOOKS
#include <functional>

#include "launcher-core/files/safe_paths.hpp"
#endif

namespace qelvo::assessment::receipt_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Called once a game archive was hashed through `fd` (by verify_target_file, and by
// update::verify_game_pak_digest), with the file object and the number of bytes hashed (a file
// whose identity could not be taken is not reported). Empty: removed.
void set_after_game_pak_hashed(
    std::function<void(const files::VolumeFileId& file, std::uint64_t bytes)> hook);

void after_game_pak_hashed(int fd, std::uint64_t bytes);
#else
inline void after_game_pak_hashed(int, std::uint64_t) {}
#endif

}  // namespace qelvo::assessment::receipt_test_hooks
