// Writes the seed corpus of the parameter-set fuzzer: the first access unit
// (parameter sets and an IDR picture) of each H.264 profile and of H.265.
// Usage: param_sets_fuzz_seeds <seed folder>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/streams/streams.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace fs = std::filesystem;
  const fs::path seeds = argv[1];
  fs::remove_all(seeds);
  fs::create_directories(seeds);
  struct Seed {
    const char* name;
    streams::VideoCodec codec;
    streams::H264Profile profile;
  } list[] = {
      {"h264_baseline", streams::VideoCodec::kH264, streams::H264Profile::kBaseline},
      {"h264_main", streams::VideoCodec::kH264, streams::H264Profile::kMain},
      {"h264_high", streams::VideoCodec::kH264, streams::H264Profile::kHigh},
      {"h264_high444", streams::VideoCodec::kH264, streams::H264Profile::kHigh444},
      {"h265_main", streams::VideoCodec::kH265, streams::H264Profile::kHigh},
  };
  for (const Seed& s : list) {
    streams::VideoSpec spec;
    spec.codec = s.codec;
    spec.profile = s.profile;
    spec.width = 176;
    spec.height = 144;
    spec.frames = 1;
    const auto& au = streams::Video(spec).at(0).data;
    std::ofstream(seeds / s.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
  }
  return 0;
}
