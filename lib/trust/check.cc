// Keys read, and a signature checked around the one pass that reads the signed file.
#include "trust/check.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "trust/crypto.h"

namespace upd::trust {

// BLAKE2b-512 of the bytes given, computed beside the caller for a large file: the hash is
// slower than the reading and writing it rides on, so it runs on a thread of its own over copies
// of the pieces, which the caller may change once they are given. A small file is hashed in the
// caller's thread.
class HashThread {
 public:
  explicit HashThread(bool beside) {
    if (!beside) return;
    try {
      for (auto& s : slots_) s.resize(SLOT);
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: hashed in line instead.
    }
  }

  ~HashThread() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    worker_.join();
  }

  void update(std::span<const std::uint8_t> data) {
    if (!worker_.joinable()) return hash_.update(data);
    while (!data.empty()) {
      const std::size_t n = std::min(data.size(), SLOT);
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return count_ < SLOTS; });
      const std::size_t slot = (first_ + count_) % SLOTS;
      // The slot is the caller's until it is counted.
      lock.unlock();
      std::memcpy(slots_[slot].data(), data.data(), n);
      lengths_[slot] = n;
      lock.lock();
      ++count_;
      lock.unlock();
      changed_.notify_all();
      data = data.subspan(n);
    }
  }

  bool finish(std::array<std::uint8_t, 64>* digest) {
    if (worker_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        done_ = true;
      }
      changed_.notify_all();
      worker_.join();
    }
    return hash_.finish(digest);
  }

 private:
  static constexpr std::size_t SLOT = 1 << 20;
  static constexpr std::size_t SLOTS = 3;

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return count_ > 0 || done_; });
      if (count_ == 0) return;
      const std::size_t slot = first_;
      lock.unlock();
      hash_.update(std::span(slots_[slot].data(), lengths_[slot]));
      lock.lock();
      first_ = (first_ + 1) % SLOTS;
      --count_;
      changed_.notify_all();
    }
  }

  Blake2b hash_;
  std::array<std::vector<std::uint8_t>, SLOTS> slots_;
  std::array<std::size_t, SLOTS> lengths_{};
  std::size_t first_ = 0, count_ = 0;  // the slots full and waiting, from `first_` on
  bool done_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread worker_;
};

namespace {

// From this size on the hash runs beside the reading.
constexpr std::uint64_t HASH_BESIDE_FROM = 1 << 20;

// A name for a message: control characters become '?', so that it keeps to its line.
std::string printable(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

// Reads the whole of a small regular file; `*problem` says why not.
bool read_small(platform::File& f, const platform::FileInfo& info, std::size_t max,
                std::string* text, std::string* problem) {
  if (info.size > max) {
    *problem = "too large for a minisign file";
    return false;
  }
  text->assign(max + 1, '\0');
  std::size_t got = 0;
  const platform::Status st = platform::read_full(
      f, std::span(reinterpret_cast<std::uint8_t*>(text->data()), text->size()), &got);
  if (!st.ok()) {
    *problem = st.reason();
    return false;
  }
  if (got > max) {
    *problem = "too large for a minisign file";  // it grew since it was examined
    return false;
  }
  text->resize(got);
  return true;
}

}  // namespace

bool read_keys(const std::vector<std::string>& paths, Keys* keys, std::string* where,
               std::string* why) {
  for (const std::string& path : paths) {
    *where = path;
    platform::File f;
    platform::FileInfo info;
    if (platform::Status st = platform::open_input(path, &f, &info); !st.ok()) {
      *why = st.reason();
      return false;
    }
    std::string text;
    if (!read_small(f, info, MAX_KEY_FILE, &text, why)) return false;
    PublicKey key;
    if (const char* problem = parse_public_key(text, &key); problem != nullptr) {
      *why = problem;
      return false;
    }
    keys->push_back(key);
  }
  *where = "crypto library";
  return crypto_ready(why);
}

const char* refusal_name(Refusal r) {
  switch (r) {
    case Refusal::none:
      return "valid";
    case Refusal::missing:
      return "missing";
    case Refusal::unreadable:
      return "unreadable";
    case Refusal::legacy:
      return "legacy";
    case Refusal::unknown_key:
      return "unknown key";
    case Refusal::bad_signature:
      return "bad signature";
    case Refusal::other_name:
      return "other name";
  }
  return "unreadable";
}

SignatureCheck::SignatureCheck(const Keys& keys) : keys_(keys) {}
SignatureCheck::~SignatureCheck() = default;

bool SignatureCheck::refuse(Refusal r, std::string detail) {
  refusal_ = r;
  detail_ = std::move(detail);
  hash_.reset();
  return false;
}

void SignatureCheck::refuse_unnamed() {
  refuse(Refusal::missing, "no signature: standard input has no name to sign");
}

bool SignatureCheck::begin(const platform::Directory& dir, const std::string& name,
                           std::uint64_t size) {
  signature_name_ = name + ".minisig";
  const std::string shown = printable(signature_name_);
  platform::File f;
  if (platform::Status st = platform::open_input(dir, signature_name_, &f, &signature_info_);
      !st.ok()) {
    if (st.error == ENOENT) return refuse(Refusal::missing, "no signature: no " + shown);
    return refuse(Refusal::unreadable, "signature unreadable: " + shown + ": " + st.reason());
  }
  std::string text, problem;
  if (!read_small(f, signature_info_, MAX_SIGNATURE_FILE, &text, &problem)) {
    return refuse(Refusal::unreadable, "signature unreadable: " + shown + ": " + problem);
  }
  if (const char* p = parse_signature(text, &signature_); p != nullptr) {
    return refuse(Refusal::unreadable, "signature unreadable: " + shown + ": " + p);
  }
  if (signature_.algorithm == Algorithm::legacy) {
    return refuse(Refusal::legacy,
                  "legacy signature (minisign -l, over the whole file): sign without -l");
  }
  // The global signature binds the trusted comment to the signature: only then is its name
  // worth reading. Keys may share an id; the one that signed is the one that verifies.
  std::vector<std::uint8_t> global(signature_.signature.begin(), signature_.signature.end());
  global.insert(global.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  bool known = false;
  for (const PublicKey& key : keys_) {
    if (key.id != signature_.key_id) continue;
    known = true;
    if (ed25519_verify(key.key, global, signature_.global_signature)) {
      signer_ = &key;
      break;
    }
  }
  if (!known) {
    return refuse(Refusal::unknown_key, "signed by a key that is not trusted (key id " +
                                            key_id_hex(signature_.key_id) + ")");
  }
  if (signer_ == nullptr) {
    return refuse(Refusal::bad_signature, "bad signature: the trusted comment does not verify");
  }
  if (const auto signed_name = signed_file_name(signature_.trusted_comment);
      signed_name && *signed_name != name) {
    return refuse(Refusal::other_name, "signed for another name: " + printable(*signed_name));
  }
  hash_ = std::make_unique<HashThread>(size >= HASH_BESIDE_FROM);
  return true;
}

void SignatureCheck::update(std::span<const std::uint8_t> bytes) {
  if (hash_) hash_->update(bytes);
}

bool SignatureCheck::finish() {
  if (refusal_ != Refusal::none) return false;
  std::array<std::uint8_t, 64> digest{};
  const bool hashed = hash_ && hash_->finish(&digest);
  hash_.reset();
  if (!hashed || !ed25519_verify(signer_->key, digest, signature_.signature)) {
    return refuse(Refusal::bad_signature, "bad signature: the file is not what was signed");
  }
  return true;
}

void SignatureCheck::remove_signature(const platform::Directory& dir) {
  if (signature_name_.empty()) return;
  platform::remove_same_file(dir, signature_name_, signature_info_);
}

}  // namespace upd::trust
