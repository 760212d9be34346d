#include "support.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include <fstream>
#include <random>
#include <sstream>

#include "launcher-core/url/url.hpp"
#include "platform/base/sha256.hpp"

namespace qelvo::update::testing {

fs::path scratch_dir(const std::string& tag) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "-" + info->name() : "none";
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  // mkdtemp: runs in other PID namespaces on the same machine share pids, never this name.
  std::string pattern = (fs::temp_directory_path() / ("update-" + tag + "-" + name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

files::FileIdentity identity_of(const std::string& bytes) {
  return files::FileIdentity{bytes.size(), sha256::hex_of(bytes).value()};
}

std::string pseudo_random_bytes(std::uint32_t seed, std::size_t size) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

ServiceClient start_service(const fs::path& trust_dir) {
  ServiceClient sc;
  test_service::ServiceOptions options;
  options.trust_dir = trust_dir;
  sc.service = std::make_unique<test_service::TestService>(options);
  api::ApiClientOptions api_options;
  api_options.trusted_roots = sc.service->ca_pem();
  api_options.json_total_timeout = std::chrono::milliseconds(10000);
  api_options.transfer_read_timeout = std::chrono::milliseconds(10000);
  auto client = api::new_api_client(url::parse(sc.service->base_url()).value(), api_options);
  sc.api = std::make_shared<const api::ApiClient>(std::move(client).value());
  return sc;
}

test_service::Answer asset_answer(const std::string& bytes) {
  test_service::Answer a = test_service::Answer::bytes(bytes, "application/octet-stream");
  a.headers.emplace_back("ETag", "\"sha256-" + sha256::hex_of(bytes).value() + "\"");
  a.ranges = true;
  return a;
}

std::string asset_path(const files::FileIdentity& identity) {
  return "/content/assets/" + identity.sha256;
}

}  // namespace qelvo::update::testing
