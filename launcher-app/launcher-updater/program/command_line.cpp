#include "launcher-updater/program/command_line.hpp"

#include <array>
#include <optional>

namespace qelvo::updater {

namespace {

constexpr std::array<std::string_view, 6> kFlags = {"--archive",  "--sha256",     "--install-dir",
                                                    "--launcher", "--error-file", "--parent-pid"};

bool parse_pid(std::string_view text, std::uint32_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffull) return false;
  }
  if (value == 0) return false;
  out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

Result<UpdaterArgs, UpdaterError> parse_updater_args(const std::vector<std::string>& args) {
  std::array<std::optional<std::string>, kFlags.size()> values;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::size_t flag = kFlags.size();
    for (std::size_t f = 0; f < kFlags.size(); ++f) {
      if (args[i] == kFlags[f]) flag = f;
    }
    if (flag == kFlags.size()) return err(UpdaterError::unknown_argument(args[i]));
    if (i + 1 >= args.size()) return err(UpdaterError::missing_value(args[i]));
    values[flag] = args[i + 1];
  }
  for (std::size_t f = 0; f < kFlags.size(); ++f) {
    if (!values[f]) return err(UpdaterError::missing_value(std::string(kFlags[f])));
  }
  UpdaterArgs parsed;
  if (!parse_pid(*values[5], parsed.parent_pid)) return err(UpdaterError::invalid_parent_pid());
  parsed.archive = std::move(*values[0]);
  parsed.sha256 = std::move(*values[1]);
  parsed.install_dir = std::move(*values[2]);
  parsed.launcher = std::move(*values[3]);
  parsed.error_file = std::move(*values[4]);
  return parsed;
}

Result<UpdaterArgs, UpdaterError> parse_recover_args(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] == "--archive" || args[i] == "--sha256") {
      return err(UpdaterError::unknown_argument(args[i]));
    }
  }
  std::vector<std::string> full = {"--archive", "unused", "--sha256", "unused"};
  full.insert(full.end(), args.begin(), args.end());
  return parse_updater_args(full);
}

}  // namespace qelvo::updater
