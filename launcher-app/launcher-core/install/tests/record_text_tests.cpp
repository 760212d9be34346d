// The JSON reader's texts for the install records: each names its record exactly once, as
// "struct <Record>" (and "struct <Record> with N elements" for the array form).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "launcher-core/install/install_marker.hpp"
#include "launcher-core/install/sparse_header.hpp"

namespace qelvo::install {
namespace {

// The text the marker reader gives for `content`; the root is never reached for these inputs.
std::string marker_text(std::string_view content) {
  auto parsed = parse_install_marker(content, "/nonexistent-client-root");
  return parsed ? std::string("accepted") : parsed.error().text();
}

std::string sparse_header_text(std::string_view content) {
  auto parsed = parse_sparse_header(content);
  return parsed ? std::string("accepted") : parsed.error().text();
}

TEST(InstallRecordTexts, EachRecordIsNamedOnce) {
  const std::string marker = "client update marker is invalid: install marker JSON is invalid: ";
  struct Case {
    std::function<std::string(std::string_view)> read;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {marker_text, "1\n",
       marker + "invalid type: integer `1`, expected struct InstallMarker at line 1 column 1"},
      {marker_text, "[]\n",
       marker +
           "invalid length 0, expected struct InstallMarker with 7 elements at line 1 column 2"},
      {marker_text, "{\"targets\":[1]}\n",
       marker +
           "invalid type: integer `1`, expected struct InstallMarkerTarget at line 1 column 13"},
      {marker_text, "{\"targets\":[[]]}\n",
       marker + "invalid length 0, expected struct InstallMarkerTarget with 3 elements at line 1 "
                "column 14"},
      {sparse_header_text, "1",
       "invalid type: integer `1`, expected struct SparseHeader at line 1 column 1"},
      {sparse_header_text, "[]",
       "invalid length 0, expected struct SparseHeader with 8 elements at line 1 column 2"},
      {sparse_header_text, "{\"overwrites\":[true]}",
       "invalid type: boolean `true`, expected struct SparseOverwrite at line 1 column 19"},
      {sparse_header_text, "{\"overwrites\":[[5]]}",
       "invalid length 1, expected struct SparseOverwrite with 2 elements at line 1 column 18"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(c.input), c.text) << c.input;
  }
}

}  // namespace
}  // namespace qelvo::install
