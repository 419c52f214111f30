// What the shared platform code asks of each OS; for platform/ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace upd::platform {
class Directory;
}  // namespace upd::platform

namespace upd::platform::internal {

// A 32-bit value for a temporary name that another user cannot guess and plant first.
unsigned temp_tag();

// `name` inside directory `dir`, with one separator between them.
std::string join_path(const std::string& dir, const std::string& name);

// Removes the entry `name` in `dir` only while it is the regular file `device` and `inode`;
// returns 0, EBUSY when the entry is something else, or the system's error. On POSIX it is safe in
// a signal handler; on Windows the entry is removed through a handle that was shown to be it.
int remove_if_same(const Directory& dir, const char* name, std::uint64_t device,
                   std::uint64_t inode);

// Closes a handle of the OS; returns its error number, or 0.
int close_handle(std::intptr_t handle);

// Memory aligned to `alignment` (a power of two), or nullptr; released by free_aligned.
void* allocate_aligned(std::size_t size, std::size_t alignment);
void free_aligned(void* p);
std::size_t page_size();

// Removes every file registered for cleanup. Safe in a signal handler: it reads only the registered
// pointers and calls remove_if_same.
void remove_cleanup_files();

// Sets memory aside for throwing std::bad_alloc once the heap is exhausted; false when even that
// is not there.
bool reserve_out_of_memory();

}  // namespace upd::platform::internal
