// The guard every test program loads (cmake's vx_add_tests links it).
//
// Tests talk to loopback peers only. The guard stands in front of the
// system's getaddrinfo for the whole process (libcurl, libwebsockets and our
// resolver all reach the name service through it): a null, empty or
// numeric host and "localhost" pass to the real function; any other name
// ends the process at once with a message on stderr naming it, so a lookup
// of an outside host fails the test that made it instead of reaching the
// machine's resolver.
//
// It also gives every test process a data folder of its own: before main,
// XDG_DATA_HOME points at a fresh private temporary folder (the SDK's logs,
// "kddata" and its key land there), removed again when the process that
// made it exits.
#pragma once

#include <string>

#define VX_GUARD_API __attribute__((visibility("default")))

namespace vxtest {

// True when looking up `host` stays on this machine without asking a name
// service (see above).
VX_GUARD_API bool IsLoopbackLookup(const char* host);

// The data folder the guard made for this process ("" if none).
VX_GUARD_API std::string GuardDataHome();

}  // namespace vxtest
