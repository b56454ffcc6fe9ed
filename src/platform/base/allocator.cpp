// Every C++ allocation of the engine (operator new and delete in all their
// forms) is served by mimalloc; malloc and free stay with the C library, so C
// code (SQLite, libcurl, OpenSSL, strdup-style returns) is untouched.
//
// mimalloc is loaded on demand, RTLD_LOCAL, so none of its exports (it has its
// own malloc and operator new) ever enters the process's global scope. It is
// not loaded at start-up: its initialisation reads the environment and
// /proc/sys/vm/overcommit_memory, which importing the module must not do. The
// C library serves operator new until a start-up allowance of allocations,
// far beyond what loading the module makes, is spent; then the first thread
// to notice loads mimalloc (the others carry on with the C library meanwhile,
// so none ever waits on the loader). Blocks of both kinds are then live at
// once: operator delete asks mimalloc whether a block is its own, which is
// exact, and hands the others to free.
//
// The pairing rule this relies on is that every block mimalloc serves is
// released through this operator delete (a C library block may be freed on
// either side). Inside the Python module that holds because the C++ runtime is
// linked in statically and every operator new/delete reference of the module
// (ours and the runtime's own out-of-line code) is bound to these definitions
// at link time, none of them exported. In a program (the tests, the
// benchmarks) these definitions replace the shared runtime's for the whole
// process, as a replacement operator new does.
#include "platform/base/allocator.hpp"

#include <dlfcn.h>
#include <mimalloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

// mi_malloc_aligned itself is not used: this mimalloc's shortcut for
// power-of-two sizes (256 bytes at 256, say) can hand out a block aligned to
// only half of what was asked; the `_at` form at offset 0 always aligns.
struct Mimalloc {
  decltype(&mi_malloc) malloc;
  decltype(&mi_malloc_aligned_at) malloc_aligned_at;
  decltype(&mi_free) free;
  decltype(&mi_is_in_heap_region) owns;
};

// Allocations the C library serves before mimalloc is loaded on demand.
constexpr std::uint32_t kStartUpAllowance = 1u << 16;

Mimalloc loaded_library{};
std::atomic<const Mimalloc*> library{nullptr};
std::atomic<std::uint32_t> served_before_start{0};
std::atomic<bool> load_attempted{false};

// mimalloc gives the pages of emptied blocks back to the system 25 ms after
// they empty (whole segments after 500 ms); a run that frees and allocates
// the same amount at every step then faults the same memory in again, zeroed
// by the kernel, over and over. Emptied pages are kept for a second (segments
// five) instead: a steady run reuses them, and what stays unused longer is
// still given back. Set before the first allocation; a delay the user set
// through mimalloc's own variable is left as it is. (The variable is read
// here directly: this runs inside the first allocation, before anything that
// allocates may run.)
void keep_freed_memory_a_while(void* handle) noexcept {
  const auto set =
      reinterpret_cast<decltype(&mi_option_set)>(dlsym(handle, "mi_option_set"));
  if (set == nullptr) return;
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr) set(mi_option_decommit_delay, 1000);
  if (std::getenv("MIMALLOC_SEGMENT_DECOMMIT_DELAY") == nullptr) {
    set(mi_option_segment_decommit_delay, 5000);
  }
}

// Only the thread that wins `load_attempted` loads; a failed load leaves the
// C library in charge for good.
const Mimalloc* load() noexcept {
  if (load_attempted.exchange(true, std::memory_order_acq_rel)) {
    return library.load(std::memory_order_acquire);
  }
  void* handle = dlopen(QUARN_MIMALLOC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return nullptr;
  }
  Mimalloc found{
      reinterpret_cast<decltype(&mi_malloc)>(dlsym(handle, "mi_malloc")),
      reinterpret_cast<decltype(&mi_malloc_aligned_at)>(dlsym(handle, "mi_malloc_aligned_at")),
      reinterpret_cast<decltype(&mi_free)>(dlsym(handle, "mi_free")),
      reinterpret_cast<decltype(&mi_is_in_heap_region)>(dlsym(handle, "mi_is_in_heap_region")),
  };
  // The library is never unloaded, whether or not it was of use.
  if (found.malloc == nullptr || found.malloc_aligned_at == nullptr || found.free == nullptr ||
      found.owns == nullptr) {
    return nullptr;
  }
  keep_freed_memory_a_while(handle);
  loaded_library = found;
  library.store(&loaded_library, std::memory_order_release);
  return &loaded_library;
}

const Mimalloc* library_for_allocation() noexcept {
  if (const Mimalloc* lib = library.load(std::memory_order_acquire)) [[likely]] {
    return lib;
  }
  if (load_attempted.load(std::memory_order_relaxed) ||
      served_before_start.fetch_add(1, std::memory_order_relaxed) < kStartUpAllowance) {
    return nullptr;
  }
  return load();
}

void* try_allocate(std::size_t size) noexcept {
  if (const Mimalloc* lib = library_for_allocation()) [[likely]] {
    return lib->malloc(size);
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* try_allocate(std::size_t size, std::align_val_t alignment) noexcept {
  const auto align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
  if (const Mimalloc* lib = library_for_allocation()) [[likely]] {
    return lib->malloc_aligned_at(size, align, 0);
  }
  void* block = nullptr;
  return posix_memalign(&block, align, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

void release(void* block) noexcept {
  const Mimalloc* lib = library.load(std::memory_order_acquire);
  if (lib != nullptr && lib->owns(block)) [[likely]] {
    lib->free(block);
  } else {
    std::free(block);
  }
}

// The standard's loop: retry after the new-handler, throw once there is none.
template <typename... Alignment>
void* allocate(std::size_t size, Alignment... alignment) {
  for (;;) {
    if (void* block = try_allocate(size, alignment...)) [[likely]] {
      return block;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

template <typename... Alignment>
void* allocate_or_null(std::size_t size, Alignment... alignment) noexcept {
  try {
    return allocate(size, alignment...);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

namespace quarn_optimizer_platform::allocator {

bool serving_from_mimalloc() { return library.load(std::memory_order_acquire) != nullptr; }

bool start_serving_from_mimalloc() { return load() != nullptr; }

bool made_by_mimalloc(const void* block) {
  const Mimalloc* lib = library.load(std::memory_order_acquire);
  return lib != nullptr && lib->owns(block);
}

}  // namespace quarn_optimizer_platform::allocator

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}

// Both allocators find a block's size and alignment from the block itself, so
// every form of delete is the same release.
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  release(block);
}
