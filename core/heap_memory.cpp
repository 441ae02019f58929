/*
 * Tunes glibc's malloc for the whole process through its mallopt and malloc_trim calls.
 */
#include "core/heap_memory.hpp"

#include <malloc.h>

namespace halvora {

namespace {
constexpr int MAX_ARENAS = 2;
}  // namespace

void bound_heap_arenas() { mallopt(M_ARENA_MAX, MAX_ARENAS); }

void return_free_memory() { malloc_trim(0); }

}  // namespace halvora
