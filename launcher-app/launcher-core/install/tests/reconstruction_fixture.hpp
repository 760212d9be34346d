// The fixture of the reconstruction tests: a client folder, and the apply of a sparse fixture's
// blob over a base file for root/game_pak (published there, or at another path such as its managed
// stage) with the plain verification steps, recording the phases reported.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher-core/files/safe_paths.hpp"
#include "launcher-core/install/sparse_apply.hpp"
#include "support.hpp"

namespace qelvo::install::testing {

class ReconstructionTest : public ::testing::Test {
 protected:
  void SetUp() override { make_client_folders(root); }

  // Writes the blob and the base, reads the representation, and applies it for root/game_pak,
  // publishing at `output` (root/game_pak when empty).
  Result<VerifiedTargetFile, TargetPreparationError> apply(const SparseFixture& f,
                                                           std::string base_bytes = {},
                                                           std::string output = {}) {
    write_file(dir / "blob", f.blob);
    write_file(dir / "base", base_bytes.empty() ? f.base : base_bytes);
    const files::FileIdentity blob_id = identity_of(f.blob);
    auto rep = read_sparse_representation(f.header.base, f.header.target, blob_id,
                                          VerifiedBlob{dir / "blob", blob_id});
    EXPECT_TRUE(rep) << rep.error().text();
    auto base = files::open_regular_file(dir / "base");
    EXPECT_TRUE(base);
    const std::string game_pak = root + "/game_pak";
    return apply_sparse_game_pak(std::move(rep.value()), std::move(base->fd), game_pak,
                                 output.empty() ? game_pak : output, f.header.target, checks,
                                 progress);
  }

  TempDir dir;
  std::string root = dir / "client";
  PlainChecks checks;
  std::vector<std::string> phases;
  ProgressSink progress = [this](std::string_view op, std::string_view, std::uint64_t, std::uint64_t) {
    if (phases.empty() || phases.back() != op) phases.emplace_back(op);
  };
};

}  // namespace qelvo::install::testing
