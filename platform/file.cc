// Replacement and transfer buffers, over the primitives each OS provides.
#include "platform/file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/internal.h"
#include "platform/process.h"

namespace upd::platform {
namespace {

// Leaves room for the prefix and suffix of a temporary name within NAME_MAX (255).
constexpr std::size_t MAX_BASE_IN_TEMP_NAME = 200;

}  // namespace

TransferBuffer::~TransferBuffer() { internal::free_aligned(storage_); }

Status TransferBuffer::allocate(std::size_t size) {
  internal::free_aligned(storage_);
  storage_ = nullptr;
  bytes_ = {};
  if (size == 0) return ok_status();
  const std::size_t page = internal::page_size();
  // Uninitialized on purpose: clearing a 1 MiB chunk took a fifth of a run on a small file.
  if (size > SIZE_MAX - page) return os_error(Op::read, "", ENOMEM);
  storage_ = internal::allocate_aligned(size + page / 2, page);
  if (storage_ == nullptr) return os_error(Op::read, "", ENOMEM);
  bytes_ = std::span(static_cast<std::uint8_t*>(storage_) + page / 2, size);
  return ok_status();
}

Replacement::~Replacement() {
  if (armed_) {
    file_.close();
    internal::remove_entry(file_.path().c_str());
  }
  disarm();
}

Status Replacement::create_beside(const std::string& target) {
  const std::string dir = directory_of(target);
  std::string prefix = internal::join_path(dir, ".");
  prefix += internal::base_of(target).substr(0, MAX_BASE_IN_TEMP_NAME);
  std::string owned_target = target;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    snprintf(suffix, sizeof suffix, ".%08x.tmp", internal::temp_tag());
    File f;
    // An interrupt between creating the file and registering it for removal would leave it.
    InterruptHold hold;
    Status st = create_exclusive(prefix + suffix, &f);
    if (st.ok()) {
      adopt(std::move(f), std::move(owned_target));
      return st;
    }
    if (st.error != EEXIST) return st;
  }
  return os_error(Op::open, dir, EEXIST);
}

void Replacement::adopt(File file, std::string target) {
  file_ = std::move(file);
  target_ = std::move(target);
  arm();
}

void Replacement::keep() { disarm(); }

void Replacement::arm() {
  armed_ = true;
  cleanup_slot_ = register_cleanup(file_.path().c_str());
}

void Replacement::disarm() {
  armed_ = false;
  unregister_cleanup(cleanup_slot_);
  cleanup_slot_ = -1;
}

}  // namespace upd::platform
