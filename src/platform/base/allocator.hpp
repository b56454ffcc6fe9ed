#pragma once

// The replacement of operator new/delete (allocator.cpp): C++ allocations are
// served by mimalloc once it has been loaded, by the C library before.
namespace quarn_optimizer_platform::allocator {

// Whether operator new hands out mimalloc blocks yet.
bool serving_from_mimalloc();

// Loads mimalloc now rather than once the start-up allowance of allocations
// is spent; false when the library cannot be loaded (operator new then stays
// on the C library for good).
bool start_serving_from_mimalloc();

// Whether `block` lies in memory mimalloc manages.
bool made_by_mimalloc(const void* block);

}  // namespace quarn_optimizer_platform::allocator
