/*
 * Plays the server side of the network quality test for a client under test. Messages reach
 * OnMessage, which checks the frame, records the request and replies at once or puts the echo in
 * pending_, from where DelayLoop sends it when due. mutex_ guards the records, the counters, the
 * queue and stopping_, while options_ is read without it and so must not change after
 * construction. Start brings up the server before the delay thread, and Stop ends them in the
 * opposite order.
 */
#include "testing/probe_node/probe_node.h"

#include <arpa/inet.h>
#include <flatbuffers/flatbuffers.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "sdk/tool/net_test_generated.h"

namespace vxtest {

namespace wire = tool_interface::wire;

namespace {

constexpr uint32_t kAuthReq = 1001;
constexpr uint32_t kAuthRes = 1002;
constexpr uint32_t kPingReq = 1003;
constexpr uint32_t kPingRes = 1004;

// Puts an 8-byte header before the payload: type, then payload length without the header, both
// big-endian. Type 1002 (0x03EA) becomes the bytes 00 00 03 EA.
std::string Frame(uint32_t type, const flatbuffers::FlatBufferBuilder& fbb) {
  std::string f(8, '\0');
  const uint32_t n = fbb.GetSize();
  for (int i = 0; i < 4; ++i) {
    f[i] = char(uint8_t(type >> (24 - 8 * i)));
    f[4 + i] = char(uint8_t(n >> (24 - 8 * i)));
  }
  f.append(reinterpret_cast<const char*>(fbb.GetBufferPointer()), n);
  return f;
}

// The caller must make sure that at + 3 is inside the string. Each byte passes through uint8_t
// first, because a signed char above 0x7F would spread its sign over the higher bytes.
uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// FlatBuffers returns null for a string field the sender left out; it is recorded as empty.
std::string Text(const flatbuffers::String* s) { return s != nullptr ? s->str() : std::string(); }

}  // namespace

std::string ProbeNode::AuthResFrame(int32_t code, const std::string& externalIp, const std::string& location,
                                    const std::string& ipcName) {
  flatbuffers::FlatBufferBuilder fbb(256);
  // FlatBuffers cannot build a string while a table is open, so all strings come before
  // CreateTestAuthRes.
  auto t1 = fbb.CreateString("probe-node");
  auto t2 = fbb.CreateString("");
  auto ip = fbb.CreateString(externalIp);
  auto loc = fbb.CreateString(location);
  auto ipc = fbb.CreateString(ipcName);
  fbb.Finish(wire::CreateTestAuthRes(fbb, code, t1, t2, ip, loc, ipc, 0));
  return Frame(kAuthRes, fbb);
}

std::string ProbeNode::PingResFrame(int32_t seq, int64_t sendTime, int32_t holdTime) {
  flatbuffers::FlatBufferBuilder fbb(128);
  fbb.Finish(wire::CreateTestPingRes(fbb, seq, 0, sendTime, holdTime));
  return Frame(kPingRes, fbb);
}

// options_ is declared before server_ and so is ready when this lambda reads it. The handlers keep
// `this`, so the node must stay at its address.
ProbeNode::ProbeNode(Options options)
    : options_(std::move(options)), server_([this] {
        WsServer::Options o;
        o.tls = options_.tls;
        o.accept = [this](const std::string& path, const std::string&) {
          return !options_.refuse && path == "/ws";
        };
        o.on_message = [this](const WsServer::ConnectionPtr& c, const WsServer::Message& m) { OnMessage(c, m); };
        return o;
      }()) {}

ProbeNode::~ProbeNode() { Stop(); }

bool ProbeNode::Start() {
  // If the server fails, no thread is left to join. An echo queued before the thread exists waits
  // in pending_.
  if (!server_.Start()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = false;
  if (!delay_thread_.joinable()) delay_thread_ = std::thread([this] { DelayLoop(); });
  return true;
}

void ProbeNode::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that DelayLoop cannot miss the change between testing its condition
    // and going to sleep.
    stopping_ = true;
  }
  cv_.notify_all();
  if (delay_thread_.joinable()) delay_thread_.join();
  server_.Stop();
}

void ProbeNode::OnMessage(const WsServer::ConnectionPtr& c, const WsServer::Message& m) {
  const std::string& d = m.data;
  // The size test must come first, as Be32 reads bytes 4 to 7. A 20-byte message has to declare a
  // length of 12.
  if (!m.binary || d.size() < 8 || Be32(d, 4) != d.size() - 8) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++bad_;
    return;
  }
  const uint32_t type = Be32(d, 0);
  const auto* payload = reinterpret_cast<const uint8_t*>(d.data() + 8);
  const size_t len = d.size() - 8;
  // GetRoot does no checks itself, so the payload's offsets are verified before any field is read.
  // A known type with a broken payload falls through to the bad count at the end.
  flatbuffers::Verifier verifier(payload, len);
  if (type == kAuthReq && verifier.VerifyBuffer<wire::TestAuthReq>(nullptr)) {
    auto t = flatbuffers::GetRoot<wire::TestAuthReq>(payload);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the reply goes out, so a client that has its answer finds the record in
      // Auths().
      auths_.push_back({Text(t->sessionId()), Text(t->instanceNo()), t->sendTime()});
    }
    cv_.notify_all();
    if (options_.answer_auth) {
      c->SendBinary(AuthResFrame(options_.auth_code, options_.external_ip, options_.location, options_.ipc_name));
    }
    return;
  }
  if (type == kPingReq && verifier.VerifyBuffer<wire::TestPingReq>(nullptr)) {
    auto t = flatbuffers::GetRoot<wire::TestPingReq>(payload);
    const int32_t seq = t->seq();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      probes_.push_back({seq, Text(t->sessionId()), t->lastRtt(), t->sendTime()});
    }
    // Called without mutex_, so the callback may use the node's own getters.
    if (options_.on_probe) options_.on_probe(c, seq);
    // With drop_every 3, seq 2, 5 and 8 are dropped; with 1, every echo is. A dropped probe stays
    // in probes_.
    const bool dropped = options_.drop_every > 0 && seq % options_.drop_every == options_.drop_every - 1;
    if (!options_.echo || dropped) return;
    std::string frame = PingResFrame(seq, static_cast<int64_t>(t->sendTime()), options_.hold_time_ms);
    if (options_.echo_delay_ms <= 0) {
      c->SendBinary(std::move(frame));
      std::lock_guard<std::mutex> lock(mutex_);
      ++echoes_;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The queue holds the connection weakly, so a waiting echo does not keep a closed one alive.
      pending_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.echo_delay_ms), c,
                          std::move(frame)});
    }
    cv_.notify_all();
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ++bad_;
}

void ProbeNode::DelayLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      cv_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
      continue;
    }
    // Every echo is held equally long, so the first is always the next due.
    auto due = pending_.front().due;
    if (std::chrono::steady_clock::now() < due) {
      // A newly queued echo need not end this wait, since it is due later than the front one.
      cv_.wait_until(lock, due, [this] { return stopping_; });
      continue;
    }
    // Taken out of the queue before unlocking, because OnMessage may then push to the vector and
    // move its elements.
    Pending p = std::move(pending_.front());
    pending_.erase(pending_.begin());
    ++echoes_;
    lock.unlock();
    if (auto c = p.connection.lock()) c->SendBinary(std::move(p.frame));
    lock.lock();
  }
}

std::vector<ProbeNode::AuthRecord> ProbeNode::Auths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return auths_;
}

std::vector<ProbeNode::ProbeRecord> ProbeNode::Probes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return probes_;
}

int ProbeNode::EchoesSent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return echoes_;
}

int ProbeNode::BadMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bad_;
}

// ------------------------------------------------------------ silent listener

SilentListener::~SilentListener() {
  if (fd_ >= 0) close(fd_);
}

bool SilentListener::Start() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  // Port 0 lets the kernel choose a free port, and getsockname writes it back into addr.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd_);
    // Reset so that the destructor does not close the descriptor a second time.
    fd_ = -1;
    return false;
  }
  port_ = ntohs(addr.sin_port);
  return true;
}

}  // namespace vxtest
