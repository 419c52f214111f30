// The registry of temporary files to remove on an interrupt, and the out-of-memory reserve.
#include "platform/process.h"

#include <cstdlib>
#include <new>

#include "platform/internal.h"

namespace upd::platform {
namespace {

constexpr int SLOTS = 4;

// Read by the signal or console control handler: only plain pointers, the directory written
// before the name arms the slot, so that reading them needs no lock and no allocation.
struct Slot {
  const Directory* volatile dir;
  const char* volatile name;
  volatile std::uint64_t device;
  volatile std::uint64_t inode;
};
Slot cleanup_slots[SLOTS];

// Room for the exception object and what unwinding to the catch needs.
constexpr std::size_t OUT_OF_MEMORY_RESERVE = 16 << 10;
void* out_of_memory_reserve = nullptr;

// Called by operator new when the heap has nothing left: without the reserve given back, the
// runtime could not allocate the std::bad_alloc either, and would abort.
void on_out_of_memory() {
  std::free(out_of_memory_reserve);
  out_of_memory_reserve = nullptr;
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

}  // namespace

int register_cleanup(const Directory& dir, const char* name, std::uint64_t device,
                     std::uint64_t inode) {
  InterruptHold hold;
  for (int i = 0; i < SLOTS; ++i) {
    if (cleanup_slots[i].name == nullptr) {
      cleanup_slots[i].dir = &dir;
      cleanup_slots[i].device = device;
      cleanup_slots[i].inode = inode;
      cleanup_slots[i].name = name;
      return i;
    }
  }
  return -1;
}

void unregister_cleanup(int slot) {
  if (slot < 0 || slot >= SLOTS) return;
  InterruptHold hold;
  cleanup_slots[slot].name = nullptr;
}

namespace internal {

void remove_cleanup_files() {
  for (int i = 0; i < SLOTS; ++i) {
    const char* name = cleanup_slots[i].name;
    if (name != nullptr) {
      remove_if_same(*cleanup_slots[i].dir, name, cleanup_slots[i].device, cleanup_slots[i].inode);
    }
  }
}

bool reserve_out_of_memory() {
  out_of_memory_reserve = std::malloc(OUT_OF_MEMORY_RESERVE);
  if (out_of_memory_reserve == nullptr) return false;
  std::set_new_handler(on_out_of_memory);
  return true;
}

}  // namespace internal
}  // namespace upd::platform
