// The release mode of the test service: accounts, sessions with refresh-token rotation, play
// tickets, and a release builder's output folders (signed content release with its blobs, signed
// launcher update with its archives) served on the launcher API's routes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test-service/test_service.hpp"

namespace qelvo::test_service {

class ReleaseWorld {
 public:
  // Loads the signed files of both folders (either may be empty); throws std::runtime_error when
  // a named folder lacks its manifest or signature.
  void serve(const ReleaseSite& site);
  void add_account(Account account);
  void set_session_options(const SessionOptions& options);
  void revoke_sessions();
  std::vector<IssuedTicket> issued_tickets() const;
  bool active() const;

  // The answer of a release route, or none when the request names no such route.
  std::optional<Answer> answer(const std::string& method, const std::string& path,
                               const std::optional<std::string>& authorization,
                               const std::string& body);

 private:
  struct Session {
    std::string username;
    std::chrono::system_clock::time_point expires;
  };
  struct SignedFiles {
    std::filesystem::path dir;
    std::string manifest;
    std::string signature;
    std::map<std::string, std::string> archives;  // update folder: archive name -> SHA-256
  };

  // Under mutex_.
  std::optional<std::string> bearer_user(const std::optional<std::string>& authorization);
  std::string issue_session(const std::string& username);
  Answer sign_in(const std::string& body);
  Answer refresh(const std::string& body);
  Answer sign_out(const std::optional<std::string>& authorization);
  Answer play_ticket(const std::optional<std::string>& authorization);
  std::optional<Answer> content(const std::string& path,
                                const std::optional<std::string>& authorization);
  std::optional<Answer> update(const std::string& path);

  mutable std::mutex mutex_;
  bool active_ = false;
  std::optional<SignedFiles> content_;
  std::optional<SignedFiles> update_;
  std::vector<Account> accounts_;
  SessionOptions options_;
  std::map<std::string, Session> access_;
  std::map<std::string, Session> refresh_;
  std::vector<IssuedTicket> tickets_;
};

}  // namespace qelvo::test_service
