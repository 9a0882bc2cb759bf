// Close-on-exec for what libcurl opens for us (header only: base itself
// does not use libcurl).
#pragma once

#include <curl/curl.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "sdk/base/base.h"

namespace base {

// libcurl's open-socket callback (CURLOPT_OPENSOCKETFUNCTION): connections
// are made close-on-exec from the start, so that no program started later
// (the browser engine's helpers) inherits them.
inline curl_socket_t OpenCloseOnExecSocket(void*, curlsocktype, curl_sockaddr* address) {
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// libcurl's name lookup runs on a thread of its own, which signals through a
// socket pair made without close-on-exec while the lookup lasts; the read end
// is among the descriptors the transfer waits on. Called after each
// curl_multi_perform, it gives both ends the mark as soon as that end shows,
// before any program started later could take them.
inline void CloseOnExecWhileLookingUp(CURLM* multi) {
  fd_set readable, writable, failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  int max = -1;
  if (curl_multi_fdset(multi, &readable, &writable, &failed, &max) != CURLM_OK) return;
  for (int fd = 0; fd <= max; ++fd)
    if (FD_ISSET(fd, &readable) && SetCloseOnExecOnAllIfLacking(fd)) return;
}

}  // namespace base
