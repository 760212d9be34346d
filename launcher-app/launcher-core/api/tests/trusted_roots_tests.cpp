// The API client trusts exactly the root set it is given: a server whose root is not in the set is
// a connection failure, even when the system's certificate store holds that root (its bundle file
// and folder, and the environment variables that point OpenSSL and curl at other ones).
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api_test_support.hpp"
#include "build_constants_values.hpp"
#include "launcher-core/api/service_status.hpp"
#include "platform/os/spawn.hpp"
#include "platform/tests/os_test_support.hpp"

extern char** environ;

namespace qelvo::api::testing {
namespace {

namespace fs = std::filesystem;
using qelvo::testing::read_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;
using test_service::ServiceOptions;

// The public roots of the machine: the bundle the release build embeds.
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

constexpr const char* kStatusBody = R"({"available":true,"gameAvailable":true})";

// "answered", "connection failed", or the text of any other error.
std::string reach(const TestService& service, std::string roots) {
  auto parsed = url::parse(service.base_url());
  EXPECT_TRUE(parsed);
  // Loading a whole public bundle is slow under the sanitizers on a busy machine: the time-outs
  // here only bound a test that went wrong, they are not what is tested.
  ApiClientOptions options = fast_options(std::move(roots));
  options.connect_timeout = std::chrono::seconds(60);
  options.json_total_timeout = std::chrono::seconds(60);
  options.transfer_read_timeout = std::chrono::seconds(60);
  auto client = new_api_client(std::move(parsed).value(), std::move(options));
  if (!client) return "client refused: " + text_of(client.error());
  auto status = request_launcher_status(*client);
  if (status) return "answered";
  if (status.error() ==
      ApiError::unavailable(ApiOperation::LoginStatus, TransportFailure::connection_failed(), 1)) {
    return "connection failed";
  }
  return text_of(status.error());
}

class TrustedRootsTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service().script("GET", "/api/status", Answer::json(200, kStatusBody));
  }
};

TEST_F(TrustedRootsTest, OnlyTheGivenSetIsTrusted) {
  TestService other;  // an authority of its own
  const std::string bundle = read_file(kSystemBundle);
  ASSERT_NE(bundle.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  const struct {
    const char* name;
    std::string roots;
    const char* expected;
  } cases[] = {
      {"the server's authority", service().ca_pem(), "answered"},
      {"another authority", other.ca_pem(), "connection failed"},
      {"no root at all", "", "connection failed"},
      {"a broken certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "connection failed"},
      {"the machine's public roots", bundle, "connection failed"},
      {"the public roots and the server's authority", bundle + service().ca_pem(), "answered"},
  };
  for (const auto& c : cases) {
    service().clear_requests();
    EXPECT_EQ(reach(service(), c.roots), c.expected) << c.name;
    EXPECT_EQ(service().requests().size(), std::string_view(c.expected) == "answered" ? 1u : 0u)
        << c.name;
  }
}

TEST_F(TrustedRootsTest, TheBuiltInSetOfTheDevBuildIsItsTestAuthority) {
  if (std::string_view(build_values::kFlavour) != "dev") GTEST_SKIP() << "a dev build's set";
  const fs::path trust_dir = build_values::kDevTrustDir;
  EXPECT_EQ(std::string(build_values::kTrustedRoots), read_file((trust_dir / "ca.pem").string()));
  ServiceOptions options;
  options.ca_cert_file = trust_dir / "ca.pem";
  options.ca_key_file = trust_dir / "ca.key";
  TestService dev_service(options);
  dev_service.script("GET", "/api/status", Answer::json(200, kStatusBody));
  EXPECT_EQ(reach(dev_service, build_values::kTrustedRoots), "answered");
  EXPECT_EQ(reach(service(), build_values::kTrustedRoots), "connection failed");
}

// ---- The system's store holds the server's root --------------------------------------------

// The name OpenSSL looks a certificate up by in a certificate folder ("<subject hash>.0").
std::string hashed_name(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return "";
  char name[32];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

// The command that runs a program in a mount namespace of its own in which `store` is bind-mounted
// over the system's certificate folder (a user namespace too when this process is not root).
std::vector<std::string> in_replaced_store(const fs::path& store,
                                           std::vector<std::string> command) {
  std::vector<std::string> args;
  if (::geteuid() != 0) {
    args.push_back("--user");
    args.push_back("--map-root-user");
  }
  for (const char* a : {"--mount", "--propagation", "private", "/bin/sh", "-c",
                        "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\""}) {
    args.push_back(a);
  }
  args.push_back(store.string());
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Runs /usr/bin/unshare with these arguments and the extra environment; its exit code, or -1 when
// it did not start, was killed, or did not end within two minutes.
int run_unshare(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& extra_env) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/unshare";
  options.args = args;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (extra_env.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
  options.environment = env;
  auto child = platform::spawn_process(options);
  if (!child) return -1;
  auto waited = platform::wait_process_end(child->pidfd.get(), std::chrono::minutes(2));
  if (!waited || *waited == platform::WaitOutcome::TimedOut) {
    ::kill(child->pid, SIGKILL);
    ADD_FAILURE() << "a probe did not end within two minutes";
  }
  auto status = platform::reap_child(*child);
  if (!status || !status->exit_code) return -1;
  return *status->exit_code;
}

TEST_F(TrustedRootsTest, TheSystemStoreIsNeverRead) {
  TempDir scratch;
  const fs::path store = scratch / "store";
  fs::create_directory(store);
  const std::string server_root = service().ca_pem();
  const std::string hashed = hashed_name(server_root);
  ASSERT_FALSE(hashed.empty());
  // The system's store as libcurl and OpenSSL find it: the bundle file and the hashed folder.
  write_file((store / "ca-certificates.crt").string(), server_root);
  write_file((store / hashed).string(), server_root);
  // And as their environment variables would point at it.
  const std::map<std::string, std::string> env = {
      {"SSL_CERT_FILE", (store / "ca-certificates.crt").string()},
      {"SSL_CERT_DIR", store.string()},
      {"CURL_CA_BUNDLE", (store / "ca-certificates.crt").string()},
  };
  if (run_unshare(in_replaced_store(store, {"/bin/true"}), env) != 0) {
    GTEST_SKIP() << "no mount namespace can be made here";
  }

  // Sets without the server's root. Their names differ from the server's authority, so a
  // verification that looks past the set finds that authority only in the system's store.
  write_file(scratch / "public.pem", read_file(kSystemBundle));
  write_file(scratch / "built-in.pem", build_values::kTrustedRoots);
  write_file(scratch / "none.pem", "");
  write_file(scratch / "server.pem", server_root);
  const std::string probe = QELVO_ROOTS_PROBE;
  const std::string url = service().base_url();
  const struct {
    const char* name;
    std::vector<std::string> command;
    int expected;  // the probe's exit code: 0 answered, 3 connection failed
  } cases[] = {
      // The replaced store is the one libcurl's built-in defaults read.
      {"libcurl's defaults", {probe, "system", url}, 0},
      {"the machine's public roots", {probe, "launcher", url, scratch / "public.pem"}, 3},
      {"the build's own set", {probe, "launcher", url, scratch / "built-in.pem"}, 3},
      {"an empty set", {probe, "launcher", url, scratch / "none.pem"}, 3},
      {"a set with the server's root", {probe, "launcher", url, scratch / "server.pem"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_unshare(in_replaced_store(store, c.command), env), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qelvo::api::testing
