#include "launcher-core/content_v2/manifest.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "launcher-core/content_v2/canonical_json.hpp"
#include "launcher-core/content_v2/signature_envelope.hpp"
#include "launcher-core/files/digest_text.hpp"

namespace qelvo::content_v2 {
namespace {

using Kind = ContentV2ErrorKind;

Err<ContentV2Error> fail(Kind kind) { return err(content_error(kind)); }

ContentStatus check_protocol_identity(const ReleaseManifest& m) {
  const bool ok = (m.schemaVersion == 2 || m.schemaVersion == 4) && m.product == kContentProduct &&
                  m.channel == kContentChannel && m.launcherProtocolFloor == m.schemaVersion &&
                  m.directGamePakUpdates.has_value() == (m.schemaVersion == 4);
  if (!ok) return fail(Kind::ProtocolIdentityUnsupported);
  return ok_unit;
}

ContentStatus check_validity_window(const ReleaseManifest& m, std::optional<UtcTime> now) {
  auto issued = parse_utc_timestamp(m.issuedAt);
  if (!issued) return err(std::move(issued.error()));
  auto expires = parse_utc_timestamp(m.expiresAt);
  if (!expires) return err(std::move(expires.error()));
  if (!(expires.value() > issued.value())) return fail(Kind::ValidityWindowInvalid);
  if (now) {
    const UtcInstant at = utc_instant_of(*now);
    if (at < issued.value()) return fail(Kind::NotYetValid);
    if (!(at < expires.value())) return fail(Kind::Expired);
  }
  return ok_unit;
}

// Digest -> size; entering a digest already present with another size is a conflict.
class DigestSizes {
 public:
  bool enter(const FileIdentity& id) {
    auto [it, inserted] = sizes_.emplace(id.sha256, id.size);
    return inserted || it->second == id.size;
  }

 private:
  std::unordered_map<std::string, std::uint64_t> sizes_;
};

using ClaimedTargets = std::set<std::pair<ClientPlatform, TargetId>>;

ContentStatus check_artifacts(const ReleaseManifest& m, const FileIdentity& controlled_game_pak,
                              ClaimedTargets& claimed) {
  DigestSizes blob_sizes;
  for (const auto& a : m.artifacts) {
    if (auto r = check_identifier(a.artifactId, 128); !r) return r;
    if (a.final.size < 1 || a.representation.blob.size < 1) {
      return fail(Kind::IdentitySizeNotPositive);
    }
    for (ClientPlatform p : kClientPlatforms) {
      if (!applies_to(a.platform, p)) continue;
      if (!claimed.emplace(p, a.targetId).second) return fail(Kind::DuplicatePlatformTarget);
    }
    const ArtifactValidator expected_validator = a.targetId == TargetId::ClientCompact
                                                     ? ArtifactValidator::Sqlite
                                                     : ArtifactValidator::Sha256;
    if (a.validator != expected_validator) return fail(Kind::ValidatorInvalid);
    const Representation& rep = a.representation;
    if (a.targetId == TargetId::GamePak) {
      if (rep.kind != RepresentationKind::SparseV1) return fail(Kind::RepresentationInvalid);
      if (rep.base.size < 1) return fail(Kind::IdentitySizeNotPositive);
      if (rep.base != controlled_game_pak) return fail(Kind::SparseBaseMismatch);
      if (rep.blob.size > kSparseRepresentationLimit) return fail(Kind::RepresentationTooLarge);
    } else {
      if (rep.kind != RepresentationKind::Full) return fail(Kind::RepresentationInvalid);
      if (a.final.size > kFullRepresentationLimit || rep.blob.size > kFullRepresentationLimit) {
        return fail(Kind::RepresentationTooLarge);
      }
      if (rep.blob != a.final) return fail(Kind::FullRepresentationMismatch);
    }
    if (!blob_sizes.enter(rep.blob)) return fail(Kind::DigestSizeConflict);
  }
  return ok_unit;
}

// Every manifest covers all four targets on both platforms.
ContentStatus check_target_sets(const ClaimedTargets& claimed) {
  for (ClientPlatform p : kClientPlatforms) {
    for (TargetId t : kTargetIds) {
      if (!claimed.contains({p, t})) return err(ContentV2Error::target_set_incomplete(p));
    }
  }
  return ok_unit;
}

ContentStatus check_direct_game_pak_updates(const ReleaseManifest& m,
                                            const FileIdentity& controlled_game_pak) {
  const auto& updates = *m.directGamePakUpdates;
  if (updates.empty() || updates.size() > 8) return fail(Kind::DirectUpdateInvalid);
  DigestSizes sizes;
  // Sparse blob digest -> (base digest, final digest).
  std::unordered_map<std::string, std::pair<std::string, std::string>> sparse_blobs;
  const auto enter_sparse = [&](const std::string& blob, const std::string& base,
                                const std::string& final_digest) {
    auto [it, inserted] = sparse_blobs.emplace(blob, std::make_pair(base, final_digest));
    return inserted || (it->second.first == base && it->second.second == final_digest);
  };
  sizes.enter(controlled_game_pak);
  for (const auto& a : m.artifacts) {
    if (!sizes.enter(a.final) || !sizes.enter(a.representation.blob)) {
      return fail(Kind::DigestSizeConflict);
    }
    if (a.representation.kind == RepresentationKind::SparseV1 &&
        !enter_sparse(a.representation.blob.sha256, a.representation.base.sha256, a.final.sha256)) {
      return fail(Kind::DirectUpdateInvalid);
    }
  }
  std::set<std::pair<std::string, std::string>> seen_bases;  // (artifactId, base digest)
  const DirectGamePakUpdate* previous = nullptr;
  for (const auto& d : updates) {
    const auto artifact =
        std::find_if(m.artifacts.begin(), m.artifacts.end(),
                     [&](const Artifact& a) { return a.artifactId == d.artifactId; });
    if (artifact == m.artifacts.end() || artifact->targetId != TargetId::GamePak) {
      return fail(Kind::DirectUpdateInvalid);
    }
    if (d.fromSequence < 1 || d.fromSequence >= m.sequence) return fail(Kind::DirectUpdateInvalid);
    if (previous && !(std::tie(previous->artifactId, previous->fromSequence) <
                      std::tie(d.artifactId, d.fromSequence))) {
      return fail(Kind::DirectUpdateInvalid);
    }
    if (d.base.sha256 == controlled_game_pak.sha256 || d.base.sha256 == artifact->final.sha256) {
      return fail(Kind::DirectUpdateInvalid);
    }
    if (!seen_bases.emplace(d.artifactId, d.base.sha256).second) {
      return fail(Kind::DirectUpdateInvalid);
    }
    if (d.base.size < 1 || d.blob.size < 1) return fail(Kind::IdentitySizeNotPositive);
    if (d.blob.size > kSparseRepresentationLimit) return fail(Kind::RepresentationTooLarge);
    if (!sizes.enter(d.base) || !sizes.enter(d.blob)) return fail(Kind::DigestSizeConflict);
    if (!enter_sparse(d.blob.sha256, d.base.sha256, artifact->final.sha256)) {
      return fail(Kind::DirectUpdateInvalid);
    }
    previous = &d;
  }
  return ok_unit;
}

}  // namespace

bool same_verified_release(const VerifiedRelease& a, const VerifiedRelease& b) {
  const auto same_bytes = [](const SharedBytes& x, const SharedBytes& y) {
    if (!x || !y) return !x && !y;
    return *x == *y;
  };
  return same_bytes(a.manifestBytes, b.manifestBytes) &&
         same_bytes(a.signatureBytes, b.signatureBytes) && a.manifestSha256 == b.manifestSha256 &&
         a.sequence == b.sequence && a.issuedAt == b.issuedAt && a.expiresAt == b.expiresAt &&
         a.contentReleaseId == b.contentReleaseId && a.transactionGroup == b.transactionGroup &&
         a.compatibilityEpoch == b.compatibilityEpoch && a.artifacts == b.artifacts &&
         a.directGamePakUpdates == b.directGamePakUpdates &&
         a.selectedBlobBytes == b.selectedBlobBytes && a.platform == b.platform;
}

ContentResult<VerifiedRelease> verify_content_manifest(
    const ContentTrustKey& key, std::string_view manifest, std::string_view signature,
    std::optional<UtcTime> now, ClientPlatform platform, std::string_view catalog_text) {
  if (auto r = verify_signature_envelope(key, manifest, signature); !r)
    return err(std::move(r.error()));
  auto manifest_digest = files::sha256_hex(manifest);
  if (!manifest_digest) return err(ContentV2Error::minisign(manifest_digest.error().text()));
  std::string manifest_sha256 = std::move(*manifest_digest);
  if (!has_canonical_bytes(manifest)) return fail(Kind::NotCanonical);

  auto parsed = json::parse(manifest.substr(0, manifest.size() - 1));
  if (!parsed) return err(ContentV2Error::json(parsed.error().text()));
  auto record = read_release_manifest(parsed.value());
  if (!record) return err(ContentV2Error::json(record.error().text()));
  const ReleaseManifest& m = record.value();

  auto canonical = write_content_canonical_json(release_manifest_json(m));
  if (!canonical) return err(std::move(canonical.error()));
  canonical.value().push_back('\n');
  if (canonical.value() != manifest) return fail(Kind::NotCanonical);

  if (auto r = check_protocol_identity(m); !r) return err(std::move(r.error()));
  if (m.sequence < 1) return fail(Kind::SequenceNotPositive);
  if (auto r = check_validity_window(m, now); !r) return err(std::move(r.error()));

  auto catalog = load_compiled_catalog(catalog_text);
  if (!catalog) return err(std::move(catalog.error()));
  if (!(m.baseline == catalog.value())) return fail(Kind::BaselineMismatch);

  for (auto [text, max] : {std::pair<std::string_view, std::size_t>{m.contentReleaseId, 128},
                           {m.transactionGroup, 128},
                           {m.compatibilityEpoch.login, 64},
                           {m.compatibilityEpoch.game, 64}}) {
    if (auto r = check_identifier(text, max); !r) return err(std::move(r.error()));
  }
  if (m.artifacts.size() < 4 || m.artifacts.size() > 8) return fail(Kind::ArtifactCountOutOfRange);
  for (std::size_t i = 1; i < m.artifacts.size(); ++i) {
    if (!(m.artifacts[i - 1].artifactId < m.artifacts[i].artifactId)) {
      return fail(Kind::ArtifactIdsNotSorted);
    }
  }
  const BaselineTarget* game_pak = nullptr;
  std::size_t game_paks = 0;
  for (const auto& t : catalog->targets) {
    if (t.targetId == CatalogTargetKind::GamePak) {
      ++game_paks;
      game_pak = &t;
    }
  }
  if (game_paks != 1) return fail(Kind::BaselineGamePakMissing);
  const FileIdentity controlled_game_pak{game_pak->size, game_pak->sha256};

  ClaimedTargets claimed;
  if (auto r = check_artifacts(m, controlled_game_pak, claimed); !r)
    return err(std::move(r.error()));
  if (m.directGamePakUpdates) {
    if (auto r = check_direct_game_pak_updates(m, controlled_game_pak); !r) {
      return err(std::move(r.error()));
    }
  }
  if (auto r = check_target_sets(claimed); !r) return err(std::move(r.error()));

  VerifiedRelease release;
  for (const auto& a : m.artifacts) {
    if (applies_to(a.platform, platform)) release.artifacts.push_back(a);
  }
  std::stable_sort(release.artifacts.begin(), release.artifacts.end(),
                   [](const Artifact& x, const Artifact& y) { return x.targetId < y.targetId; });
  for (const auto& a : release.artifacts) release.selectedBlobBytes += a.representation.blob.size;
  release.manifestBytes = std::make_shared<const std::string>(manifest);
  release.signatureBytes = std::make_shared<const std::string>(signature);
  release.manifestSha256 = std::move(manifest_sha256);
  release.sequence = m.sequence;
  release.issuedAt = m.issuedAt;
  release.expiresAt = m.expiresAt;
  release.contentReleaseId = m.contentReleaseId;
  release.transactionGroup = m.transactionGroup;
  release.compatibilityEpoch = m.compatibilityEpoch;
  if (m.directGamePakUpdates) release.directGamePakUpdates = *m.directGamePakUpdates;
  release.platform = platform;
  return release;
}

}  // namespace qelvo::content_v2
