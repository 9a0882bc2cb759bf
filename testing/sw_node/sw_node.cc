/*
 * Runs a TLS WebSocket server that answers logins and plays looping video to each logged-in
 * connection. The server's callbacks record what arrives and note in a Conn the size and rate
 * wanted; Run, on its own thread, sees the difference, encodes through streams::Video and sends
 * units as they fall due. mu_ guards the connections, sessions and records, and cv_ wakes Run when
 * they change. Waiters use a separate lock, event_mu_, which may be held while taking mu_ but not
 * the other way round, so Notify is called with mu_ released.
 */
#include "testing/sw_node/sw_node.h"

#include <algorithm>

#include "testing/streams/streams.h"

namespace vxtest {

using Clock = std::chrono::steady_clock;

// One connection's entry in conns_. It stays there after the connection closes, so its last state
// can still be asked for. Everything but ws, which is set before the entry is stored, is read and
// written under mu_.
struct SwNode::Conn {
  WsServer::ConnectionPtr ws;
  StreamState state;
  // The stream asked for, and the one whose units are being sent.
  int want_w = 0, want_h = 0, want_fps = 0;
  int have_w = 0, have_h = 0, have_fps = 0;
  // Borrowed from streams::Video, not owned. Null until the first encode is taken over, which by
  // itself makes Run encode.
  const std::vector<streams::AccessUnit>* units = nullptr;
  // Counts on past the end of the loop; Run takes it modulo the number of units. 0 is the key
  // unit.
  int index = 0;
  Clock::time_point next_due{};
  Clock::time_point stream_until{};
};

SwNode::SwNode(Options options) : options_(std::move(options)) {}

SwNode::~SwNode() { Stop(); }

// The stream thread starts only once the server is up, so after a false return there is no thread
// to join. The callbacks capture this, which is why the destructor goes through Stop.
bool SwNode::Start() {
  WsServer::Options o;
  o.tls = true;
  o.port = options_.port;
  o.cert_file = options_.cert_file;
  o.key_file = options_.key_file;
  // Asked for each upgrade request, so a change of accept_ leaves connections already open alone.
  o.accept = [this](const std::string&, const std::string&) {
    std::lock_guard<std::mutex> lock(mu_);
    return accept_;
  };
  o.on_open = [this](const WsServer::ConnectionPtr& c) {
    auto conn = std::make_shared<Conn>();
    conn->ws = c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns_[c->id()] = conn;
    }
    Notify();
  };
  o.on_message = [this](const WsServer::ConnectionPtr& c, const WsServer::Message& m) { OnMessage(c, m); };
  o.on_close = [this](const WsServer::ConnectionPtr& c) { OnClose(c); };
  server_ = std::make_unique<WsServer>(o);
  if (!server_->Start()) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

// Setting stopping_ under mu_ keeps Run from missing it between its check and its wait. The thread
// is joined before the server stops, so Run sends nothing afterwards. A second call finds nothing
// to join.
void SwNode::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (server_) server_->Stop();
}

std::string SwNode::IssueSession(const std::string& pad_code) {
  std::lock_guard<std::mutex> lock(mu_);
  // Without session_of the counter is shared by all pads: the first ids for pads A and B are
  // sw-A-1 and sw-B-2. session_of runs under mu_, so it must not call back into methods that lock
  // it.
  const std::string id = options_.session_of ? options_.session_of(pad_code)
                                             : "sw-" + pad_code + "-" + std::to_string(++session_counter_);
  sessions_[pad_code].insert(id);
  return id;
}

void SwNode::SetRefuseLogins(int code) {
  std::lock_guard<std::mutex> lock(mu_);
  refuse_code_ = code;
}

void SwNode::SetAcceptConnections(bool accept) {
  std::lock_guard<std::mutex> lock(mu_);
  accept_ = accept;
}

// The empty lock closes a gap: a waiter holds event_mu_ from testing its predicate until it
// sleeps, so the notify cannot fall in between and be lost.
void SwNode::Notify() {
  { std::lock_guard<std::mutex> lock(event_mu_); }
  event_cv_.notify_all();
}

// pred runs with event_mu_ held. It may call the record getters, which take mu_, but nothing that
// ends in Notify or WaitFor on the same thread.
bool SwNode::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(event_mu_);
  while (!pred()) {
    // Streams change without events too; look again at least every 50 ms.
    if (event_cv_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline) {
      // One last look, for a change that came in just as the deadline passed.
      return pred();
    }
  }
  return true;
}

// The shared pointer keeps the entry alive after mu_ is released. Callers then use only its ws;
// the other fields would need the lock again.
std::shared_ptr<SwNode::Conn> SwNode::Find(int connection) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(connection);
  return it == conns_.end() ? nullptr : it->second;
}

void SwNode::OnClose(const WsServer::ConnectionPtr& c) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(c->id());
    if (it != conns_.end()) it->second->state.logged_in = false;
  }
  Notify();
}

// Decides everything under mu_ but only collects the replies, which go out after the lock is
// released. Binary messages that do not parse leave no record.
void SwNode::OnMessage(const WsServer::ConnectionPtr& c, const WsServer::Message& msg) {
  if (msg.binary) {
    swwire::Media media;
    if (swwire::ParseMedia(reinterpret_cast<const uint8_t*>(msg.data.data()), msg.data.size(), &media)) {
      std::lock_guard<std::mutex> lock(mu_);
      media_.push_back({c->id(), media.tag, media.kind,
                        std::string(reinterpret_cast<const char*>(media.data), media.length)});
    }
    Notify();
    return;
  }
  const swwire::Message m = swwire::Parse(msg.data);
  std::vector<std::string> replies;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before it is judged, so refused logins show up here too.
    received_.push_back({c->id(), m, msg.data});
    auto it = conns_.find(c->id());
    std::shared_ptr<Conn> conn = it == conns_.end() ? nullptr : it->second;
    swwire::Login login;
    if (conn && swwire::ReadLogin(m, &login)) {
      // A scripted refusal wins over the session check. With refuse_code_ 0, a session not issued
      // for the pad gets options_.refuse_code. The connection is left open either way, so it can
      // try again.
      int code = refuse_code_;
      if (code == 0 && options_.check_sessions && sessions_[login.padCode].count(login.sessionId) == 0) {
        code = options_.refuse_code;
      }
      if (code != 0) {
        ++refused_;
        replies.push_back(swwire::LoginResultText(code, "refused"));
      } else {
        replies.push_back(swwire::LoginResultText(0, ""));
        conn->state.logged_in = true;
        conn->state.pad_code = login.padCode;
        logged_in_.push_back(c->id());
        // The size and rate asked for: play ints first, then the level's.
        conn->want_w = options_.width;
        conn->want_h = options_.height;
        conn->want_fps = options_.fps;
        // Applied from weakest to strongest, so the last one to match wins. A level of 720 x 1280
        // at 30 with play ints of 1080 x 1920 and rate 0 gives 1080 x 1920 at 30. A rate counts
        // only when its size is above zero.
        if (login.level.size() == 7 && login.level[2] > 0 && login.level[3] > 0) {
          conn->want_w = login.level[2];
          conn->want_h = login.level[3];
          if (login.level[6] > 0) conn->want_fps = login.level[6];
        }
        if (login.play[1] > 0 && login.play[2] > 0) {
          conn->want_w = login.play[1];
          conn->want_h = login.play[2];
          if (login.play[3] > 0) conn->want_fps = login.play[3];
        }
        conn->stream_until = Clock::now() + std::chrono::milliseconds(options_.max_stream_ms);
        // The size is told at once; its units follow once encoded.
        replies.push_back(swwire::VideoSizeText(conn->want_w, conn->want_h));
      }
    } else if (conn && m.type == "level") {
      const std::vector<int> level = m.A("level");
      if (level.size() == 7 && level[2] > 0 && level[3] > 0) {
        // Compared with the size last wanted, not the one playing, so a repeat during encoding is
        // not announced twice. A change of rate alone sends no text but still makes Run encode
        // again.
        if (level[2] != conn->want_w || level[3] != conn->want_h) {
          replies.push_back(swwire::VideoSizeText(level[2], level[3]));
        }
        conn->want_w = level[2];
        conn->want_h = level[3];
        if (level[6] > 0) conn->want_fps = level[6];
      }
    } else if (conn && m.type == "screenCast") {
      const bool pause = m.I("mode") == 0;
      // Only going from paused to playing rewinds; a repeated request to play leaves the position
      // as it is.
      if (conn->state.paused && !pause) {
        // Resume at a key unit: the player missed the units in between.
        conn->index = 0;
        conn->next_due = Clock::now();
      }
      conn->state.paused = pause;
    } else if (m.type == "ping") {
      replies.push_back(swwire::PongText(m.I("seq"), m.I("time")));
    }
  }
  for (auto& reply : replies) c->SendText(std::move(reply));
  cv_.notify_all();
  Notify();
}

// Each pass collects work under mu_, does it with the lock released, then starts over; it sleeps
// only when a pass found nothing to do.
void SwNode::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    Clock::time_point wake = now + std::chrono::milliseconds(100);
    std::vector<std::pair<int, streams::VideoSpec>> encode;
    std::vector<std::pair<WsServer::ConnectionPtr, std::string>> units;
    for (auto& [id, conn] : conns_) {
      StreamState& st = conn->state;
      // Closed connections stay in the map and are passed over here. Before a login stream_until
      // is the clock's epoch.
      if (!st.logged_in || st.paused || now >= conn->stream_until || !conn->ws->IsOpen()) continue;
      if (conn->want_w != conn->have_w || conn->want_h != conn->have_h || conn->want_fps != conn->have_fps ||
          conn->units == nullptr) {
        streams::VideoSpec spec;
        spec.width = conn->want_w;
        spec.height = conn->want_h;
        spec.fps = conn->want_fps;
        spec.frames = options_.frames;
        // A key interval as long as the loop leaves one key unit, at index 0, so both rewinding
        // and wrapping around land on a unit that decodes by itself.
        spec.gop = options_.frames;
        if (options_.number_of) spec.number = options_.number_of(st.pad_code);
        encode.emplace_back(id, spec);
        continue;
      }
      if (now < conn->next_due) {
        wake = std::min(wake, conn->next_due);
        continue;
      }
      const auto& au = (*conn->units)[static_cast<size_t>(conn->index % static_cast<int>(conn->units->size()))];
      units.emplace_back(conn->ws, swwire::MediaMessage(swwire::kTagVideo, 0, au.data.data(), au.data.size()));
      ++conn->index;
      ++st.units_sent;
      // Stepping from the due time, not from now, keeps small wake-up delays from adding up. At 20
      // fps the step is 50000 microseconds, at 30 fps 33333.
      conn->next_due += std::chrono::microseconds(1000000 / conn->have_fps);
      // A stream that fell far behind does not try to catch up in a burst.
      if (conn->next_due < now) conn->next_due = now;
      wake = std::min(wake, conn->next_due);
    }
    if (!encode.empty()) {
      // Encoding can take long, and messages and getters need mu_ meanwhile. Only ids are kept
      // across the gap, so each connection is looked up again.
      lock.unlock();
      std::vector<const std::vector<streams::AccessUnit>*> made;
      for (auto& e : encode) made.push_back(&streams::Video(e.second));
      lock.lock();
      for (size_t i = 0; i < encode.size(); ++i) {
        auto it = conns_.find(encode[i].first);
        if (it == conns_.end()) continue;
        Conn& conn = *it->second;
        const streams::VideoSpec& spec = encode[i].second;
        // The request changed during encoding: if 540 x 960 was asked for while 720 x 1280 was
        // being made, the result is not taken over and the next pass encodes the new size.
        if (conn.want_w != spec.width || conn.want_h != spec.height || conn.want_fps != spec.fps) continue;
        conn.units = made[i];
        conn.have_w = spec.width;
        conn.have_h = spec.height;
        conn.have_fps = spec.fps;
        conn.state.width = spec.width;
        conn.state.height = spec.height;
        conn.state.fps = spec.fps;
        conn.index = 0;
        conn.next_due = Clock::now();
      }
      continue;
    }
    if (!units.empty()) {
      lock.unlock();
      for (auto& u : units) u.first->SendBinary(std::move(u.second));
      Notify();
      lock.lock();
      // Looks again instead of waiting: while mu_ was released, stopping_ or a request may have
      // changed and its notify gone by unheard.
      continue;
    }
    cv_.wait_until(lock, wake);
  }
}

// True means the text was handed to an open connection, not that it arrived.
bool SwNode::SendText(int connection, const std::string& text) {
  auto conn = Find(connection);
  if (!conn || !conn->ws->IsOpen()) return false;
  conn->ws->SendText(text);
  return true;
}

bool SwNode::SendDelay(int connection, int delay_ms) { return SendText(connection, swwire::DelayText(delay_ms)); }

bool SwNode::SendClipboard(int connection, const std::string& content) {
  return SendText(connection, swwire::ClipboardText(content));
}

bool SwNode::SendRotation(int connection, int rotation) {
  return SendText(connection, swwire::RotationText(rotation));
}

// The code travels in the notice text; the WebSocket close status is 1000 whatever the code, where
// Drop uses 1001.
bool SwNode::Disconnect(int connection, int code) {
  auto conn = Find(connection);
  if (!conn || !conn->ws->IsOpen()) return false;
  conn->ws->SendText(swwire::DisconnectText(code));
  conn->ws->Close(1000);
  return true;
}

bool SwNode::Drop(int connection) {
  auto conn = Find(connection);
  if (!conn || !conn->ws->IsOpen()) return false;
  conn->ws->Close(1001);
  return true;
}

std::vector<SwNode::Record> SwNode::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

// Filters a copy and takes no lock itself: the inner call locks mu_, which is not recursive.
std::vector<SwNode::Record> SwNode::Received(const std::string& type) const {
  std::vector<Record> out;
  for (auto& r : Received()) {
    if (r.message.type == type) out.push_back(r);
  }
  return out;
}

std::vector<SwNode::MediaRecord> SwNode::Media() const {
  std::lock_guard<std::mutex> lock(mu_);
  return media_;
}

// An unknown id gives a default state; a closed connection gives its last one, with logged_in
// false.
SwNode::StreamState SwNode::Stream(int connection) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(connection);
  return it == conns_.end() ? StreamState{} : it->second->state;
}

std::vector<int> SwNode::LoggedIn() const {
  std::lock_guard<std::mutex> lock(mu_);
  return logged_in_;
}

int SwNode::RefusedLogins() const {
  std::lock_guard<std::mutex> lock(mu_);
  return refused_;
}

bool SwNode::IsOpen(int connection) const {
  auto conn = Find(connection);
  return conn && conn->ws->IsOpen();
}

}  // namespace vxtest
