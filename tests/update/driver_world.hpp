// Releases over the dev pristine client, signed with the dev content key (the keys, catalog and
// certificate authority the dev launcher is built with), made once per build folder with the
// release builder: R1 (sequence 1), R2 (sequence 2 over R1, with a direct game archive update) and
// "R2 over R1": R2's signed files with the blobs of both, for a release published while an update
// of R1 downloads.
#pragma once

#include <string>
#include <vector>

namespace qelvo::testing {

struct DriverWorld {
  std::string root;
  std::string pristine_client;  // the dev pristine client folder
  std::string trust_dir;        // dev keys and ca.pem / ca.key
  std::string r1, r2, r2_over_r1;
};

const DriverWorld& driver_world();

// Reads and writes whole files.
std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);
// Runs a program to its end; true when it exits 0.
bool run_program(const std::vector<std::string>& argv);

}  // namespace qelvo::testing
