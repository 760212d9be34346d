// qelvo-test-signer SECRET_KEY FILE TRUSTED_COMMENT [legacy]
// Writes FILE.minisig, signed with the unencrypted minisign secret key; the trusted comment may be
// empty.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "test_signer.hpp"

int main(int argc, char** argv) {
  // argc counts the program name, so 4 means three arguments and 5 adds the optional mode. Bad
  // usage exits with 2, later failures with 1.
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: qelvo-test-signer SECRET_KEY FILE TRUSTED_COMMENT [legacy]\n";
    return 2;
  }
  auto key = qelvo::test_signer::read_secret_key_file(argv[1]);
  if (!key) {
    std::cerr << "qelvo-test-signer: not an unencrypted minisign secret key: " << argv[1] << "\n";
    return 1;
  }
  std::ifstream in(argv[2], std::ios::binary);
  if (!in) {
    std::cerr << "qelvo-test-signer: cannot read " << argv[2] << "\n";
    return 1;
  }
  std::stringstream ss;
  // An empty file inserts no characters and sets failbit on ss, but ss.str() still returns an
  // empty string, which is signed as an empty message.
  ss << in.rdbuf();
  qelvo::test_signer::SignOptions options;
  options.trusted_comment = argv[3];
  // Only the exact word "legacy" turns prehashing off.
  options.prehashed = !(argc == 5 && std::string(argv[4]) == "legacy");
  std::ofstream out(std::string(argv[2]) + ".minisig", std::ios::binary | std::ios::trunc);
  out << qelvo::test_signer::sign(*key, ss.str(), options);
  return out ? 0 : 1;
}
