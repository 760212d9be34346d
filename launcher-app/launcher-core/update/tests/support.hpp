// Shared pieces of the update tests: scratch folders, small file helpers, blob identities and a
// local HTTPS service with a client that trusts it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "launcher-core/api/api_client.hpp"
#include "launcher-core/files/file_records.hpp"
#include "platform/base/secret.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::update::testing {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
fs::path scratch_dir(const std::string& tag);

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);
bool exists(const fs::path& path);

files::FileIdentity identity_of(const std::string& bytes);
// Pseudo-random bytes of a seed.
std::string pseudo_random_bytes(std::uint32_t seed, std::size_t size);

// An HTTPS service and an API client that trusts it, with short time-outs.
struct ServiceClient {
  std::unique_ptr<test_service::TestService> service;
  std::shared_ptr<const api::ApiClient> api;
};
ServiceClient start_service(const fs::path& trust_dir);

// The answer the service gives for a blob: 200, application/octet-stream, its entity tag, ranges.
test_service::Answer asset_answer(const std::string& bytes);
// "/content/assets/" + the digest.
std::string asset_path(const files::FileIdentity& identity);

}  // namespace qelvo::update::testing
