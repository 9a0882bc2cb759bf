// A phone node on 127.0.0.1 for tests: it speaks the control protocol over
// the loopback WebSocket fixture (ws, or wss with the test CA), on port 0.
//
// Out of the box it behaves as a real node would: it answers authentication
// (1000 -> 1001 with the scripted code, hub version and codec list), answers
// the play request (1002 -> 1003 echoing the requested values) and then
// streams video (4009, one access unit per message behind the 16-byte prefix)
// and audio (4010, one Opus packet per message) at the stream's rate (to the
// newest playing connection, or with Options::stream_every_connection to
// every connection that played, so several sessions share one node), echoes
// every delay probe (2009), and answers video-parameter (2002 -> 2003),
// play-control (2004 -> 2005) and rotation (2012 -> 2013) requests. Play
// control switches the connection's streams as a phone does: no video while
// "playVideo" is off, no audio while "playAudio" is off; video comes back
// from a key frame.
//
// Every message it receives is recorded, decoded, for assertions; tests wait
// on the record with deadlines. Faults are scripted at run time: refuse
// authentication or play, stop echoing, delay replies, refuse new
// connections, close, send garbage. Server messages of every kind can be sent
// at will. Streaming stops by itself after Options::max_stream_ms, and
// everything stops with Stop or the destructor.
//
// Threads: the WebSocket fixture's service thread handles received messages;
// one node thread sends delayed replies and the streams. Every public
// operation may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/streams/streams.h"
#include "testing/ws_server/ws_server.h"

namespace vxtest {

// One message the node received, decoded by the protocol's field names.
// Scalars read as the node sees them (an absent field is its default).
struct NodeMessage {
  int connection = 0;      // id of the WebSocket connection (1, 2, ... in order)
  uint32_t type = 0;       // message type from the frame head
  bool valid = false;      // one whole frame whose payload verified
  std::string payload;     // the payload as received
  std::map<std::string, int64_t> ints;        // every scalar field of the table
  std::map<std::string, std::string> texts;   // string fields that are present
  std::map<std::string, double> floats;       // float fields
  std::vector<std::pair<int, int>> points;    // touch points, in order
  std::string bytes;       // camera head data; raw payload of 3011, 3013, 3999

  int64_t I(const std::string& name) const {
    auto it = ints.find(name);
    return it == ints.end() ? 0 : it->second;
  }
  std::string S(const std::string& name) const {
    auto it = texts.find(name);
    return it == texts.end() ? std::string() : it->second;
  }
  bool HasText(const std::string& name) const { return texts.count(name) != 0; }
  double F(const std::string& name) const {
    auto it = floats.find(name);
    return it == floats.end() ? 0.0 : it->second;
  }
};

// Decodes one received frame as the node does (exposed for the node's tests).
NodeMessage DecodeClientFrame(const std::string& frame);

class FakeNode {
 public:
  // The refusal of a session issued for another phone.
  static constexpr int kForeignSessionCode = 60309012;

  struct Options {
    bool tls = false;
    // The port to listen on when it is free; 0 (or taken): any free port.
    int port = 0;
    // Reply to 1000.
    int auth_code = 0;
    std::string auth_msg;
    std::string auth_text2, auth_text3;
    std::string hub_version = "hub-1.0";
    std::string codecs = "264,265";
    // Decides on the session id of each 1000; false answers it with
    // refuse_code (and no play follows). Empty: every session is accepted.
    std::function<bool(const std::string& sessionId)> accept_session;
    int refuse_code = kForeignSessionCode;
    std::string refuse_msg = "session is not this phone's";
    // Reply to 1002; on 0 the streams start.
    int play_code = 0;
    std::string play_msg;
    bool echo_delay = true;
    // Answer 2002, 2004 and 2012 with code 0.
    bool answer_requests = true;
    // Every reply goes out this long after its request.
    int reply_delay_ms = 0;
    // What is streamed after a good play reply; nothing when absent.
    std::optional<streams::VideoSpec> video;
    // true: each connection's video is encoded at the width, height, frame
    // rate and bit rate its play request asks for, and again at those of
    // each later video-parameter request (2002), as a node encodes what a
    // client asks; `video` gives the codec, the number and the picture's
    // orientation (a landscape phone stays landscape). Each size is encoded
    // once per process (ahead: streams::Video(RequestedVideo(...)); else on
    // first use).
    // false: `video` as it stands, whatever is asked.
    bool follow_requested_video = false;
    std::optional<streams::ToneSpec> audio;  // sent as Opus packets
    // Streams end by themselves after this long.
    int max_stream_ms = 20000;
    // true: every playing connection keeps its own stream (one node stands
    // in for many phones); false: a new play ends the older stream.
    bool stream_every_connection = false;
    // Called on the node's thread as each video frame is about to go out:
    // the connection's id and the frame's number since its play (0, 1,
    // ...), so that a benchmark can time what becomes of a frame after it
    // left.
    std::function<void(int connection, int frame)> on_video_sent;
  };

  // The stream a node following requests sends for a request of this size,
  // rate and bit rate (see Options::follow_requested_video): sizes made
  // even and kept in 16 .. 4096, the orientation of `base`, the rate in 1 ..
  // 60, a two-second loop, and a bit rate no lower than kMinBitrate so a
  // small picture keeps its number legible.
  static constexpr int kMinBitrate = 100000;
  static streams::VideoSpec RequestedVideo(const streams::VideoSpec& base, int width, int height, int fps,
                                           int bitrate);

  explicit FakeNode(Options options);
  FakeNode() : FakeNode(Options{}) {}
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  // Encodes the streams (once per process), then listens. False on failure.
  bool Start();
  void Stop();

  int port() const { return server_ ? server_->port() : 0; }
  // "ws://127.0.0.1:<port><path>", or wss for a TLS node.
  std::string Url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  WsServer& server() { return *server_; }

  // ---- scripting, effective for the next request ----
  void SetAuthReply(int code, const std::string& msg = "");
  void SetPlayReply(int code, const std::string& msg = "");
  void SetEchoDelay(bool echo);
  void SetReplyDelay(int ms);
  void SetAnswerRequests(bool answer);
  // false: upgrade requests are refused, so connecting fails.
  void SetAcceptConnections(bool accept);
  // Options::accept_session, from the next 1000 on.
  void SetAcceptSession(std::function<bool(const std::string& sessionId)> accept);

  // ---- records ----
  std::vector<NodeMessage> Received() const;
  std::vector<NodeMessage> Received(uint32_t type) const;
  size_t Count(uint32_t type) const { return Received(type).size(); }
  void ClearReceived();
  // Waits until pred holds over the record; false at the deadline.
  bool WaitFor(const std::function<bool(const std::vector<NodeMessage>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool WaitForCount(uint32_t type, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Connections accepted so far and those refused.
  size_t ConnectionCount() const;
  int RefusedCount() const;
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Stream messages sent to the newest connection.
  int VideoFramesSent() const;
  int AudioPacketsSent() const;
  // Connections whose stream is running now, and the video messages sent to
  // one connection (by its id).
  size_t StreamingConnections() const;
  int VideoFramesSentTo(int connection) const;
  // The video a connection's stream sends now (its spec), false when it
  // has none.
  bool StreamVideoOf(int connection, streams::VideoSpec* spec) const;

  // ---- faults and server messages, sent to the newest open connection ----
  // Each returns false when no connection is open.
  bool CloseConnection(int code = 1000);
  // Two messages that are no valid frame: a head whose length disagrees with
  // the message, and a payload that is no table.
  bool SendGarbage();
  bool SendRaw(const std::string& bytes);
  bool SendFrame(uint32_t type, const std::string& payload);
  // Stops the stream of the newest playing connection.
  bool StopStreams();
  // Holds (false) or resumes (true) one playing connection's video, its
  // sound untouched, as a client's play control does: the connection stays
  // open, and a resumed stream starts again at its loop's first (key) frame.
  // false when the connection plays nothing.
  bool SetVideoPlaying(int connection, bool playing);

  bool SendAuthRes(int code, const std::string& msg, const std::string& text2,
                   const std::string& text3, const std::string& hub, const std::string& codecs);
  bool SendPlayRes(int code, const std::string& msg, int vCodec, int bitrate, int fps, int width,
                   int height, int aCodec, int samplerate, int channel);
  bool SendOfferRes(int code, const std::string& msg, const std::string& offer);
  bool SendAnswerRes(int code, const std::string& msg);
  bool SendCandidateReq(int mlineindex, const std::string& mid, const std::string& candidate);
  bool SendCandidateRes(int code, const std::string& msg);
  bool SendError(int code, const std::string& msg);
  bool SendAppRes(int code, const std::string& msg, const std::string& appName);
  bool SendAvConfRes(int code, const std::string& msg, int fps, int bitrate, int width,
                     int height);
  bool SendAvPlayRes(int code, const std::string& msg);
  bool SendMsgTransReq(const std::string& service, const std::string& msg);
  bool SendMsgTransRes(int code, const std::string& service, const std::string& msg);
  bool SendSetRotationRes(int code);
  bool SendOutScreen(int rotation, int fps, int bitrate, int width, int height);
  bool SendClipboard(const std::string& text);  // 4001
  bool SendCloudNotify(int type, const std::string& msg);
  bool SendAppEvent(int type, int state);
  bool SendSensorRequest(int type, int status);             // 4005
  bool SendMicRequest(int type, int status, int samples);   // 4006
  bool SendCameraRequest(int type, int status, uint16_t width, uint16_t height);  // 4007
  bool SendCursor(int state);
  // 4009: the prefix values little-endian, then the access unit.
  bool SendVideo(uint64_t value1, uint64_t value2, const std::vector<uint8_t>& accessUnit);
  bool SendAudio(const std::vector<uint8_t>& packet);  // 4010

 private:
  struct Stream;
  void OnMessage(const WsServer::ConnectionPtr& conn, const WsServer::Message& msg);
  void Reply(const WsServer::ConnectionPtr& conn, uint32_t type, std::string payload,
             std::function<void()> after = nullptr);
  void StartStreams(const WsServer::ConnectionPtr& conn, std::optional<streams::VideoSpec> video);
  void ChangeVideo(int connection, const streams::VideoSpec& video);
  void PlayControl(int connection, bool playVideo, bool playAudio);
  void SendNextVideo(std::shared_ptr<Stream> s);
  void SendNextAudio(std::shared_ptr<Stream> s);
  WsServer::ConnectionPtr Newest() const;
  void Schedule(std::chrono::steady_clock::time_point due, std::function<void()> fn);
  void Run();

  Options options_;
  std::unique_ptr<WsServer> server_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<NodeMessage> received_;
  std::shared_ptr<Stream> stream_;  // of the newest playing connection
  std::map<int, std::shared_ptr<Stream>> streams_;  // every playing connection by id
  bool accept_ = true;

  struct Task {
    std::chrono::steady_clock::time_point due;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Task& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };
  std::priority_queue<Task, std::vector<Task>, std::greater<Task>> tasks_;
  uint64_t seq_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vxtest
