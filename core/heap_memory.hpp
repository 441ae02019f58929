// How the process's heap is kept from growing over months. glibc gives every thread that meets
// a busy arena an arena of its own, up to eight per core; a station starts short-lived threads
// for every page (recording, e-mails, outputs), so over days arenas appear one by one and each
// keeps the freed memory it once held. The arenas are bounded at start, and freed memory is
// handed back to the system now and then.
#pragma once

namespace halvora {

// At most two malloc arenas. Call first thing in main(), before any thread starts.
void bound_heap_arenas();

// Hands the heap's free pages back to the system (every few minutes from the detection loop).
void return_free_memory();

}  // namespace halvora
