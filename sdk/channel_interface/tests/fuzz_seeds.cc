// Writes the seed corpus of the reader's fuzzer: one valid frame of every
// server message. Usage: channel_fuzz_seeds <seed folder> <empty work folder>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sdk/channel_interface/tests/test_frames.h"

using vxtest::TableBuilder;

// Returns 2 for a wrong number of arguments, 1 when a seed cannot be written and 0 on success.
// Both folders named on the command line are deleted with all they contain, so neither may hold
// anything worth keeping.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  namespace fs = std::filesystem;
  fs::path seeds = argv[1], work = argv[2];
  // Clearing first keeps seeds of an earlier, longer list from staying behind; a folder that does
  // not exist yet is no error for remove_all. The work folder is only emptied, and nothing is
  // written to it here.
  fs::remove_all(seeds);
  fs::remove_all(work);
  fs::create_directories(seeds);
  fs::create_directories(work);

  // The position in this list gives the file name, so the 25 entries become frame-0 to frame-24,
  // and an insertion renames those after it. The video entry passes its length of 5 because its
  // text starts with zero bytes, at which a plain C string would end.
  std::vector<std::vector<uint8_t>> frames = {
      vxtest::TableFrame(1001, TableBuilder().I32(0, 0).Str(1, "ok").Str(2, "a").Str(3, "b").Str(4, "hub").Str(5, "264,265")),
      vxtest::TableFrame(1003, TableBuilder().I32(0, 0).Str(1, "ok").I32(2, 264).I32(3, 2048).I32(4, 30).I32(5, 720).I32(6, 1280).I32(7, 1).I32(8, 48000).I32(9, 2)),
      vxtest::TableFrame(1005, TableBuilder().I32(0, 0).Str(1, "m").Str(2, "v=0")),
      vxtest::TableFrame(1007, TableBuilder().I32(0, 1).Str(1, "m")),
      vxtest::TableFrame(1008, TableBuilder().Str(0, "candidate").Str(1, "mid").I32(2, 1)),
      vxtest::TableFrame(1009, TableBuilder().I32(0, 1).Str(1, "m")),
      vxtest::TableFrame(1099, TableBuilder().I32(0, 60103013).Str(1, "m")),
      vxtest::TableFrame(2001, TableBuilder().I32(0, 0).Str(1, "m").Str(2, "app")),
      vxtest::TableFrame(2003, TableBuilder().I32(0, 0).Str(1, "m").I32(2, 30).I32(3, 2048).I32(4, 720).I32(5, 1280)),
      vxtest::TableFrame(2005, TableBuilder().I32(0, 0).Str(1, "m")),
      vxtest::TableFrame(2007, TableBuilder().Str(0, "msg").Str(1, "svc")),
      vxtest::TableFrame(2008, TableBuilder().I32(0, 1).Str(1, "svc").Str(2, "msg")),
      vxtest::TableFrame(2009, TableBuilder().U64(0, 1700000000000ull).Str(1, "sid").U64(2, 1700000000000ull)),
      vxtest::TableFrame(2010, TableBuilder().Str(1, "").I32(2, 3)),
      vxtest::TableFrame(2013, TableBuilder().I32(0, 0)),
      vxtest::TableFrame(4000, TableBuilder().I32(0, 90).I32(1, 30).I32(2, 2048).I32(3, 720).I32(4, 1280)),
      vxtest::TableFrame(4001, TableBuilder().Str(0, "clip")),
      vxtest::TableFrame(4003, TableBuilder().I32(0, 1).Str(1, "m")),
      vxtest::TableFrame(4004, TableBuilder().I32(0, 1).I32(1, 1)),
      vxtest::TableFrame(4005, TableBuilder().I32(0, 1).I32(1, 1)),
      vxtest::TableFrame(4006, TableBuilder().I32(0, 1).I32(1, 1).I32(2, 960)),
      vxtest::TableFrame(4007, TableBuilder().I32(0, 1).I32(1, 1).U16(2, 640).U16(3, 480)),
      vxtest::TableFrame(4008, TableBuilder().I32(0, 1)),
      vxtest::MakeFrame(4009, vxtest::VideoPayload(1, 2, std::string("\0\0\0\1\x67", 5))),
      vxtest::MakeFrame(4010, {0x01, 0x02, 0x03}),
  };
  int i = 0;
  for (auto& f : frames) {
    // Binary mode keeps platforms that translate line ends from altering frame bytes.
    std::ofstream out(seeds / ("frame-" + std::to_string(i++)), std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    // Catches a failed open too, since writing to a stream that did not open leaves it in a failed
    // state.
    if (!out) return 1;
  }
  return 0;
}
