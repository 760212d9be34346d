// Every state file the launcher replaces crash-safely, through its real writer: which temporaries
// of interrupted writes each write clears (those of ended writers that have not changed for a
// minute; never one that a write still running may own), and that a write failing on a full
// volume leaves no temporary of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "desktop/shell/first_frame_theme.hpp"
#include "launcher-core/assessment/receipt.hpp"
#include "launcher-core/content_v2/envelope_cache.hpp"
#include "launcher-core/content_v2/pin.hpp"
#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/files/tests/leftover_plants.hpp"
#include "launcher-core/install/marker_file.hpp"
#include "launcher-core/launch/system_cfg.hpp"
#include "launcher-core/selfupdate/pin.hpp"
#include "launcher-core/settings/settings.hpp"
#include "platform/os/fault_injection.hpp"
#include "support.hpp"

namespace qelvo {
namespace {

using qelvo::testing::ended_writer_pid;
using qelvo::testing::exists_no_follow;
using qelvo::testing::kFarFutureAge;
using qelvo::testing::kOldAge;
using qelvo::testing::kYoungAge;
using qelvo::testing::own_pid;
using qelvo::testing::plant_file;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

// The launcher's folders in a scratch folder: the data folder, Documents and a client folder.
struct World {
  TempDir dir;
  std::string data = dir / "data";
  std::string documents = dir / "Documents";
  std::string client = dir / "client";
  World() {
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(documents + "/Qelvo");
    std::filesystem::create_directories(client);
    std::filesystem::create_directories(data + "/envelopes");
  }
};

template <typename R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : r.error().text();
}

content_v2::VerifiedRelease release() { return content_v2::testing::verified_release(7); }

std::string write_receipt(const World& w) {
  const std::string archive = w.client + "/game_pak";
  write_file(archive, "game archive");
  auto opened = files::open_regular_file(archive);
  if (!opened) return opened.error().text();
  auto stamp = files::file_change_stamp_of(opened->fd.get());
  if (!stamp) return stamp.error().text();
  const assessment::FileIdentity identity{12, std::string(64, 'c')};
  return outcome(assessment::record_verification_receipt(w.data + "/game-pak-verification-v1.json",
                                                         release(), std::string(64, 'b'), identity,
                                                         *stamp, std::nullopt));
}

std::string write_content_pin(const World& w) {
  return outcome(content_v2::accept_content_manifest(w.data + "/content-v2-pin.json", release(),
                                                     content_v2::testing::content_keys().trust_key,
                                                     content_v2::testing::catalog_text()));
}

std::string write_envelope(const World& w) {
  return outcome(content_v2::write_envelope_file(
      w.data + "/envelopes/" + std::string(64, 'a') + ".json", "signed bytes\n", 1024));
}

std::string write_update_pin(const World& w) {
  selfupdate::LauncherUpdateRelease offered;
  offered.size = 4096;
  offered.filename = "qelvo-launcher-0.3.21-windows-i686.zip";
  offered.sha256 = std::string(64, 'd');
  offered.sequence = 3;
  offered.version = "0.3.21";
  offered.manifestSha256 = std::string(64, 'e');
  return outcome(selfupdate::check_launcher_update_pin(w.data + "/launcher-update-v1-pin.json",
                                                       offered, std::string(64, 'f')));
}

std::string write_theme(const World& w) {
  return outcome(shell::store_page_theme(w.data, shell::PageTheme::Light));
}

std::string write_system_cfg(const World& w) {
  return outcome(launch::write_system_cfg(w.documents + "/Qelvo/system.cfg", "en_us", true));
}

std::string write_marker(const World& w) {
  return outcome(install::write_install_marker(release(), w.client));
}

std::string write_settings(const World& w) {
  const settings::SettingsConstants constants{"https://api.example.test/", "login.example.test",
                                              "https://dev-api.example.test/",
                                              "dev-login.example.test"};
  return outcome(settings::save_settings(w.data + "/settings.json",
                                         settings::default_launcher_config(constants)));
}

// One leftover planted beside a written file, and whether the write removes it.
struct Planting {
  std::string what;
  std::string name;
  std::chrono::seconds age;
  bool removed;
};

// The leftovers of the temporaries "<prefix><PID>-<N>": an ended writer's that has not changed for
// long, a live writer's (this process), an ended writer's that changed just now (its writer may
// run where this process cannot see it) and one stamped centuries ahead (a time in the future is
// recent, however far). Only the first is removed.
std::vector<Planting> writer_plantings(const std::string& prefix) {
  const std::string ended = ended_writer_pid();
  return {{"ended writer, old", prefix + ended + "-0", kOldAge, true},
          // (a number this process's counter does not reach here: a taken name fails the write)
          {"live writer, old", prefix + own_pid() + "-999999", kOldAge, false},
          {"ended writer, young", prefix + ended + "-2", kYoungAge, false},
          {"ended writer, centuries ahead", prefix + ended + "-3", kFarFutureAge, false}};
}

template <typename T>
std::vector<T> joined(std::vector<T> a, const std::vector<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Writer {
  const char* label;
  std::string World::*folder;
  std::string subfolder;  // below the folder, where the file and its temporaries lie
  std::function<std::string(const World&)> write;
  std::string own_temporary;  // how the names of this process's temporaries begin
  std::vector<Planting> plantings;
};

std::string replacement_prefix(const std::string& name) { return "." + name + ".qelvo-new-"; }

// A writer through the safe-file layer's replacement of the file `name`.
Writer replacing(const char* label, std::string World::*folder, std::string subfolder,
                 const std::string& name, std::function<std::string(const World&)> write) {
  return {label,
          folder,
          std::move(subfolder),
          std::move(write),
          replacement_prefix(name) + own_pid() + "-",
          writer_plantings(replacement_prefix(name))};
}

std::vector<Writer> writers() {
  std::vector<Writer> all = {
      replacing("verification receipt", &World::data, "", "game-pak-verification-v1.json",
                write_receipt),
      replacing("content pin", &World::data, "", "content-v2-pin.json", write_content_pin),
      {"signed envelope file", &World::data, "/envelopes", write_envelope,
       ".new-" + own_pid() + "-", writer_plantings(".new-")},
      replacing("launcher update pin", &World::data, "", "launcher-update-v1-pin.json",
                write_update_pin),
      replacing("first-frame theme", &World::data, "", "window-theme", write_theme),
      replacing("system.cfg", &World::documents, "/Qelvo", "system.cfg", write_system_cfg),
      // The install marker: launchers with data folders of their own may share the client folder,
      // so another launcher's marker write may be running there.
      replacing("install marker", &World::client, "", ".qelvo-v2-installing.json", write_marker),
      // Settings are saved through one fixed temporary name, only by the launcher that holds the
      // data folder's instance.lock: a file there is always left over.
      {"settings",
       &World::data,
       "",
       write_settings,
       ".settings.json.qelvo-new",
       {{"the fixed name, young", ".settings.json.qelvo-new", kYoungAge, true}}},
  };
  // system.cfg's earlier writers used a fixed name: a file there goes once it is a minute old,
  // and one stamped centuries ahead stays.
  Writer& system_cfg = all[5];
  Writer system_cfg_far_ahead = system_cfg;
  system_cfg_far_ahead.label = "system.cfg, earlier fixed name centuries ahead";
  system_cfg_far_ahead.plantings = {
      {"earlier fixed name, centuries ahead", ".system.cfg.qelvo-new", kFarFutureAge, false}};
  system_cfg.plantings = joined(
      system_cfg.plantings, {{"earlier fixed name, old", ".system.cfg.qelvo-new", kOldAge, true}});
  all.push_back(std::move(system_cfg_far_ahead));
  return all;
}

TEST(WriteTemporaries, EachWriteClearsTheLeftoversOfEndedWritesOnly) {
  for (const Writer& writer : writers()) {
    World w;
    const std::string folder = w.*writer.folder + writer.subfolder;
    for (const Planting& p : writer.plantings) plant_file(folder + "/" + p.name, p.age);
    ASSERT_EQ(writer.write(w), "ok") << writer.label;
    for (const Planting& p : writer.plantings) {
      EXPECT_NE(exists_no_follow(folder + "/" + p.name), p.removed)
          << writer.label << ": " << p.what;
    }
  }
}

// The names in `folder` that begin with `start`, except `except`.
std::vector<std::string> names_beginning(const std::string& folder, const std::string& start) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(start)) out.push_back(name);
  }
  return out;
}

#ifdef QELVO_TEST_HOOKS
// A full volume at each change a write makes on the disk in turn, until the write gets through:
// every failed write leaves no temporary of its own.
TEST(WriteTemporaries, AWriteFailingOnAFullVolumeLeavesNoTemporaryOfItsOwn) {
  for (const Writer& writer : writers()) {
    bool written = false;
    for (std::uint64_t k = 1; k <= 64 && !written; ++k) {
      World w;
      platform::fault_arm(k, platform::FaultAction::Enospc);
      const std::string result = writer.write(w);
      platform::fault_disarm();
      written = result == "ok";
      if (!written) {
        EXPECT_NE(result.find("No space left on device (os error 28)"), std::string::npos)
            << writer.label << " at " << k << ": " << result;
      }
      EXPECT_EQ(names_beginning(w.*writer.folder + writer.subfolder, writer.own_temporary),
                std::vector<std::string>{})
          << writer.label << " at " << k;
    }
    EXPECT_TRUE(written) << writer.label;
  }
}
#endif

}  // namespace
}  // namespace qelvo
