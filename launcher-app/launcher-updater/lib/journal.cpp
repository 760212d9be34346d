#include "launcher-updater/lib/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "launcher-updater/lib/file_ops.hpp"
#include "launcher-updater/lib/test_hooks.hpp"
#include "platform/base/encoding.hpp"
#include "platform/base/json.hpp"
#include "platform/os/fd.hpp"
#include "platform/os/replace.hpp"

namespace qelvo::updater {

namespace {

constexpr std::array<std::string_view, 6> kPhaseNames = {
    "preparing", "replacing", "restartPending", "restarted", "rollingBack", "rolledBack"};
constexpr std::array<std::string_view, 2> kNoticeNames = {"restoredOld", "completedNew"};

json::Value fingerprint_value(const std::optional<Fingerprint>& fp) {
  if (!fp) return json::Value::null();
  json::Value v = json::Value::object();
  v.set("size", json::Value::number(static_cast<std::uint64_t>(fp->size)));
  v.set("sha256", json::Value::string(fp->sha256));
  return v;
}

std::optional<json::Error> read_fingerprint(const json::Value& v, std::optional<Fingerprint>& out) {
  if (v.is_null()) {
    out.reset();
    return std::nullopt;
  }
  Fingerprint fp;
  const json::Field fields[] = {
      {"size",
       [&](const json::Value& m) -> std::optional<json::Error> {
         auto n = json::read_u64(m);
         if (!n) return n.error();
         fp.size = *n;
         return std::nullopt;
       }},
      {"sha256",
       [&](const json::Value& m) -> std::optional<json::Error> {
         auto s = json::read_string(m);
         if (!s) return s.error();
         fp.sha256 = std::move(*s);
         return std::nullopt;
       }},
  };
  if (auto e = json::read_record(v, "Fingerprint", fields)) return e;
  out = std::move(fp);
  return std::nullopt;
}

std::optional<json::Error> read_journal_file(const json::Value& v, JournalFile& out) {
  const json::Field fields[] = {
      {"name",
       [&](const json::Value& m) -> std::optional<json::Error> {
         auto s = json::read_string(m);
         if (!s) return s.error();
         out.name = std::move(*s);
         return std::nullopt;
       }},
      {"old", [&](const json::Value& m) { return read_fingerprint(m, out.old_side); }, false},
      {"new", [&](const json::Value& m) { return read_fingerprint(m, out.new_side); }, false},
  };
  return json::read_record(v, "JournalFile", fields);
}

Status<UpdaterError> state_error(const IoError& io) { return err(UpdaterError::state_access(io)); }

}  // namespace

std::string state_dir_path(std::string_view install_dir) {
  return join_path(install_dir, kStateDirName);
}
std::string stage_dir_path(std::string_view install_dir) {
  return join_path(state_dir_path(install_dir), kStageDirName);
}
std::string backup_dir_path(std::string_view install_dir) {
  return join_path(state_dir_path(install_dir), kBackupDirName);
}

std::string_view phase_name(UpdatePhase phase) { return kPhaseNames[static_cast<int>(phase)]; }
std::string_view notice_name(RecoveryNotice notice) {
  return kNoticeNames[static_cast<int>(notice)];
}

bool phase_uses_new_side(UpdatePhase phase) {
  return phase == UpdatePhase::Replacing || phase == UpdatePhase::RestartPending ||
         phase == UpdatePhase::Restarted;
}

std::string journal_to_json(const Journal& journal) {
  json::Value files = json::Value::array();
  for (const JournalFile& f : journal.files) {
    json::Value entry = json::Value::object();
    entry.set("name", json::Value::string(f.name));
    entry.set("old", fingerprint_value(f.old_side));
    entry.set("new", fingerprint_value(f.new_side));
    files.push(std::move(entry));
  }
  json::Value root = json::Value::object();
  root.set("schema", json::Value::number(static_cast<std::uint64_t>(journal.schema)));
  root.set("platform", json::Value::string(journal.platform));
  root.set("phase", json::Value::string(phase_name(journal.phase)));
  root.set("files", std::move(files));
  root.set("notice", journal.notice ? json::Value::string(notice_name(*journal.notice))
                                    : json::Value::null());
  return json::write_compact(root);
}

Result<Journal, UpdaterError> parse_journal(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return err(UpdaterError::recovery_state(parsed.error().text()));
  Journal journal;
  const json::Field fields[] = {
      {"schema",
       [&](const json::Value& m) -> std::optional<json::Error> {
         auto n = json::read_u32(m);
         if (!n) return n.error();
         journal.schema = *n;
         return std::nullopt;
       }},
      {"platform",
       [&](const json::Value& m) -> std::optional<json::Error> {
         auto s = json::read_string(m);
         if (!s) return s.error();
         journal.platform = std::move(*s);
         return std::nullopt;
       }},
      {"phase",
       [&](const json::Value& m) -> std::optional<json::Error> {
         auto i = json::read_variant(m, kPhaseNames);
         if (!i) return i.error();
         journal.phase = static_cast<UpdatePhase>(*i);
         return std::nullopt;
       }},
      {"files",
       [&](const json::Value& m) -> std::optional<json::Error> {
         if (!m.is_array()) return json::invalid_type(m, "a sequence");
         journal.files.clear();
         for (const json::Value& item : m.items()) {
           JournalFile file;
           if (auto e = read_journal_file(item, file)) return e;
           journal.files.push_back(std::move(file));
         }
         return std::nullopt;
       }},
      {"notice",
       [&](const json::Value& m) -> std::optional<json::Error> {
         if (m.is_null()) {
           journal.notice.reset();
           return std::nullopt;
         }
         auto i = json::read_variant(m, kNoticeNames);
         if (!i) return i.error();
         journal.notice = static_cast<RecoveryNotice>(*i);
         return std::nullopt;
       },
       false},
  };
  if (auto e = json::read_record(*parsed, "Journal", fields)) {
    return err(UpdaterError::recovery_state(e->text()));
  }
  return journal;
}

Status<UpdaterError> validate_journal(const Journal& journal, const UpdateLayout& layout) {
  if (journal.schema != 1 || journal.platform != layout.platform ||
      journal.files.size() != layout.managed_names.size()) {
    return err(UpdaterError::recovery_state("identity or file set"));
  }
  for (std::size_t i = 0; i < journal.files.size(); ++i) {
    const JournalFile& f = journal.files[i];
    if (f.name != layout.managed_names[i]) return err(UpdaterError::recovery_state("file set"));
    if (f.name == layout.launcher_file && !f.old_side) {
      return err(UpdaterError::recovery_state("file set"));
    }
    if (phase_uses_new_side(journal.phase) && !f.new_side) {
      return err(UpdaterError::recovery_state("file set"));
    }
    for (const auto* side : {&f.old_side, &f.new_side}) {
      if (*side && !encoding::is_lower_sha256_hex((*side)->sha256)) {
        return err(UpdaterError::recovery_state("file digest"));
      }
    }
  }
  return ok_unit;
}

Result<std::optional<Journal>, UpdaterError> load_journal(const std::string& install_dir,
                                                          const UpdateLayout& layout) {
  const std::string state_dir = state_dir_path(install_dir);
  auto dir = require_directory(state_dir);
  if (!dir) return err(UpdaterError::state_access(dir.error()));
  if (!*dir) return std::optional<Journal>();
  const std::string path = join_path(state_dir, kJournalName);
  auto file = require_regular_file(path);
  if (!file) return err(UpdaterError::state_access(file.error()));
  if (!*file) return std::optional<Journal>();

  auto fd = open_regular_for_reading(path);
  if (!fd) return err(UpdaterError::state_access(fd.error()));
  std::string bytes(kJournalMaxBytes + 1, '\0');
  auto got = platform::read_full(fd->get(), bytes.data(), bytes.size());
  if (!got) return err(UpdaterError::state_access(io_error(got.error())));
  if (*got < 1 || *got > kJournalMaxBytes) return err(UpdaterError::recovery_state("size"));
  bytes.resize(*got);

  auto journal = parse_journal(bytes);
  if (!journal) return err(std::move(journal).error());
  auto valid = validate_journal(*journal, layout);
  if (!valid) return err(std::move(valid).error());
  return std::optional<Journal>(std::move(*journal));
}

Status<UpdaterError> write_journal(const std::string& install_dir, const Journal& journal) {
  const std::string state_dir = state_dir_path(install_dir);
  const std::string next = join_path(state_dir, kJournalNextName);
  auto kind = require_regular_file(next);
  if (!kind) return state_error(kind.error());

  const std::string text = journal_to_json(journal);
  crash_point("journal:write-next");
  {
    // Only a regular file with one name is truncated: a FIFO swapped in after the check above
    // cannot stall the update, and a hard link there cannot carry the journal into another file.
    auto fd = open_regular_for_writing(AT_FDCWD, next, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd) return state_error(fd.error());
    auto written = platform::write_all(fd->get(), text.data(), text.size());
    if (!written) return state_error(io_error(written.error()));
    auto synced = platform::sync_file(fd->get());
    if (!synced) return state_error(io_error(synced.error()));
  }
  auto replaced = replace_file(next, join_path(state_dir, kJournalName));
  if (!replaced) return state_error(replaced.error());
  return ok_unit;
}

Status<UpdaterError> clean_stale_update_state(const std::string& install_dir) {
  const std::string temp = join_path(install_dir, kCopyTempName);
  auto temp_kind = require_regular_file(temp);
  if (!temp_kind) return state_error(temp_kind.error());
  if (*temp_kind) {
    auto removed = remove_file(temp);
    if (!removed) return state_error(removed.error());
  }
  const std::string state_dir = state_dir_path(install_dir);
  auto dir_kind = require_directory(state_dir);
  if (!dir_kind) return state_error(dir_kind.error());
  if (*dir_kind) {
    auto removed = remove_tree(state_dir);
    if (!removed) return state_error(removed.error());
  }
  return ok_unit;
}

}  // namespace qelvo::updater
