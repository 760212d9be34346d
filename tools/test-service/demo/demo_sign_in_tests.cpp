// The dev launcher's local service exactly as scripts/run starts it (demo-service: the demo
// release over the dev pristine client, the demo account), driven through the headless launcher:
// a wrong password is refused, the demo account signs in, and the demo release passes the build's
// own verification (its compiled catalog and trust key).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "child_process.hpp"
#include "scratch_folder.hpp"

namespace qelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string demo_account() {
  std::ifstream in(QELVO_DEMO_ACCOUNT_FILE);
  std::string line;
  std::getline(in, line);
  return line;
}

// The next output line that answers command `id`; events are skipped.
std::optional<std::string> answer_to(Child& child, int id) {
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  for (int i = 0; i < 200; ++i) {
    auto line = child.read_line(60s);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

TEST(DemoService, TheDemoAccountSignsInAndTheDemoReleaseVerifies) {
  const fs::path root = make_scratch_folder("demo-service");
  fs::create_directories(root / "home");
  const fs::path app_dir = root / "data" / "com.velmorancorvane.launcher";
  fs::create_directories(app_dir);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";

  Child service({"/usr/bin/env", "bash", QELVO_DEMO_SERVICE, QELVO_BINARY_DIR, "--port", "0",
                 "--demo-dir", (root / "demo").string()},
                {{"PATH", path}, {"HOME", (root / "home").string()}});
  std::string base;
  for (int i = 0; i < 5 && base.empty(); ++i) {
    auto line = service.read_line(60s);
    if (!line) break;
    if (line->rfind("listening on ", 0) == 0) base = line->substr(13);
  }
  ASSERT_FALSE(base.empty()) << "the demo service did not start";
  ASSERT_TRUE(fs::is_directory(root / "demo" / "client" / "bin32"));
  // The launcher's settings point at this service (the built-in address is scripts/run's port).
  std::ofstream(app_dir / "settings.json") << "{\"apiBaseUrl\": \"" << base << "\"}\n";

  const std::string account = demo_account();
  const auto colon = account.find(':');
  ASSERT_NE(colon, std::string::npos);
  const std::string user = account.substr(0, colon);
  const std::string password = account.substr(colon + 1);

  // A private session bus with an unlocked keyring holds the retained session.
  const std::string script =
      "echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
      "exec \"$0\"";
  Child driver({"/usr/bin/env", "dbus-run-session", "--", "sh", "-c", script, QELVO_DRIVER},
               {{"HOME", (root / "home").string()},
                {"XDG_DATA_HOME", (root / "data").string()},
                {"XDG_RUNTIME_DIR", (root / "no-runtime-dir").string()},
                {"PATH", path}});
  driver.write_stdin("initialize {}\n");
  auto initial = answer_to(driver, 1);
  ASSERT_TRUE(initial);
  EXPECT_NE(initial->find("\"authentication\":{\"kind\":\"signedOut\"}"), std::string::npos)
      << *initial;

  driver.write_stdin("login {\"username\":\"" + user + "\",\"password\":\"wrong " + password +
                     "\"}\n");
  auto refused = answer_to(driver, 2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "{\"id\":2,\"err\":\"username or password was not accepted\"}");

  driver.write_stdin("login {\"username\":\"" + user + "\",\"password\":\"" + password + "\"}\n");
  auto signed_in = answer_to(driver, 3);
  ASSERT_TRUE(signed_in);
  EXPECT_NE(signed_in->find("\"authentication\":{\"kind\":\"signedIn\"}"), std::string::npos)
      << *signed_in;
  EXPECT_NE(signed_in->find("\"username\":\"" + user + "\""), std::string::npos);
  EXPECT_NE(signed_in->find("\"service\":{\"kind\":\"available\"}"), std::string::npos);
  EXPECT_NE(signed_in->find("\"contentVersion\":\"velmoran-r208022-s1\""), std::string::npos)
      << *signed_in;
  driver.finish(60s);
  remove_scratch_folder(root);
}

}  // namespace
}  // namespace qelvo::testing
