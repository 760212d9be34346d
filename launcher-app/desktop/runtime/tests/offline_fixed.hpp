// The fixed part of a runtime for tests of the commands: its files below `dir`, the retained
// session in memory, and an API client whose requests fail at once (nothing listens on port 1).
#pragma once

#include <filesystem>
#include <memory>

#include "desktop/runtime/record/runtime.hpp"
#include "desktop/runtime/tests/memory_store.hpp"

namespace qelvo::runtime {

inline RuntimeFixed offline_fixed(const std::filesystem::path& dir) {
  RuntimeFixed fixed;
  fixed.data_dir = dir.string();
  fixed.settings_path = (dir / "settings.json").string();
  fixed.verification_receipt_path = (dir / "game-pak-verification-v1.json").string();
  fixed.credential_store = std::make_shared<MemoryStore>();
  fixed.api_client = std::make_shared<const api::ApiClient>(
      api::new_api_client(url::parse("https://127.0.0.1:1/").value()).value());
  return fixed;
}

}  // namespace qelvo::runtime
