// The compression's worker threads: where the library refuses them, the repair source is made on
// the calling thread, one frame of the same format.
#include <gtest/gtest.h>

#include <string>

#include "launcher-core/install/repair_codec.hpp"
#include "launcher-core/install/repair_steps.hpp"
#include "platform/os/fault_injection.hpp"
#include "repair_fixture.hpp"
#include "support.hpp"

namespace qelvo::install {
namespace {

using namespace testing;

#ifdef QELVO_TEST_HOOKS
// A library built without threads refuses any worker count above 0 (the named fault point stands
// in for it): the step still makes the repair source, byte for byte the frame the calling thread
// makes when no workers are asked for, and it decodes to the base.
TEST_F(RepairSourceTest, RefusedWorkerThreadsCompressOnTheCallingThread) {
  const std::string single = dir / "single.zst";
  {
    platform::UniqueFd stage(::open(single.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(stage.valid());
    auto r = compress_repair_source(open_read(dir / "base"), stage.get(), base_id, {}, 0);
    ASSERT_TRUE(r) << r.error().text();
  }
  const std::string repair = dir / "r/game-pak-pristine.zst";
  platform::fault_arm_named(kRepairWorkersRefusedFault);
  auto created = create_repair_source_file(artifact, open_read(dir / "base"), repair, 0, {}, 4);
  platform::fault_arm_named("");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(read_file(repair), read_file(single));
  EXPECT_EQ(created->source, identity_of(read_file(repair)));
  EXPECT_EQ(decode(repair, base_id), "ok");
  EXPECT_EQ(run_shell("zstd -q -d -f " + shell_quote(repair) + " -o " + shell_quote(dir / "back")),
            0);
  EXPECT_EQ(read_file(dir / "back"), base);
}
#endif

}  // namespace
}  // namespace qelvo::install
