/*
 * Gives a target id its name by using the enum value as an index, so the table must follow the
 * order of the enumerators.
 */
#include "launcher-core/content_v2/types.hpp"

namespace qelvo::content_v2 {

std::string_view target_id_name(TargetId t) {
  static constexpr std::array<std::string_view, 4> kNames{"ClientCompact", "CryRenderD3d10",
                                                          "CrySystem", "GamePak"};
  return kNames[static_cast<std::size_t>(t)];
}

}  // namespace qelvo::content_v2
