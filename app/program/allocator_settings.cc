// How the program's allocator gives freed memory back to the system.
//
// The program is linked with jemalloc (see the top CMakeLists), which reads
// these settings once, before the first allocation; MALLOC_CONF in the
// environment still overrides them. A process built without it (the
// sanitized build) never reads the symbol.
//
// background_thread: pages freed on any thread are returned by one thread of
//   the allocator's own as they age, so that neither the UI thread nor the
//   misc thread walks a heap under the lock its allocations need.
// dirty_decay_ms: how long freed pages are kept for reuse before they age
//   out: a scroll that comes back within seconds finds them again.
// muzzy_decay_ms:0: aged pages are returned at once, not only marked
//   reclaimable: a lazily freed page still counts in the resident size that
//   the user and the system's monitors see until the kernel needs it.
extern "C" {
__attribute__((used)) const char* malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:5000,muzzy_decay_ms:0";
}
