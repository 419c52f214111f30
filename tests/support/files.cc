// Test files through std::filesystem, with UTF-8 names on every system.
#include "tests/support/files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace upd::test {
namespace {

namespace fs = std::filesystem;

// Makes the scratch directories, files and reproducible content that tests work with. Paths come
// in and go out as UTF-8 std::string, and fs_path and utf8_of convert them at the border through
// char8_t, so names do not depend on the system's narrow encoding. A ScratchDir owns its directory
// from constructor to destructor. The two large-content functions cut their bytes into the same
// seeded pieces, so what one writes equals what the other returns.
fs::path fs_path(const std::string& utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8_of(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

constexpr std::size_t PIECE = 1 << 20;

}  // namespace

ScratchDir::ScratchDir() : ScratchDir(utf8_of(fs::temp_directory_path())) {}

// Tries up to 100 random names. A taken name, whether create_directory returns false without an
// error or reports file_exists, leads to another try; other errors, such as a missing parent,
// leave the loop and throw.
ScratchDir::ScratchDir(const std::string& parent) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    snprintf(name, sizeof name, "upd-test-%08x", static_cast<unsigned>(rd()));
    const fs::path p = fs_path(parent) / name;
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      fs::permissions(p, fs::perms::owner_all, ec);
      path_ = utf8_of(p);
      return;
    }
    if (ec && ec != std::errc::file_exists) break;
  }
  throw std::runtime_error("cannot make a scratch directory in " + parent);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(fs_path(path_), ec);
}

std::vector<std::string> ScratchDir::entries() const { return entries_of(path_); }

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs_path(dir))) {
    names.push_back(utf8_of(e.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(fs_path(path), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(fs_path(path), std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  // For an empty file this sets failbit on `s`, which str() ignores, so the result is an empty
  // string.
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(fs_path(path), ec));
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(fs_path(path), ec));
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  // The standard fixes mt19937's output, so a seed gives the same bytes on every platform.
  for (auto& ch : s) ch = static_cast<char>(gen() & 0xFF);
  return s;
}

void write_large_random_file(const std::string& path, std::size_t size, std::uint32_t seed) {
  std::ofstream f(fs_path(path), std::ios::binary | std::ios::trunc);
  // With seed 3 and 2.5 MiB this writes pieces of 1 MiB, 1 MiB and 512 KiB from seeds 23757, 23758
  // and 23759. large_random_content must keep the same piece size and seeds.
  for (std::size_t at = 0, i = 0; at < size; at += PIECE, ++i) {
    const std::string piece =
        random_bytes(std::min(PIECE, size - at), seed * 7919u + static_cast<std::uint32_t>(i));
    f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string large_random_content(std::size_t size, std::uint32_t seed) {
  std::string s;
  s.reserve(size);
  for (std::size_t at = 0, i = 0; at < size; at += PIECE, ++i) {
    s += random_bytes(std::min(PIECE, size - at), seed * 7919u + static_cast<std::uint32_t>(i));
  }
  return s;
}

}  // namespace upd::test
