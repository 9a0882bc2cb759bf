// Checks the generated media with plain libavcodec, so tests that rely on it
// know what they get.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "testing/streams/streams.h"

namespace {

struct Decoded {
  int pictures = 0;
  int width = 0;
  int height = 0;
  double first_psnr = 0;
};

Decoded DecodeAll(AVCodecID id, const std::vector<streams::AccessUnit>& units) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (d.pictures == 0) {
        // PSNR of the first picture's luma against the source.
        const std::vector<uint8_t> src = streams::PictureI420(frame->width, frame->height, 0);
        double se = 0;
        for (int r = 0; r < frame->height; ++r)
          for (int c = 0; c < frame->width; ++c) {
            const double e = frame->data[0][r * frame->linesize[0] + c] - src[r * frame->width + c];
            se += e * e;
          }
        const double mse = se / (frame->width * frame->height);
        d.first_psnr = mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
      }
      ++d.pictures;
      d.width = frame->width;
      d.height = frame->height;
    }
  };
  for (const auto& au : units) {
    pkt->data = const_cast<uint8_t*>(au.data.data());
    pkt->size = static_cast<int>(au.data.size());
    EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return d;
}

TEST(Streams, VideoDecodesToTheRequestedSizeWithKeyFramesAtTheInterval) {
  struct Case {
    streams::VideoCodec codec;
    AVCodecID id;
    streams::H264Profile profile;
  } cases[] = {
      {streams::VideoCodec::kH264, AV_CODEC_ID_H264, streams::H264Profile::kBaseline},
      {streams::VideoCodec::kH264, AV_CODEC_ID_H264, streams::H264Profile::kHigh},
      {streams::VideoCodec::kH264, AV_CODEC_ID_H264, streams::H264Profile::kHigh444},
      {streams::VideoCodec::kH265, AV_CODEC_ID_HEVC, streams::H264Profile::kHigh},
  };
  for (const auto& c : cases) {
    streams::VideoSpec spec;
    spec.codec = c.codec;
    spec.profile = c.profile;
    spec.width = 176;
    spec.height = 144;
    spec.frames = 12;
    spec.gop = 5;
    const auto& units = streams::Video(spec);
    ASSERT_EQ(units.size(), 12u);
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].index, static_cast<int>(i));
      EXPECT_EQ(units[i].pts_ms, static_cast<int64_t>(i) * 1000 / 30);
      EXPECT_EQ(units[i].key, i % 5 == 0) << i;
      ASSERT_GE(units[i].data.size(), 4u);
      EXPECT_EQ(units[i].data[0], 0);
      EXPECT_EQ(units[i].data[1], 0);
    }
    const Decoded d = DecodeAll(c.id, units);
    EXPECT_EQ(d.pictures, 12);
    EXPECT_EQ(d.width, 176);
    EXPECT_EQ(d.height, 144);
    EXPECT_GT(d.first_psnr, 30.0);
    // Cached: the same object comes back.
    EXPECT_EQ(&streams::Video(spec), &units);
  }
}

TEST(Streams, AudioStreamsCoverTheTone) {
  streams::ToneSpec tone;
  const auto& pcm = streams::TonePcm(tone);
  ASSERT_EQ(pcm.size(), 48000u * 2);
  EXPECT_EQ(pcm[0], 0);
  // Quarter period of 440 Hz at 48 kHz is not a whole sample; the peak is near 0.5 FS.
  int16_t peak = 0;
  for (int16_t s : pcm) peak = std::max(peak, s);
  EXPECT_NEAR(peak, 16383, 5);

  const auto& opus = streams::ToneOpus(tone);
  EXPECT_EQ(opus.frame_size, 960);
  EXPECT_GE(opus.packets.size(), 50u);
  EXPECT_EQ(opus.extradata.size(), 19u);

  const auto& raw = streams::ToneAacRaw(tone);
  const auto& adts = streams::ToneAacAdts(tone);
  EXPECT_EQ(raw.frame_size, 1024);
  ASSERT_EQ(raw.packets.size(), adts.packets.size());
  ASSERT_GE(raw.packets.size(), 47u);  // 48000 / 1024 plus priming and flush
  for (size_t i = 0; i < raw.packets.size(); ++i) {
    const auto& a = adts.packets[i].data;
    ASSERT_EQ(a.size(), raw.packets[i].data.size() + 7);
    EXPECT_EQ(a[0], 0xFF);
    EXPECT_EQ(a[1] & 0xF6, 0xF0);
    EXPECT_TRUE(std::equal(raw.packets[i].data.begin(), raw.packets[i].data.end(), a.begin() + 7));
  }
}

}  // namespace

namespace {

TEST(Streams, NumberedPicturesShowTheirNumberInBlockDigits) {
  // 100 x 100: cells of 10 pixels, the plate 90 x 70 from (5, 0); the first
  // digit's cells start at x 15, the second's at x 55, rows at y 10.
  const std::vector<uint8_t> plain = streams::PictureI420(100, 100, 0);
  const std::vector<uint8_t> seven = streams::PictureI420(100, 100, 0, 7);
  const std::vector<uint8_t> eightyOne = streams::PictureI420(100, 100, 0, 81);
  auto luma = [](const std::vector<uint8_t>& pic, int x, int y) { return int(pic[y * 100 + x]); };
  struct Probe {
    const std::vector<uint8_t>* pic;
    int x, y, want;
  } probes[] = {
      {&seven, 7, 5, 16},     // the plate's border
      {&seven, 20, 15, 235},  // "0": top row lit
      {&seven, 30, 35, 16},   // "0": the middle of row 3 dark
      {&seven, 75, 25, 235},  // "7": row 2 lit at the right
      {&seven, 55, 25, 16},   // "7": row 2 dark at the left
      {&eightyOne, 30, 35, 235},  // "8": the middle row lit
      {&eightyOne, 65, 15, 235},  // "1": top row, the middle cell
      {&eightyOne, 55, 15, 16},   // "1": top row, the left cell dark
  };
  for (const Probe& p : probes) EXPECT_EQ(luma(*p.pic, p.x, p.y), p.want) << p.x << "," << p.y;
  // Outside the plate the picture is the plain one; without a number it is
  // unchanged.
  EXPECT_EQ(luma(seven, 50, 90), luma(plain, 50, 90));
  EXPECT_EQ(luma(seven, 2, 40), luma(plain, 2, 40));
  EXPECT_NE(seven, plain);
  EXPECT_EQ(streams::PictureI420(100, 100, 3, -1), streams::PictureI420(100, 100, 3));
}

TEST(Streams, TheNumberReadsBackFromThePictureShownSmallerOrLarger) {
  // A picture of 360 x 640 shown as a card (178 x 318) and as a window
  // (540 x 960), scaled by nearest pixel; without a number nothing reads.
  struct Case {
    int number;  // -1: none drawn
    int shownWidth, shownHeight;
  } cases[] = {{7, 178, 318}, {36, 178, 318}, {80, 540, 960}, {-1, 178, 318}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> bgra = streams::PictureBgra(360, 640, 11, c.number);
    std::vector<uint32_t> shown(static_cast<size_t>(c.shownWidth) * c.shownHeight);
    for (int y = 0; y < c.shownHeight; ++y)
      for (int x = 0; x < c.shownWidth; ++x) {
        const uint8_t* p = &bgra[(static_cast<size_t>(y * 640 / c.shownHeight) * 360 + x * 360 / c.shownWidth) * 4];
        shown[static_cast<size_t>(y) * c.shownWidth + x] = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
      }
    EXPECT_EQ(streams::ReadPictureNumber(shown, c.shownWidth, c.shownHeight, 360, 640), c.number) << c.number;
  }
  // Pixels that do not fit the size given read as nothing.
  EXPECT_EQ(streams::ReadPictureNumber(std::vector<uint32_t>(10), 178, 318, 360, 640), -1);
}

TEST(Streams, NumberedVideoDecodesToItsOwnNumberedPictures) {
  streams::VideoSpec spec;
  spec.width = 160;
  spec.height = 288;
  spec.frames = 4;
  spec.gop = 4;
  spec.number = 42;
  const auto& units = streams::Video(spec);
  ASSERT_EQ(units.size(), 4u);
  streams::VideoSpec other = spec;
  other.number = 18;
  EXPECT_NE(&streams::Video(other), &units);  // another cache entry

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  pkt->data = const_cast<uint8_t*>(units[0].data.data());
  pkt->size = static_cast<int>(units[0].data.size());
  ASSERT_EQ(avcodec_send_packet(ctx, pkt), 0);
  avcodec_send_packet(ctx, nullptr);
  ASSERT_EQ(avcodec_receive_frame(ctx, frame), 0);
  // Mean luma difference against picture 0 with the number, and with
  // another number (13 of the 70 digit cells differ).
  auto difference = [&](int number) {
    const std::vector<uint8_t> src = streams::PictureI420(160, 288, 0, number);
    double sum = 0;
    for (int r = 0; r < 288; ++r)
      for (int c = 0; c < 160; ++c) sum += std::abs(frame->data[0][r * frame->linesize[0] + c] - src[r * 160 + c]);
    return sum / (160 * 288);
  };
  const double own = difference(42), other18 = difference(18);
  EXPECT_LT(own, 3.0);
  EXPECT_GT(other18, own + 5.0);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
}

// The units as one text, to compare what two processes got.
std::string Flat(const std::vector<streams::AccessUnit>& units) {
  std::string out;
  for (const auto& au : units) {
    out += std::to_string(au.index) + "/" + std::to_string(au.pts_ms) + "/" + (au.key ? "k" : "-") + "/" +
           std::to_string(au.data.size()) + ":";
    out.append(au.data.begin(), au.data.end());
  }
  return out;
}

// What `work` returns when run in a process of its own (what a process
// encoded is kept in its memory, so only a new process reads the folder);
// "crashed" when that process did not end well.
std::string InOwnProcess(const std::function<std::string()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string out = work();
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "crashed";
}

// A stand-in started again reads the pictures the last start encoded: the
// kept file is what it streams (a file swapped for another spec's is
// streamed as it stands); a file cut short is encoded again and kept whole;
// what another build left is removed.
TEST(KeptVideo, TheNextProcessStreamsTheKeptFileAndEncodesOneCutShortAgain) {
  char templ[] = "/tmp/vx_kept_video_XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  struct Remove {
    const char* path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{templ};
  const std::string dir = std::string(templ) + "/demo-pictures";
  const std::string stale = dir + "/build-0123abcd-1";
  std::filesystem::create_directories(stale);
  std::ofstream(stale + "/v0-16x16-1fps-1-1-p2-0-n-1.au") << "old";
  streams::VideoSpec spec;
  spec.width = 96;
  spec.height = 160;
  spec.frames = 3;
  spec.gop = 3;
  spec.number = 7;
  streams::VideoSpec other = spec;
  other.number = 8;
  auto keptVideo = [&](const streams::VideoSpec& s) {
    return InOwnProcess([&] { return streams::KeepVideoIn(dir) ? Flat(streams::Video(s)) : std::string("refused"); });
  };
  // The one file of a spec, in this build's folder.
  auto keptFiles = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& build : std::filesystem::directory_iterator(dir))
      for (const auto& file : std::filesystem::directory_iterator(build.path())) out.push_back(file.path());
    return out;
  };

  const std::string first = keptVideo(spec);
  ASSERT_NE(first, "refused");
  ASSERT_NE(first, "crashed");
  EXPECT_FALSE(std::filesystem::exists(stale));
  auto files = keptFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::filesystem::path kept = files[0];
  struct stat st{};
  ASSERT_EQ(stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto wholeSize = std::filesystem::file_size(kept);

  // The other spec's file put in its place is what the next process gets.
  const std::string otherFlat = keptVideo(other);
  ASSERT_NE(otherFlat, first);
  files = keptFiles();
  ASSERT_EQ(files.size(), 2u);
  const std::filesystem::path otherFile = files[0] == kept ? files[1] : files[0];
  std::filesystem::copy_file(otherFile, kept, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(keptVideo(spec), otherFlat);

  // Cut short: encoded again, and kept whole again.
  std::filesystem::resize_file(kept, wholeSize / 2);
  EXPECT_EQ(keptVideo(spec), first);
  EXPECT_EQ(std::filesystem::file_size(kept), wholeSize);
  // What this process encodes itself, without the folder.
  EXPECT_EQ(Flat(streams::Video(spec)), first);

  // No folder can be made under a plain file.
  EXPECT_EQ(InOwnProcess([&] { return std::string(streams::KeepVideoIn(kept.string() + "/x") ? "kept" : "refused"); }),
            "refused");
}

}  // namespace
