// Seams for the tests of the blob cache and download: they let a test change a cached file between
// two steps of a re-check or a download without racing. Only test builds (QELVO_TEST_HOOKS) can
// set them; elsewhere the points below are empty inline functions.
#pragma once

#include <cstdint>
#include <string>

#ifdef QELVO_TEST_HOOKS
#include <functional>
#endif

namespace qelvo::update::blob_test_hooks {

#ifdef QELVO_TEST_HOOKS
// Called by recheck_cached_blob_job after each block it read, counted and hashed (the count not
// above the blob's size), with the path and the bytes counted so far. Empty: removed.
void set_after_recheck_block(std::function<void(const std::string&, std::uint64_t)> hook);
// Called by download_content_blob once the finished partial file is verified and before the final
// name is linked to it, with the final path. Empty: removed.
void set_before_publish(std::function<void(const std::string&)> hook);

void after_recheck_block(const std::string& path, std::uint64_t count);
void before_publish(const std::string& final_path);
#else
inline void after_recheck_block(const std::string&, std::uint64_t) {}
inline void before_publish(const std::string&) {}
#endif

}  // namespace qelvo::update::blob_test_hooks
