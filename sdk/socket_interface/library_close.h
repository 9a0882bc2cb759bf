// The WebSocket library, driven by libuv, closes its wake-up descriptor twice
// when its context is destroyed: once inside the destroy call and again when
// the loop hands back the descriptor's poll handle. Between the two the
// number is free, and whatever another thread opens there (a socket, the
// sound system's pipe, a database journal) would be closed under it.
//
// The library's calls of close() are routed through CloseFromTheLibrary, so
// a descriptor held here stays open past the library's first close; its
// second close is the real one.
#pragma once

namespace socket_interface {

// Routes the library's close() calls through this module; false if that
// cannot be done in this process (the double close then stays the library's).
// Idempotent.
bool RouteLibraryCloses();

// From just before the destroy call until the loop has run down: the
// library's first close of fd is held back.
void HoldLibraryDescriptor(int fd);

// After the loop has run down: a descriptor whose first close was held back
// and that the library did not close again is closed here; fd is no longer
// watched either way.
void ReleaseLibraryDescriptor(int fd);

}  // namespace socket_interface
