/*
 * Feeds captures with sound and camera pictures made at run time, decodes what they produce and
 * records what reaches a sender. FakeAudioBackend plays from a thread begun in startStream and
 * joined in stopStream or the destructor; openStream must come first, as it sets the buffer size
 * and callback that thread uses. Recorder guards its units, refusals and hold with one mutex and
 * announces changes through one condition variable. A camera file or decoder that cannot be opened
 * aborts the whole program.
 */
#include "app/session/tests/media_test_support.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "testing/streams/streams.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

namespace mediatest {

// ---- audio back end ----

FakeAudioBackend::~FakeAudioBackend() {
  // Covers a stream that was started but not stopped: destroying a joinable std::thread would end
  // the process.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

int FakeAudioBackend::openStream(void** stream, int, int channels, double, double sampleRate,
                                 unsigned long framesPerBuffer, StreamCallback callback, void* user) {
  // A refused open leaves before anything is stored or counted, so opened stays as it was.
  if (state_->openError != 0) return state_->openError;
  state_->framesPerBuffer = framesPerBuffer;
  state_->channels = channels;
  state_->sampleRate = sampleRate;
  callback_ = callback;
  user_ = user;
  ++state_->opened;
  *stream = this;
  return 0;
}

int FakeAudioBackend::startStream(void*) {
  if (state_->startError != 0) return state_->startError;
  ++state_->started;
  // Cleared before the thread exists, or a restart after a stop would leave the play loop at once.
  // A second start needs a stop in between, because assigning to a joinable std::thread
  // terminates.
  stop_ = false;
  thread_ = std::thread(&FakeAudioBackend::play, this);
  return 0;
}

int FakeAudioBackend::stopStream(void*) {
  stop_ = true;
  // After the join no callback is running or will follow. A callback must therefore not stop its
  // own stream, as the thread would join itself.
  if (thread_.joinable()) thread_.join();
  ++state_->stopped;
  return 0;
}

int FakeAudioBackend::closeStream(void*) {
  ++state_->closed;
  return 0;
}

void FakeAudioBackend::play() {
  // Counts samples, not frames: 1024 frames of two channels are 2048.
  const size_t step = state_->framesPerBuffer * static_cast<size_t>(state_->channels);
  const auto period = std::chrono::duration<double>(static_cast<double>(state_->framesPerBuffer) / state_->sampleRate);
  const auto begin = std::chrono::steady_clock::now();
  size_t offset = 0;
  for (long n = 0; !stop_; ++n) {
    // With 44100 samples and a step of 2048, 21 buffers use 43008; the last 1092 do not fill a
    // buffer and are skipped.
    if (step == 0 || offset + step > state_->pcm.size()) {
      // Looping needs room for one full buffer, otherwise starting over would read past the end.
      if (!state_->loop || step == 0 || step > state_->pcm.size()) break;
      offset = 0;
    }
    // Times are counted from the beginning, not from the last wake-up, so small delays do not add
    // up.
    if (state_->paced)
      std::this_thread::sleep_until(begin + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * n));
    state_->inCallback = true;
    callback_(state_->pcm.data() + offset, state_->framesPerBuffer, user_);
    state_->inCallback = false;
    ++state_->buffersPlayed;
    offset += step;
  }
  if (!state_->loop) state_->finished = true;
}

// ---- files and decoders ----

namespace {

struct TempFolder {
  std::string path;
  TempFolder() {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/session_tests_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    const std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
};

// Made on first use and removed by normal exit; the _Exit in MustReturnWithin skips that removal.
const std::string& Folder() {
  static TempFolder folder;
  return folder.path;
}

}  // namespace

std::shared_ptr<FakeAudioState> ToneMicrophone() {
  auto state = std::make_shared<FakeAudioState>();
  streams::ToneSpec spec;
  spec.sample_rate = 44100;
  spec.channels = 2;
  spec.duration_ms = 500;
  state->pcm = streams::TonePcm(spec);
  state->loop = true;
  state->paced = true;
  return state;
}

std::string MakeCameraFile(int width, int height, int frames, int fps) {
  static std::atomic<int> serial{0};
  const std::string path = Folder() + "/camera" + std::to_string(serial++) + ".avi";
  // Motion JPEG is lossy, so pictures read back only come close to the ones written.
  cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, cv::Size(width, height));
  if (!writer.isOpened()) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
  for (int i = 0; i < frames; ++i) {
    std::vector<uint8_t> bgr = streams::PictureBgr(width, height, i);
    // The Mat borrows the bytes of bgr, which must live until the write returns.
    writer.write(cv::Mat(height, width, CV_8UC3, bgr.data()));
  }
  return path;
}

std::vector<Picture> DecodeH264(const std::vector<std::vector<uint8_t>>& units) {
  std::vector<Picture> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  if (avcodec_open2(ctx, codec, nullptr) < 0) std::abort();
  auto receive = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      Picture p;
      p.width = frame->width;
      p.height = frame->height;
      // Copied row by row because linesize may be larger than the width.
      for (int y = 0; y < frame->height; ++y)
        p.luma.insert(p.luma.end(), frame->data[0] + y * frame->linesize[0],
                      frame->data[0] + y * frame->linesize[0] + frame->width);
      pictures.push_back(std::move(p));
    }
  };
  std::vector<uint8_t> stream;
  for (const auto& u : units) stream.insert(stream.end(), u.begin(), u.end());
  const uint8_t* data = stream.data();
  int left = static_cast<int>(stream.size());
  // The parser hands out one picture's units at a time; the last one comes
  // with the flushing call.
  bool flushed = false;
  while (!flushed) {
    flushed = left == 0;
    uint8_t* out = nullptr;
    int outSize = 0;
    const int used = av_parser_parse2(parser, ctx, &out, &outSize, flushed ? nullptr : data, left, AV_NOPTS_VALUE,
                                      AV_NOPTS_VALUE, 0);
    data += used;
    left -= used;
    if (outSize > 0) {
      pkt->data = out;
      pkt->size = outSize;
      if (avcodec_send_packet(ctx, pkt) == 0) receive();
      // Output from a flushing call means one more flush; the loop ends when a flush yields
      // nothing.
      flushed = false;
    }
  }
  // A null packet makes the decoder release pictures it still holds back for reordering.
  avcodec_send_packet(ctx, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  av_parser_close(parser);
  avcodec_free_context(&ctx);
  return pictures;
}

double LumaDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // 255 is the largest possible mean, so planes of unequal size or without pixels count as wholly
  // different.
  if (a.size() != b.size() || a.empty()) return 255;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
  return sum / static_cast<double>(a.size());
}

std::vector<int16_t> DecodeAac(const std::vector<uint8_t>& adts, const std::vector<std::vector<uint8_t>>& units,
                               int* channels, int* rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};
  std::vector<int16_t> pcm;
  if (adts.size() != 7) return pcm;
  // AudioSpecificConfig from the header: object type, rate index, channels.
  const int objectType = (adts[2] >> 6) + 1;
  const int rateIndex = (adts[2] >> 2) & 0xF;
  const int channelConfig = ((adts[2] & 1) << 2) | (adts[3] >> 6);
  // The table ends at index 12, while the four-bit field can hold up to 15.
  if (rateIndex > 12) return pcm;
  *channels = channelConfig;
  *rate = kRates[rateIndex];
  // Header bytes 0x50, 0x80 give object type 2, rate index 4 (44100 Hz) and 2 channels, packed as
  // 0x1210.
  const uint16_t asc = static_cast<uint16_t>((objectType << 11) | (rateIndex << 7) | (channelConfig << 3));

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  // Raw units carry no header, so the decoder learns the format here. avcodec_free_context frees
  // this memory, hence FFmpeg's allocator.
  ctx->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
  ctx->extradata[0] = static_cast<uint8_t>(asc >> 8);
  ctx->extradata[1] = static_cast<uint8_t>(asc & 0xFF);
  ctx->extradata_size = 2;
  if (avcodec_open2(ctx, codec, nullptr) < 0) std::abort();
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (const auto& u : units) {
    if (av_new_packet(pkt, static_cast<int>(u.size())) < 0) std::abort();
    std::memcpy(pkt->data, u.data(), u.size());
    const int sent = avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    // One refused unit discards all samples, though channels and rate are already set.
    if (sent < 0) return {};
    while (avcodec_receive_frame(ctx, frame) == 0) {
      const int ch = frame->ch_layout.nb_channels;
      for (int i = 0; i < frame->nb_samples; ++i) {
        for (int c = 0; c < ch; ++c) {
          // Relies on planar float output, one plane per channel, as FFmpeg's native AAC decoder
          // gives.
          const float v = reinterpret_cast<const float*>(frame->extended_data[c])[i];
          pcm.push_back(static_cast<int16_t>(std::max(-1.0f, std::min(1.0f, v)) * 32767.0f));
        }
      }
    }
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return pcm;
}

int NalType(const std::vector<uint8_t>& unit) {
  size_t i = 0;
  while (i + 3 <= unit.size() && !(unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1)) ++i;
  // Also -1 when the start code ends the data. For 00 00 00 01 67 the match is at index 1, and
  // 0x67 gives type 7.
  if (i + 3 >= unit.size()) return -1;
  return unit[i + 3] & 0x1F;
}

// ---- recorder ----

int Recorder::record(bool audio, int kind, const uint8_t* data, int size) {
  // Judged on entry, so a call already held inside when markStopped comes is not late.
  if (stopped_) ++late_;
  std::unique_lock<std::mutex> lock(mutex_);
  units_.push_back(Unit{audio, kind, std::vector<uint8_t>(data, data + size)});
  int answer = 0;
  for (auto& r : refusals_) {
    // Each refusal is spent once. Two for the same pair are both spent on one unit, and the later
    // code wins.
    if (!r.used && r.audio == audio && r.kind == kind) {
      r.used = true;
      answer = r.code;
    }
  }
  changed_.notify_all();
  if (!audio && hold_) {
    held_ = true;
    changed_.notify_all();
    // Waiting gives up the mutex, so audio calls and the counting methods go on while video is
    // held.
    changed_.wait(lock, [this] { return !hold_; });
  }
  return answer;
}

bool Recorder::waitFor(const std::function<bool(const std::vector<Unit>&)>& pred, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs under the mutex and must use the list it is given; calling units() or
  // count() would deadlock.
  return changed_.wait_for(lock, limit, [&] { return pred(units_); });
}

std::vector<Unit> Recorder::units() {
  std::lock_guard<std::mutex> lock(mutex_);
  return units_;
}

size_t Recorder::count(bool audio, int kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& u : units_) n += (u.audio == audio && u.kind == kind);
  return n;
}

void Recorder::refuseFirst(bool audio, int kind, int code) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusals_.push_back(Refusal{audio, kind, code, false});
}

void Recorder::holdVideo(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = hold;
  // Lets the next waitUntilHeld wait for a new call instead of seeing the released one.
  if (!hold) held_ = false;
  changed_.notify_all();
}

bool Recorder::waitUntilHeld(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return held_; });
}

// ---- deadlines ----

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Checked before the deadline, so a condition that already holds succeeds even with a limit of
  // zero.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void MustReturnWithin(const char* what, std::chrono::milliseconds limit, std::function<void()> fn) {
  // Shared with the detached thread, so the promise outlives whichever side finishes first.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([fn = std::move(fn), done] {
    fn();
    done->set_value();
  }).detach();
  if (returned.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "FAILED: %s did not return within %lld ms (deadlock)\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // Leaves without running destructors or exit handlers, which could block on the stuck thread.
    std::_Exit(1);
  }
}

}  // namespace mediatest
