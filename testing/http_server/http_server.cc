/*
 * Runs an httplib server whose one catch-all handler records each request, asks Answer for a reply
 * and then acts out its stall, delay, drop or stream. Tests and workers share the routes, the
 * records and the release and stop state under mutex_, and cv_ wakes both those waiting for
 * requests and those holding replies back. Start must succeed before there is a port to put in a
 * URL. Stop wakes the held workers first and joins afterwards.
 */
#include "testing/http_server/http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include "testing/http_server/serve_loopback.h"
#include "testing/test_ca/test_ca.h"

namespace vxtest {

namespace {

// Longest a stalled reply waits for a release before it gives up by itself.
constexpr auto kMaxStall = std::chrono::seconds(60);

// The query is no part of the key: GET /hello?x=1 is looked up as "GET /hello".
std::string Key(const std::string& method, const std::string& path) { return method + " " + path; }

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // Entries that are not IPv4 sockets give -1, which equals no real port, so callers can pass any
  // descriptor.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int PeerPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

// The server library does not hand a handler its socket, so a dropped
// connection is found among the process's descriptors by its two ports.
void ShutdownConnection(int server_port, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    if (fd <= 2) continue;
    // Both ports must match in this order. With server port 8080 and peer port 50000, a client in
    // the same process holds an end with the two reversed, which is left alone. The descriptor is
    // shut down, not closed, because the server library still owns it and will close it.
    if (LocalPort(fd) == server_port && PeerPort(fd) == peer_port) shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

bool PeerClosedConnection(int server_port, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return true;
  bool found = false;
  bool closed = false;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    if (fd <= 2) continue;
    if (LocalPort(fd) != server_port || PeerPort(fd) != peer_port) continue;
    found = true;
    // POLLRDHUP reports the peer's end of stream even while unread data is queued, and the zero
    // timeout makes this a look, not a wait.
    pollfd p{fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) closed = true;
  }
  closedir(dir);
  return !found || closed;
}

std::string HttpRequestRecord::Header(const std::string& name) const {
  // The map orders names with regard to case, so a find for "content-type" would miss
  // "Content-Type"; hence the walk.
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
};

HttpServer::HttpServer(bool tls, std::string cert_file, std::string key_file)
    : tls_(tls), cert_file_(std::move(cert_file)), key_file_(std::move(key_file)), impl_(new Impl) {}

HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Start() {
  // Stop resets this pointer, so a stopped server can be started again while a second Start in a
  // row is refused.
  if (impl_->server) return false;
  if (tls_) {
    if (cert_file_.empty()) {
      const TestCa& ca = GetTestCa();
      cert_file_ = ca.server_cert;
      key_file_ = ca.server_key;
    }
    impl_->server = std::make_unique<httplib::SSLServer>(cert_file_.c_str(), key_file_.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& svr = *impl_->server;
  if (!svr.is_valid()) return false;
  // A stalled, delayed or streaming reply occupies its worker throughout, so the pool needs room
  // for several of them beside ordinary requests. The library takes ownership of the pool.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_timeout(1);
  svr.set_read_timeout(5, 0);
  svr.set_write_timeout(5, 0);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    HttpRequestRecord record;
    record.method = req.method;
    record.path = req.path;
    // Cut from the raw target, so the query stays undecoded: /a?x=%20 records x=%20.
    size_t q = req.target.find('?');
    if (q != std::string::npos) record.query = req.target.substr(q + 1);
    record.body = req.body;
    for (const auto& [k, v] : req.headers) record.headers.emplace(k, v);
    record.remote_port = req.remote_port;
    // A release that comes once the request is on record lets it go, even
    // when it comes before the stall begins.
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(record);
      generation = release_generation_;
    }
    cv_.notify_all();

    HttpReply reply = Answer(record);
    std::unique_lock<std::mutex> lock(mutex_);
    if (reply.stall) {
      // A request recorded at generation 3 goes on as soon as the counter reads 4, which may
      // already be so here. When the time runs out, the reply is sent as if released.
      cv_.wait_for(lock, kMaxStall, [&] { return stopping_ || release_generation_ != generation; });
    }
    // The delay starts after any stall, so a reply with both comes that much later than its
    // release. A release does not shorten it; only Stop does.
    if (reply.delay_ms > 0)
      cv_.wait_for(lock, std::chrono::milliseconds(reply.delay_ms), [&] { return stopping_; });
    bool stopping = stopping_;
    lock.unlock();
    // Returning with the response unset is harmless to the test, since the socket is shut down
    // first and the client gets no reply.
    if (reply.drop || stopping) {
      ShutdownConnection(port_, req.remote_port);
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.stream) {
      ServeStream(reply, req.remote_port, generation, &res);
      return;
    }
    res.set_content(reply.body, reply.content_type);
  };
  const std::string any = ".*";
  svr.Get(any, handler);
  svr.Post(any, handler);
  svr.Put(any, handler);
  svr.Delete(any, handler);
  svr.Patch(any, handler);
  svr.Options(any, handler);

  port_ = ServeOnLoopback(svr, &thread_, "http test server", preferred_port_);
  if (port_ == 0) {
    // Dropping the server lets Start be tried again.
    impl_->server.reset();
    return false;
  }
  return true;
}

// The library calls the provider after the handler has returned, when reply no longer exists. The
// lambdas therefore hold copies or shared pointers, and ran is shared so that copies of run agree
// on it.
void HttpServer::ServeStream(const HttpReply& reply, int remote_port, uint64_t generation, void* response) {
  httplib::Response& res = *static_cast<httplib::Response*>(response);
  auto io = std::make_shared<StreamIo>();
  const int port = port_;
  io->peer_closed = [port, remote_port] { return PeerClosedConnection(port, remote_port); };
  io->wait_release = [this, generation](std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, wait, [&] { return stopping_ || release_generation_ != generation; });
  };
  auto body = reply.stream;
  // The provider may be called again when the body wrote less than it
  // announced; the body runs once, and a second call ends the reply.
  auto ran = std::make_shared<bool>(false);
  auto run = [io, body, ran](httplib::DataSink& sink) {
    // With 10 bytes announced and 4 written, the library asks again from offset 4; false then ends
    // the reply short.
    if (*ran) return false;
    *ran = true;
    io->write = [&sink](const char* data, size_t size) { return sink.write(data, size); };
    body(*io);
    // The sink is borrowed for this call only, so the reference to it must not outlive the call.
    io->write = nullptr;
    return true;
  };
  if (reply.stream_length >= 0) {
    res.set_content_provider(static_cast<size_t>(reply.stream_length), reply.content_type,
                             [run](size_t, size_t, httplib::DataSink& sink) { return run(sink); });
  } else {
    res.set_chunked_content_provider(reply.content_type, [run](size_t, httplib::DataSink& sink) {
      if (!run(sink)) return false;
      // Sends the closing chunk; without it the library would call again and take the false as a
      // failure.
      sink.done();
      return true;
    });
  }
}

void HttpServer::Stop() {
  if (!impl_->server) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the join, which would otherwise wait for stalled workers until their own
    // time limit.
    stopping_ = true;
  }
  cv_.notify_all();
  impl_->server->stop();
  if (thread_.joinable()) thread_.join();
  impl_->server.reset();
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared only after the join, so that no worker misses it, and needed for a later Start to
  // answer normally. Routes and records are kept.
  stopping_ = false;
}

std::string HttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

std::string HttpServer::IpUrl(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::Route(const std::string& method, const std::string& path, HttpReply reply) {
  Route(method, path, [reply](const HttpRequestRecord&) { return reply; });
}

void HttpServer::Route(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[Key(method, path)] = std::move(handler);
}

void HttpServer::Script(const std::string& method, const std::string& path, std::vector<HttpReply> replies) {
  auto list = std::make_shared<std::vector<HttpReply>>(std::move(replies));
  // Answer copies the handler for each request, so the position is shared through a pointer; a
  // plain captured counter would start over in every copy.
  auto next = std::make_shared<size_t>(0);
  // The handler runs under no lock of ours; the list position is guarded by
  // its own mutex.
  auto m = std::make_shared<std::mutex>();
  Route(method, path, [list, next, m](const HttpRequestRecord&) {
    std::lock_guard<std::mutex> lock(*m);
    if (list->empty()) return HttpReply{};
    // Three replies are served as 0, 1, 2, 2, 2 and so on. The empty list was handled above, as
    // size() - 1 would wrap around.
    size_t i = std::min(*next, list->size() - 1);
    ++*next;
    return (*list)[i];
  });
}

void HttpServer::SetDefault(HttpReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_reply_ = std::move(reply);
  // Answer prefers a default handler to the fixed reply, so an earlier one has to go for this
  // reply to be used.
  default_handler_ = nullptr;
}

void HttpServer::SetDefault(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_handler_ = std::move(handler);
}

HttpReply HttpServer::Answer(const HttpRequestRecord& record) {
  // The handler is copied under the lock and run outside it. It may thus call Route or Requests
  // itself without deadlock, and a slow one does not hold up other requests.
  Handler handler;
  HttpReply fallback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = routes_.find(Key(record.method, record.path));
    if (it != routes_.end()) handler = it->second;
    else handler = default_handler_;
    fallback = default_reply_;
  }
  return handler ? handler(record) : fallback;
}

void HttpServer::ReleaseStalled() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A counter, not a flag: it frees the requests recorded so far, while later ones stall again
    // with nothing to reset.
    ++release_generation_;
  }
  cv_.notify_all();
}

std::vector<HttpRequestRecord> HttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy, since workers may append as soon as the lock is gone.
  return requests_;
}

size_t HttpServer::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path.empty()) return requests_.size();
  size_t n = 0;
  for (const auto& r : requests_)
    if (r.path == path) ++n;
  return n;
}

void HttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout, const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts everything since the last ClearRequests, not just new arrivals: with 2 on record,
  // waiting for one more takes n = 3.
  return cv_.wait_for(lock, timeout, [&] {
    if (path.empty()) return requests_.size() >= n;
    size_t count = 0;
    for (const auto& r : requests_)
      if (r.path == path) ++count;
    return count >= n;
  });
}

}  // namespace vxtest
