// Releases over the dev pristine client, signed with the dev content key (the keys, catalog and
// certificate authority the dev launcher is built with), made once per build folder with the
// release builder: R1 (sequence 1), R2 (sequence 2 over R1, with a direct game archive update) and
// "R2 over R1": R2's signed files with the blobs of both, for a release published while an update
// of R1 downloads.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "driver_harness.hpp"
#include "test-service/test_service.hpp"

namespace qelvo::testing {

struct DriverWorld {
  std::string root;
  std::string pristine_client;  // the dev pristine client folder
  std::string trust_dir;        // dev keys and ca.pem / ca.key
  std::string r1, r2, r2_over_r1;
};

const DriverWorld& driver_world();

// A client that the system runs through a loader: its bin32/velmoran.exe is a "#!" file whose
// interpreter is a copy of the dev pristine client's game (the stand-in game), named
// stand-in-loader. Its pristine client and catalog, and R1 over it signed with the dev content
// key, made once per build folder. The dev launcher verifies that client only with this catalog
// in place of its compiled one (the driver's QELVO_DRIVER_BASELINE_CATALOG).
struct LoaderWorld {
  std::string loader;   // the interpreter the "#!" line names
  std::string catalog;  // the pristine client's catalog.json
  std::string r1;
};

const LoaderWorld& loader_world();

// A Windows client: its bin32/velmoran.exe is the Windows stand-in game (an "MZ" image), which the
// launcher starts through the desktop's Windows loader and its game starter. Its pristine client
// (seed "velmoran-windows") and catalog, and R1 over it signed with the dev content key, made once
// per build folder, and again when the stand-in's bytes change. The dev launcher verifies that
// client only with this catalog in place of its compiled one (QELVO_DRIVER_BASELINE_CATALOG).
struct WindowsWorld {
  std::string catalog;  // the pristine client's catalog.json
  std::string r1;
};

const WindowsWorld& windows_world();

// A local service whose certificate the dev authority signed (so the dev launcher trusts it),
// writing its own trust files below `trust_dir`, with the account `username`/`password`.
std::unique_ptr<test_service::TestService> start_world_service(
    const std::filesystem::path& trust_dir, const std::string& username,
    const std::string& password);

// Reads and writes whole files.
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// Runs a program to its end; true when it exits 0.
bool run_program(const std::vector<std::string>& argv);

// Sends `get_state {}` about every 100 ms until an event named `name` has arrived or `limit` has
// passed; answers every event taken from the run meanwhile (those already waiting first), in
// order, so a missing `name` among them means it did not come in time.
std::vector<nlohmann::json> events_until(DriverRun& run, const std::string& name,
                                         std::chrono::milliseconds limit);

}  // namespace qelvo::testing
