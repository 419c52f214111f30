// The signature vectors of testdata/signed/ (made by its make.sh with minisign) and what
// manifest.tsv says each must give, for the tests of every system.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/keys.h"

namespace upd::test::signed_vectors {

inline const std::string DIR = std::string(UPD_TESTDATA_DIR) + "/signed";

inline std::vector<std::string> split(const std::string& list, char sep) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string s; std::getline(in, s, sep);) out.push_back(s);
  return out;
}

// The rows of one kind ("signature", "key"), without their first field.
inline std::vector<std::vector<std::string>> rows(const std::string& kind) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(DIR + "/manifest.tsv");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f = split(line, '\t');
    if (!f.empty() && f[0] == kind) out.emplace_back(f.begin() + 1, f.end());
  }
  return out;
}

struct SignatureRow {
  std::string signature;               // the file, "missing.minisig" for none
  std::vector<std::string> key_files;  // names in DIR
  std::string verdict;                 // "valid", "missing", "invalid"
  std::string reason;                  // "-" or "unknown key", ...
};

inline std::vector<SignatureRow> signature_rows() {
  std::vector<SignatureRow> out;
  for (const auto& r : rows("signature")) out.push_back({r[0], split(r[1], ','), r[2], r[3]});
  return out;
}

// Puts the signed update.bin, its signature as update.bin.minisig (unless "missing.minisig") and
// the row's key files in `dir`.
inline void lay_out(const std::string& dir, const SignatureRow& row) {
  write_file(dir + "/update.bin", read_file(DIR + "/update.bin"));
  if (row.signature != "missing.minisig") {
    write_file(dir + "/update.bin.minisig", read_file(DIR + "/" + row.signature));
  }
  for (const std::string& k : row.key_files) write_file(dir + "/" + k, read_file(DIR + "/" + k));
}

// update.bin's plain content when this build's keys find it intact; empty when they do not (a
// build with other keys), so that the receiver deletes it as damaged.
inline std::string plain_of_update() {
  const std::string w = read_file(DIR + "/update.bin");
  const std::string body = w.substr(6);
  const std::string plain = model::scramble(body, KEY_A, KEY_B);
  const bool intact =
      w.substr(0, 6) == model::le(plain.size(), 4) + model::le(model::crc(plain), 2);
  return intact ? plain : std::string();
}

}  // namespace upd::test::signed_vectors
