/*
 * Fills the error values with which commands fail and renders each as one text. The factories
 * store only the parts a failure names, such as the command, the key or the decoder's text, and
 * text() joins them on demand by switching on the kind. Refusals and module errors take another
 * path: the constructors keep them as typed values, and their wording is fetched from the guard or
 * the module when text() runs. The factories copy the string views they get, so an error can
 * outlive the command's input.
 */
#include "desktop/runtime/state/runtime_error.hpp"

#include "desktop/runtime/state/guard.hpp"

namespace qelvo::runtime {
namespace {

template <typename... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// PlayRefusal has its wording in a free function, so it gets its own lambda; as a non-template
// exact match it is preferred over the generic one, which calls text() on the other alternatives.
// std::visit needs one return type for all of them, so text() of an alternative added to
// ModuleError has to return a std::string or this stops compiling.
std::string module_text(const ModuleError& error) {
  return std::visit(
      Overloaded{[](launch::PlayRefusal r) { return std::string(launch::play_refusal_text(r)); },
                 [](const auto& e) { return e.text(); }},
      error);
}

}  // namespace

RuntimeError RuntimeError::command_not_found(std::string_view command) {
  RuntimeError e(Kind::CommandNotFound);
  e.command_ = std::string(command);
  return e;
}

RuntimeError RuntimeError::arguments_not_json(std::string_view command, std::string decoder_text) {
  RuntimeError e(Kind::ArgumentsNotJson);
  e.command_ = std::string(command);
  e.detail_ = std::move(decoder_text);
  return e;
}

RuntimeError RuntimeError::missing_key(std::string_view command, std::string_view key) {
  RuntimeError e(Kind::MissingKey);
  e.command_ = std::string(command);
  e.key_ = std::string(key);
  return e;
}

RuntimeError RuntimeError::invalid_argument(std::string_view command, std::string_view key,
                                            std::string description) {
  RuntimeError e(Kind::InvalidArgument);
  e.command_ = std::string(command);
  e.key_ = std::string(key);
  e.detail_ = std::move(description);
  return e;
}

RuntimeError RuntimeError::command_not_started(std::string system_text) {
  RuntimeError e(Kind::CommandNotStarted);
  e.detail_ = std::move(system_text);
  return e;
}

RuntimeError RuntimeError::panicked(std::string_view command, std::string description) {
  RuntimeError e(Kind::Panicked);
  e.command_ = std::string(command);
  e.detail_ = std::move(description);
  return e;
}

// Accepts any kind unchecked. The detail is displayed only where text() uses detail_: with
// SessionExpired, for example, it stays readable through detail() while the text is the fixed one.
RuntimeError RuntimeError::with_detail(Kind kind, std::string detail) {
  RuntimeError e(kind);
  e.detail_ = std::move(detail);
  return e;
}

std::string RuntimeError::text() const {
  switch (kind_) {
    case Kind::CommandNotFound:
      return "Command " + command_ + " not found";
    case Kind::ArgumentsNotJson:
      return "invalid args for command `" + command_ + "`: " + detail_;
    case Kind::MissingKey:
      return "command " + command_ + " missing required key " + key_;
    case Kind::InvalidArgument:
      return "invalid args `" + key_ + "` for command `" + command_ + "`: " + detail_;
    case Kind::CommandNotStarted:
      return "could not start the command: " + detail_;
    case Kind::Panicked:
      return "command " + command_ + " failed unexpectedly: " + detail_;
    case Kind::Refused:
      // of(Kind::Refused) leaves guard_ empty, so the optional is tested before it is read and
      // such an error yields an empty text.
      return guard_ ? std::string(guard_error_text(*guard_)) : std::string();
    case Kind::SelectionExhausted:
      return "client selection generation is exhausted";
    case Kind::SelectionChanged:
      return "the selected client changed while it was being verified";
    case Kind::ProtonUnavailable:
      return "Proton selection is available only on Linux";
    case Kind::DownloadNotConfigured:
      return "the supported client download is not configured";
    case Kind::OpenPlayerGuide:
      return "could not open the player guide: " + detail_;
    case Kind::OpenUnsupportedClientGuide:
      return "could not open the unsupported client guide: " + detail_;
    case Kind::OpenAccountPage:
      return "could not open the account page: " + detail_;
    case Kind::OpenPasswordResetPage:
      return "could not open the password reset page: " + detail_;
    case Kind::OpenSupportedClientDownload:
      return "could not open the supported client download: " + detail_;
    case Kind::SessionExpired:
      return "session expired; sign in again";
    case Kind::Session:
    case Kind::Assessment:
    case Kind::ContentRelease:
      return detail_;
    case Kind::Module:
      return module_ ? module_text(*module_) : std::string();
  }
  return {};
}

}  // namespace qelvo::runtime
