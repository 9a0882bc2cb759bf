// Real encoded media made at test time with libavcodec (x264, x265, libopus,
// FFmpeg's AAC encoder), so no binary media sits in the repository.
//
// Every generator is deterministic and caches its result per process: the
// first call with a given spec encodes, later calls return the same object.
// Returned references stay valid for the life of the process. All functions
// may be called from any thread. On an encoder failure they abort the test
// process with a message on stderr (a fixture that cannot make its media has
// nothing useful to return).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace streams {

enum class VideoCodec { kH264, kH265 };

// H.264 profile asked of x264. kHigh444 encodes 4:4:4 input (High 4:4:4
// Predictive, chroma_format_idc 3); the others encode 4:2:0.
enum class H264Profile { kBaseline, kMain, kHigh, kHigh444 };

struct VideoSpec {
  VideoCodec codec = VideoCodec::kH264;
  int width = 320;
  int height = 240;
  int fps = 30;
  int frames = 30;
  int gop = 30;  // key-frame interval in frames (each key frame repeats SPS/PPS, and VPS for H.265)
  H264Profile profile = H264Profile::kHigh;  // ignored for H.265 (Main)
  int bitrate = 0;  // bit/s; 0 = constant quality (crf 23)
  // 0 .. 99: the number drawn large in every picture (so pictures of
  // several phones tell apart); -1: none.
  int number = -1;
};

// One Annex B access unit (start codes included) as the encoder gave it.
struct AccessUnit {
  std::vector<uint8_t> data;
  int64_t pts_ms = 0;  // presentation time, frame index x 1000 / fps
  int index = 0;       // frame number from 0
  bool key = false;    // IDR (H.264) / IRAP (H.265) with in-band parameter sets
};

// Zero-latency, no B-frames: access unit i is picture i.
const std::vector<AccessUnit>& Video(const VideoSpec& spec);

// Keeps what Video() encodes in `dir` (created 0700 when absent), one file
// a spec, and reads it back there in later processes instead of encoding
// again: for a stand-in that encodes many pictures on every start. Only
// files made by this very build (the build id of the code that encodes,
// and the encoder library's version) are read; what older builds left
// there is removed. A file that does not read back whole is encoded
// anew. False, and nothing kept, when `dir` cannot hold files or this
// build has no build id.
bool KeepVideoIn(const std::string& dir);

// The synthetic moving picture that Video() encodes, as planar I420
// (Y plane width x height, then U and V at half size, rounded up), frame
// `index`. Pictures are smooth gradients that slide with the index plus a
// bright square that moves; they compress well and survive a round trip.
// With `number` 0 .. 99, the number stands in bright block digits on a
// dark plate in the upper third, over the moving square.
std::vector<uint8_t> PictureI420(int width, int height, int index, int number = -1);
// The same picture converted to BGRA (4 bytes a pixel, rows top-down,
// alpha 255), BT.601 limited range.
std::vector<uint8_t> PictureBgra(int width, int height, int index, int number = -1);
// The number a picture shows, read from pixels of the whole picture shown at
// any size: `rgb` (0xRRGGBB, rows top-down, width x height) shows a picture
// of pictureWidth x pictureHeight scaled to fill it. Each digit cell is read
// at its middle (bright or dark); -1 when the plate is not there or its
// cells spell no two digits.
int ReadPictureNumber(const std::vector<uint32_t>& rgb, int width, int height, int pictureWidth,
                      int pictureHeight);
// The same picture as BGR (3 bytes a pixel), as cameras deliver it.
std::vector<uint8_t> PictureBgr(int width, int height, int index);
// How close a decoded BGRA picture (rows of width x 4 bytes) comes to the
// stream's pictures 0 .. frames - 1: the smallest mean difference per colour
// byte (alpha ignored); 1e9 when the size does not fit.
double NearestPictureDifference(const uint8_t* bgra, size_t size, int width, int height, int frames);

// ---- audio ----

struct ToneSpec {
  int sample_rate = 48000;
  int channels = 2;
  int frequency = 440;     // Hz
  int duration_ms = 1000;
  double amplitude = 0.5;  // of full scale
};

// Interleaved signed 16-bit PCM of a sine tone, the same on every channel.
const std::vector<int16_t>& TonePcm(const ToneSpec& spec);

struct AudioPacket {
  std::vector<uint8_t> data;
  int64_t pts = 0;       // in samples at the stream's rate (may be negative for priming)
  int64_t duration = 0;  // in samples
};

struct AudioStream {
  int sample_rate = 0;
  int channels = 0;
  int frame_size = 0;              // samples per channel in one packet
  int initial_padding = 0;         // encoder delay in samples, to skip after decoding
  std::vector<uint8_t> extradata;  // Opus: OpusHead; AAC: AudioSpecificConfig
  std::vector<AudioPacket> packets;
};

// The tone as Opus (libopus, 20 ms frames, 64 kbit/s). The rate must be one
// Opus accepts (8000, 12000, 16000, 24000, 48000).
const AudioStream& ToneOpus(const ToneSpec& spec);

// The tone as AAC-LC (FFmpeg's encoder, 1024-sample frames, 128 kbit/s).
// Raw packets without headers; `extradata` holds the AudioSpecificConfig.
const AudioStream& ToneAacRaw(const ToneSpec& spec);
// The same encoding framed by FFmpeg's ADTS muxer: each packet is one ADTS
// frame (7-byte header, no CRC, then the payload).
const AudioStream& ToneAacAdts(const ToneSpec& spec);

// Share of the first channel's energy at `hz` in interleaved 16-bit PCM (1
// for a pure tone there, near 0 elsewhere), over whole 25 ms blocks.
double ToneShare(const std::vector<int16_t>& pcm, int channels, int rate, double hz);

}  // namespace streams
