// Fuzzes the sparse-v1 header reader and its rules: any bytes are parsed, checked and compared with
// their canonical form. A header that passes all three reads back to the same bytes and keeps every
// overwrite inside the base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher-core/install/sparse_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qelvo::install;
  if (size > kSparseHeaderLimit) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = parse_sparse_header(bytes);
  if (!header) {
    (void)header.error().text();
    return 0;
  }
  auto valid = validate_sparse_header(header.value());
  if (!valid) {
    (void)valid.error().text();
    return 0;
  }
  const std::string canonical = serialize_sparse_header(header.value());
  if (canonical != bytes) return 0;
  auto again = parse_sparse_header(canonical);
  if (!again || !(again.value() == header.value())) std::abort();
  std::uint64_t sum = 0;
  for (const SparseOverwrite& o : header->overwrites) {
    if (o.length == 0 || o.offset + o.length > header->base.size) std::abort();
    sum += o.length;
  }
  if (sum + header->appendLength != header->payloadSize) std::abort();
  if (header->target.size != header->base.size + header->appendLength) std::abort();
  return 0;
}
