#include "launcher-core/session/retained_session.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/base/ascii.hpp"
#include "platform/base/job.hpp"
#include "platform/os/fault_injection.hpp"

namespace qelvo::session {
namespace {

// The rule by which a store failure on load still means "nothing retained".
bool says_no_result_found(const StoreFailure& failure) {
  if (failure.kind() != StoreFailure::Kind::PlatformFailure &&
      failure.kind() != StoreFailure::Kind::NoStorageAccess) {
    return false;
  }
  constexpr std::string_view kNoResultFound = "no result found";
  const std::string& detail = failure.detail();
  return std::search(detail.begin(), detail.end(), kNoResultFound.begin(), kNoResultFound.end(),
                     [](char c, char wanted) { return ascii::to_lower(c) == wanted; }) !=
         detail.end();
}

}  // namespace

Result<std::optional<StoredSession>, CredentialStoreError> load_retained_session(
    CredentialEntry& entry) {
  auto secret = entry.get_secret();
  if (!secret) {
    const StoreFailure& failure = secret.error();
    if (failure.kind() == StoreFailure::Kind::NoEntry || says_no_result_found(failure)) {
      return std::optional<StoredSession>();
    }
    return err(CredentialStoreError::store_unavailable(failure));
  }
  auto decoded = decode_stored_session(secret->view());
  if (!decoded) return err(CredentialStoreError::corrupt(std::move(decoded).error()));
  return std::optional<StoredSession>(std::move(decoded).value());
}

Status<CredentialStoreError> store_retained_session(CredentialEntry& entry,
                                                    const StoredSession& session) {
  if (session.username.empty() || session.refresh_token.empty()) {
    return err(CredentialStoreError::empty_session());
  }
  auto encoded = encode_stored_session(session);
  if (!encoded) return err(CredentialStoreError::encode(std::move(encoded).error()));
  if (auto set = entry.set_secret(*encoded); !set) {
    return err(CredentialStoreError::store_unavailable(set.error()));
  }
  return ok_unit;
}

Status<StoreFailure> delete_retained_session(CredentialEntry& entry) {
  auto removed = entry.delete_secret();
  if (!removed && removed.error().kind() != StoreFailure::Kind::NoEntry) {
    return err(std::move(removed).error());
  }
  return ok_unit;
}

Result<std::optional<StoredSession>, std::string> load_retained_session_job(
    CredentialEntry& entry) {
  auto job = run_job([&entry] {
    platform::job_fault_point("retained-session-load");
    return load_retained_session(entry);
  });
  if (!job) return err(std::move(job).error().description);
  if (!job.value()) return err(job.value().error().text());
  return std::move(job.value().value());
}

Status<std::string> store_retained_session_job(CredentialEntry& entry, StoredSession session) {
  // The session is this frame's own: it is wiped when the frame ends, whatever escaped the job.
  auto job = run_job([&entry, &session] {
    platform::job_fault_point("retained-session-store");
    return store_retained_session(entry, session);
  });
  if (!job) return err(std::move(job).error().description);
  if (!job.value()) return err(job.value().error().text());
  return ok_unit;
}

Status<std::string> forget_retained_session(CredentialEntry& entry) {
  auto job = run_job([&entry] {
    platform::job_fault_point("retained-session-delete");
    return delete_retained_session(entry);
  });
  if (!job) return err(std::move(job).error().description);
  if (!job.value()) {
    return err(CredentialStoreError::store_unavailable(std::move(job.value()).error()).text());
  }
  return ok_unit;
}

}  // namespace qelvo::session
