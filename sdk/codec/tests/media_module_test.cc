// The file and filter libraries come in only with the first media file or
// filter graph: a process that encodes and decodes (and makes, without using
// them, file readers and writers) never maps them. The program is linked
// with the shared library alone, so nothing else brings them in either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sdk/codec/codec.h"

namespace codec_interface {
namespace {

bool Mapped(const char* library) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(library) != std::string::npos) return true;
  return false;
}

bool EitherMapped() { return Mapped("/libavformat.so") || Mapped("/libavfilter.so"); }

CodecInitParam EncoderParam(int w, int h) {
  CodecInitParam p{};
  p.video.ePixelFormat = PIX_FMT_YUV420P;
  p.video.nSrcWidth = w;
  p.video.nSrcHeight = h;
  p.video.nFps = 30;
  p.video.nGopSize = 30;
  p.video.nBitRate = 500000;
  return p;
}

// A flat grey 4:2:0 picture with a brighter left half.
std::vector<uint8_t> Picture(int w, int h) {
  std::vector<uint8_t> pic(static_cast<size_t>(w) * h * 3 / 2, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 2; ++x) pic[static_cast<size_t>(y) * w + x] = 200;
  return pic;
}

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "%s\n", why);
  std::fflush(stderr);
  std::_Exit(1);
}

// Everything a process does with the library short of files and filters:
// encoding, decoding (its own output), and making file readers, writers and
// transcoders that are never used. Leaves two packets of a 64 x 48 stream.
std::vector<std::vector<uint8_t>> CoreWork() {
  std::vector<std::vector<uint8_t>> packets;
  {
    auto enc = ICodecInterface::Create(AV_CODEC_TYPE_H264ENC);
    if (enc->Init(AV_CODEC_TYPE_H264ENC, EncoderParam(64, 48)) != 0) Fail("the encoder did not start");
    const std::vector<uint8_t> pic = Picture(64, 48);
    {
      // A record of the codec's own packets goes before the codec does.
      CVideoEncodeOutParam out;
      for (int i = 0; i < 2; ++i) {
        if (enc->Encode(pic.data(), static_cast<int>(pic.size()), out) != 1) Fail("no packet from the encoder");
        packets.emplace_back(out.data[0].data, out.data[0].data + out.data[0].size);
      }
    }
    enc->UnInit();
  }
  auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
  CodecInitParam dp{};
  if (dec->Init(AV_CODEC_TYPE_H264DEC, dp) != 0) Fail("the decoder did not start");
  {
    CVideoDecodeOutParam out;
    if (dec->Decode(packets[0].data(), static_cast<int>(packets[0].size()), out) != 1) Fail("no picture decoded");
  }
  dec->UnInit();
  IFileParseInterface::Create()->Close();
  IPackAudio::Create(AUDIO_FILE_PACK_OGG_OPUS)->UnInit();
  ITransCoder::Create();
  return packets;
}

// Runs in a process of its own: the core work maps neither library, the
// first use maps both (one module), and the use works.
void Child(const std::function<bool(const std::vector<std::vector<uint8_t>>&)>& first_use) {
  if (EitherMapped()) Fail("mapped once the library was up");
  const auto packets = CoreWork();
  if (EitherMapped()) Fail("mapped by encoding or decoding");
  if (!first_use(packets)) Fail("the first use failed");
  if (!Mapped("/libavformat.so") || !Mapped("/libavfilter.so")) Fail("not mapped after the first use");
  std::_Exit(0);
}

TEST(MediaModule, FilesAndFilterGraphsBringTheirLibrariesAtTheirFirstUse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = ::testing::TempDir();
  struct Case {
    const char* name;
    std::function<bool(const std::vector<std::vector<uint8_t>>&)> first_use;
  } cases[] = {
      {"file written", [&](const auto&) {
         const std::string path = folder + "/media_module_" + std::to_string(getpid()) + ".ogg";
         auto pack = IPackAudio::Create(AUDIO_FILE_PACK_OGG_OPUS);
         const bool ok = pack->Init(path.c_str(), 48000, 2, 960) == 0;
         pack->UnInit();
         std::remove(path.c_str());
         return ok;
       }},
      // A missing file is refused, by the file library itself.
      {"file opened", [](const auto&) { return IFileParseInterface::Create()->Open("/nonexistent/none.mp4") == -1; }},
      {"encoder's filter", [](const auto&) {
         auto enc = ICodecInterface::Create(AV_CODEC_TYPE_H264ENC);
         CodecInitParam p = EncoderParam(64, 48);
         std::strcpy(p.video.szFilter, "transpose=1");
         p.video.nFilterOutWidth = 48;
         p.video.nFilterOutHeight = 64;
         p.video.nDstWidth = 48;
         p.video.nDstHeight = 64;
         if (enc->Init(AV_CODEC_TYPE_H264ENC, p) != 0) return false;
         const std::vector<uint8_t> pic = Picture(64, 48);
         CVideoEncodeOutParam out;
         return enc->Encode(pic.data(), static_cast<int>(pic.size()), out) == 1 && out.nWidth == 48 &&
                out.nHeight == 64;
       }},
      {"decoder's filter", [](const auto& packets) {
         auto dec = ICodecInterface::Create(AV_CODEC_TYPE_H264DEC);
         CodecInitParam dp{};
         if (dec->Init(AV_CODEC_TYPE_H264DEC, dp) != 0) return false;
         CVideoDecodeOutParam out;
         if (dec->Decode(packets[0].data(), static_cast<int>(packets[0].size()), out) != 1) return false;
         DecodeEasyParam easy{};
         std::strcpy(easy.szFilter, "transpose=1");
         dec->ResetDecodeEasyParam(easy);
         return dec->Decode(packets[1].data(), static_cast<int>(packets[1].size()), out) == 1 && out.nWidth == 48 &&
                out.nHeight == 64;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(Child(c.first_use), ::testing::ExitedWithCode(0), "");
  }
}

// The codec libraries themselves come with the first codec, not with the
// library: a process that has loaded it but made no codec maps none of them,
// and the first encoder and decoder then work as linked ones would.
TEST(CodecLibraries, ComeWithTheFirstCodecNotWithTheLibrary) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (const char* library : {"/libavcodec.so", "/libavutil.so", "/libswscale.so", "/libswresample.so"})
          if (Mapped(library)) Fail(library);
        if (CoreWork().size() != 2) Fail("no packets");
        if (!Mapped("/libavcodec.so") || !Mapped("/libavutil.so")) Fail("not mapped after the first codec");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace codec_interface
