// Side files that earlier builds of the launcher left beside game_pak. They named the sparse lock
// and stage of game_pak's rebuild after the managed stage it publishes into, which carries the
// release's manifest digest: "." + ".game_pak.qelvo-v2-" + digest + "-stage" + ".qelvo-sparse.lock"
// (and + ".qelvo-sparse-stage"). So every release left a lock of its own, and an interrupted
// rebuild a stage that nothing looks for under the names in use now.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qelvo::install {

// The digest of a name of exactly that form (64 lower-case hexadecimal digits, either suffix);
// none for every other name.
std::optional<std::string> former_sparse_side_file_digest(std::string_view name);

// Removes those side files directly in the client root `root`, digest by digest, under the former
// lock of that digest: the lock is opened without following a link and without being created, must
// be a regular file with one link and is taken without waiting (a lock that is held elsewhere, or
// anything else at its name, keeps that digest's files where they are). Under it the former stage
// goes when it is a regular file (removed only while its name still names the file looked at),
// then the lock itself by the identity of the held descriptor. A stage without a lock goes the
// same way. The root is synced after a removal. Best effort: a failure leaves the files of that
// digest where they are and is not reported.
void clear_former_sparse_side_files(const std::string& root);

}  // namespace qelvo::install
