// The three operations on the retained session's credential-store entry. Nothing here touches the
// launcher's state, the network or the error log; the session flows decide what a result means.
//
// Secrets: the entry's secret text and every decoded or encoded copy of the session live in wiping
// buffers and are overwritten with zeros on every path before their memory is released.
#pragma once

#include <optional>
#include <string>

#include "launcher-core/session/credential_entry.hpp"
#include "launcher-core/session/stored_session.hpp"

namespace qelvo::session {

// The retained session; none when nothing is retained. A platform failure or lost storage access
// whose description contains "no result found" (ASCII letters compared without case) also counts
// as none; every other store failure is StoreUnavailable. A text that is not the stored form is
// Corrupt. The entry is never changed, not even when corrupt.
Result<std::optional<StoredSession>, CredentialStoreError> load_retained_session(
    CredentialEntry& entry);

// Replaces whatever the entry held. An empty user name or refresh token is EmptySession before the
// store is touched; an unencodable session is Encode; every store failure (no entry included) is
// StoreUnavailable.
Status<CredentialStoreError> store_retained_session(CredentialEntry& entry,
                                                    const StoredSession& session);

// Deletes the entry; a missing entry counts as deleted. The failure is the store client's.
Status<StoreFailure> delete_retained_session(CredentialEntry& entry);

// The jobs through which the session flows reach the store. Each runs its operation as a blocking
// job and answers its result with the failure as one text: the CredentialStoreError's text, or,
// when the job itself failed (something escaped it), the job failure's description ("the job
// failed: {what}" or "the job ran out of memory"). A failed job has changed nothing the flow relies
// on: the flow settles the state as for any other failure of the operation.

// `load_retained_session` as a job.
Result<std::optional<StoredSession>, std::string> load_retained_session_job(CredentialEntry& entry);

// `store_retained_session` as a job that owns its session: both fields are wiped when it returns,
// whatever the outcome.
Status<std::string> store_retained_session_job(CredentialEntry& entry, StoredSession session);

// `delete_retained_session` as a job, with a store failure as the text of StoreUnavailable ("the
// operating-system credential store is unavailable: {failure}").
Status<std::string> forget_retained_session(CredentialEntry& entry);

}  // namespace qelvo::session
