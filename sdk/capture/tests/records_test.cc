// The listing's rules (names, formats, subtypes), the capture information
// and the delivery object, without devices.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/capture/capture.h"
#include "sdk/capture/capture_internal.h"
#include "sdk/capture/session.h"
#include "sdk/capture/tests/test_support.h"

namespace capture {
namespace {

using detail::RawDevice;
using detail::RawFormat;

// Formats are built by hand from a size and a frame time. The tests below expect 333333 to give 33
// ms and 400000 to give 40 ms, so one unit is 100 ns.
RawFormat Video(const GUID& subtype, int w, int h, int64_t timePerFrame) {
  RawFormat f;
  f.subtype = subtype;
  f.width = w;
  f.height = h;
  f.timePerFrame = timePerFrame;
  return f;
}

// The byte rate is worked out from the other values, as for plain uncompressed samples: 48000 * 2
// * 16 / 8 gives the 192000 that the audio test expects back.
RawFormat Audio(const GUID& subtype, int channels, int rate, int bits) {
  RawFormat f;
  f.subtype = subtype;
  f.channels = channels;
  f.samplesPerSec = rate;
  f.bitsPerSample = bits;
  f.avgBytesPerSec = rate * channels * bits / 8;
  return f;
}

// The numbers are written out instead of using the enum names, so a renumbered capture type fails
// here. An identifier without a capture type must map to 0, and SubtypeText must still print it.
TEST(CaptureSubtypes, MapToCaptureTypesAndPrintInRegistryForm) {
  struct Case {
    GUID subtype;
    int type;
    const char* text;
  } cases[] = {
      {detail::kSubtypeYUY2, 1, "{32595559-0000-0010-8000-00AA00389B71}"},
      {detail::kSubtypeRGB24, 2, "{E436EB7D-524F-11CE-9F53-0020AF0BA770}"},
      {detail::kSubtypeNV12, 3, "{3231564E-0000-0010-8000-00AA00389B71}"},
      {detail::kSubtypeH264, 4, "{34363248-0000-0010-8000-00AA00389B71}"},
      {detail::kSubtypeMJPG, 5, "{47504A4D-0000-0010-8000-00AA00389B71}"},
      {detail::kSubtypePCM, 6, "{00000001-0000-0010-8000-00AA00389B71}"},
      // 'YUYV' is not the YUY2 identifier, whatever its pixels are.
      {detail::FourccGuid(0x56595559), 0, "{56595559-0000-0010-8000-00AA00389B71}"},
  };
  // The registry text is attached to the first check, so a failure there says which subtype was
  // being mapped.
  for (const Case& c : cases) {
    EXPECT_EQ(detail::CaptureTypeOf(c.subtype), c.type) << c.text;
    EXPECT_EQ(detail::SubtypeText(c.subtype), c.text);
  }
}

// A back end that reports fixed devices.
class FixedBackend : public detail::Backend {
 public:
  // The devices are held by value and List hands out a copy, so repeated listings from one back
  // end give the same result.
  explicit FixedBackend(std::vector<RawDevice> devices) : devices_(std::move(devices)) {}
  std::vector<RawDevice> List(bool) override { return devices_; }
  // The tests here use the back end for listing. Opening reports kNotFound through the out
  // parameter together with a null source, so the caller has both the failure and its reason.
  std::unique_ptr<detail::Source> Open(bool, const RawDevice&, const RawFormat&, int,
                                       detail::OpenFailure& why, int&) override {
    why = detail::OpenFailure::kNotFound;
    return nullptr;
  }

 private:
  std::vector<RawDevice> devices_;
};

// Builds a camera with one YUY2 format. With readable set to false the device counts as one whose
// formats could not be read, which makes BuildDeviceList leave it out.
RawDevice Device(const std::string& path, const std::string& name, bool readable = true) {
  RawDevice d;
  d.path = path;
  d.name = name;
  d.formatsRead = readable;
  d.formats = {Video(detail::kSubtypeYUY2, 640, 480, 333333)};
  return d;
}

// Turns each inner vector into a back end of its own, in order, and returns the names the listing
// gives. An outer vector with two entries therefore tests how names carry over from one back end
// to the next.
std::vector<std::string> ListedNames(std::vector<std::vector<RawDevice>> perBackend) {
  std::vector<std::unique_ptr<FixedBackend>> owned;
  std::vector<detail::Backend*> backends;
  for (auto& devices : perBackend) {
    owned.push_back(std::make_unique<FixedBackend>(std::move(devices)));
    // The raw pointers stay valid while owned grows, since moving a unique_ptr does not move the
    // object it points to. owned must outlive the BuildDeviceList call.
    backends.push_back(owned.back().get());
  }
  auto list = detail::BuildDeviceList(false, backends);
  std::vector<std::string> names;
  for (const auto& info : list->infos) names.push_back(info.name);
  return names;
}

// A repeated name gets a suffix from a counter that does not start again for the next name. With
// A, A, B, B the second A takes 1, so the second B becomes B_2 and not B_1.
TEST(CaptureListing, MakesNamesUniqueWithOneCounterForTheWholeKind) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(ListedNames({{Device("/a", "N"), Device("/b", "N"), Device("/c", "N")}}),
            (Names{"N", "N_1", "N_2"}));
  EXPECT_EQ(ListedNames({{Device("/a", "A"), Device("/b", "A"), Device("/c", "B"),
                          Device("/d", "B")}}),
            (Names{"A", "A_1", "B", "B_2"}));
  // The counter runs across back ends of one kind.
  EXPECT_EQ(ListedNames({{Device("/a", "Cam")}, {Device("lavfi:x", "Cam")}}),
            (Names{"Cam", "Cam_1"}));
  // A device left out is not compared against: the next one keeps the plain
  // name. One left out after its name was extended has used up its number.
  EXPECT_EQ(ListedNames({{Device("/a", "Cam", false), Device("/b", "Cam")}}), (Names{"Cam"}));
  // The unreadable middle device is first renamed Cam_1 and then dropped, so the third one becomes
  // Cam_2 and the list shows a gap.
  EXPECT_EQ(ListedNames({{Device("/a", "Cam"), Device("/b", "Cam", false), Device("/c", "Cam")}}),
            (Names{"Cam", "Cam_2"}));
}

// Guards the link between infos and origins: the same index must lead to the shown record and to
// the back end and raw device it came from, or opening a listed entry would reach the wrong
// device.
TEST(CaptureListing, KeepsRecordsAndParamsTogether) {
  RawDevice cam = Device("/dev/video0", "Cam");
  cam.formats.push_back(Video(detail::kSubtypeNV12, 1280, 720, 400000));
  FixedBackend backend({cam, Device("/dev/video2", "Other")});
  auto list = detail::BuildDeviceList(false, {&backend});
  // The size checks are ASSERTs because the lines after them index into the arrays, which would
  // read out of range if records were missing.
  ASSERT_EQ(list->infos.size(), 2u);
  EXPECT_STREQ(list->infos[0].devicePath, "/dev/video0");
  ASSERT_EQ(list->infos[0].paramCount, 2u);
  EXPECT_EQ(list->infos[0].params[1].video.width, 1280);
  // A frame time of 400000 is 40 ms, or 25 frames a second. This also shows that the second format
  // pushed above kept its place.
  EXPECT_EQ(list->infos[0].params[1].video.frameInterval, 40);
  EXPECT_EQ(list->infos[1].paramCount, 1u);
  EXPECT_EQ(list->origins[1].backend, &backend);
  EXPECT_EQ(list->origins[1].device.path, "/dev/video2");
}

TEST(CaptureListing, EmptyKindIsLoggedAndGivesNoRecords) {
  auto& log = capture_test::LogFile::Get();
  // The log is shared by the whole process, so the mark is taken before the call and the search
  // covers just the lines written after it.
  const size_t mark = log.Mark();
  FixedBackend none({});
  auto list = detail::BuildDeviceList(true, {&none});
  EXPECT_TRUE(list->infos.empty());
  EXPECT_NE(log.Since(mark).find("[CAPTURE]CreateClassEnumerator for[mic] failed[1]"),
            std::string::npos);
}

TEST(CaptureListing, LongNamesAreCutOnACharacterBoundary) {
  std::string name;
  // Two-byte characters make the cut visible: 255 bytes would end in the middle of a character, so
  // FitName must stop at 254, which is 127 whole characters.
  for (int i = 0; i < 200; ++i) name += "\xC3\xA9";  // 400 bytes of U+00E9
  const std::string cut = detail::FitName(name);
  EXPECT_EQ(cut.size(), 254u);
  FixedBackend backend({Device("/a", name), Device("/b", name)});
  auto list = detail::BuildDeviceList(false, {&backend});
  ASSERT_EQ(list->infos.size(), 2u);
  EXPECT_EQ(std::string(list->infos[0].name), cut);
  // The suffix survives; the name is shortened to make room for it.
  const std::string second = list->infos[1].name;
  EXPECT_LE(second.size(), 255u);
  // Both devices have the same long name. With 255 bytes as the limit and two taken by the suffix,
  // at most 253 are left for the name, so it has to be shortened again before the suffix goes on.
  EXPECT_EQ(second.substr(second.size() - 2), "_1");
  EXPECT_EQ(second.compare(0, second.size() - 2, cut, 0, second.size() - 2), 0);
}

// Formats count as repeats when their finished records agree, not their raw values: 333333 and
// 333666 both become 33 ms, so the second is dropped although the device reported two frame times.
TEST(CaptureFormats, VideoRecordsInDeviceOrderWithoutRepeatsOrUnknownKinds) {
  auto& log = capture_test::LogFile::Get();
  const size_t mark = log.Mark();
  const GUID grey = detail::FourccGuid(0x30303859);
  const std::vector<RawFormat> formats = {
      Video(detail::kSubtypeYUY2, 640, 480, 333333),   // 0: 30 fps, 33 ms
      Video(detail::kSubtypeYUY2, 640, 480, 333666),   // 1: 29.97 fps, also 33 ms: repeat
      Video(detail::kSubtypeYUY2, 640, 480, 400000),   // 2: 25 fps, 40 ms
      Video(grey, 640, 480, 333333),                   // 3: no capture type
      Video(detail::kSubtypeRGB24, 320, -240, 666666), // 4: bottom-up, 66 ms
      Video(detail::kSubtypeRGB24, 320, 240, 666666),  // 5: same as 4 once the sign goes
      Video(detail::kSubtypeMJPG, 640, 480, 333333),   // 6
  };
  const std::vector<stCaptureParam> params = detail::VideoParamsOf(formats);
  // The index is the position in the raw list, not in the result. Dropping entries 1, 3 and 5
  // leaves 0, 2, 4 and 6, so an index can be used to find the device's own format again.
  struct Want {
    int w, h;
    int64_t interval;
    int type, index;
  } want[] = {{640, 480, 33, 1, 0}, {640, 480, 40, 1, 2}, {320, 240, 66, 2, 4},
              {640, 480, 33, 5, 6}};
  ASSERT_EQ(params.size(), std::size(want));
  for (size_t i = 0; i < params.size(); ++i) {
    EXPECT_EQ(params[i].video.width, want[i].w) << i;
    EXPECT_EQ(params[i].video.height, want[i].h) << i;
    EXPECT_EQ(params[i].video.frameInterval, want[i].interval) << i;
    EXPECT_EQ(params[i].video.captureType, want[i].type) << i;
    EXPECT_EQ(params[i].video.capsIndex, want[i].index) << i;
  }
  const std::string lines = log.Since(mark);
  EXPECT_NE(lines.find("[CAPTURE]Unknown subtype[{30303859-0000-0010-8000-00AA00389B71}]"),
            std::string::npos);
  // The logged line carries the raw index 4, the height without its sign, the interval in
  // milliseconds and the capture type, in that order.
  EXPECT_NE(lines.find("[CAPTURE][4][320*240][66][2][{E436EB7D-524F-11CE-9F53-0020AF0BA770}]"),
            std::string::npos);
}

TEST(CaptureFormats, AudioRecordsInDeviceOrderWithoutRepeatsOrUnknownKinds) {
  const std::vector<RawFormat> formats = {
      Audio(detail::kSubtypePCM, 2, 48000, 16),                // 0
      Audio(detail::kSubtypePCM, 2, 48000, 16),                // 1: repeat
      Audio(detail::FourccGuid(0x00000003), 2, 48000, 32),     // 2: float, no capture type
      Audio(detail::kSubtypePCM, 1, 16000, 16),                // 3
  };
  const std::vector<stCaptureParam> params = detail::AudioParamsOf(formats);
  // Entry 1 repeats entry 0 and entry 2 has no capture type, which leaves two records. The second
  // one keeps raw index 3, as the last check confirms.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].audio.channels, 2);
  EXPECT_EQ(params[0].audio.avgBytesPerSec, 192000);
  EXPECT_EQ(params[0].audio.samplesPerBuffer, 0);
  EXPECT_EQ(params[0].audio.captureType, CAPTURE_TYPE_PCM);
  EXPECT_EQ(params[0].audio.capsIndex, 0);
  EXPECT_EQ(params[1].audio.samplesPerSec, 16000);
  EXPECT_EQ(params[1].audio.capsIndex, 3);
}

// Bit depths of 8, 16 and 32 give sample formats 0, 1 and 2. A depth without a format of its own,
// such as 24 or 12, falls back to 0.
TEST(CaptureInfoRecord, FollowsTheOpenedRecord) {
  struct Case {
    int bits, sampleFormat;
  } cases[] = {{8, 0}, {16, 1}, {32, 2}, {24, 0}, {12, 0}};
  for (const Case& c : cases) {
    stCaptureParam p;
    // The record is cleared first, so the fields this test does not set are zero and not leftover
    // stack bytes.
    std::memset(&p, 0, sizeof(p));
    p.audio.channels = 2;
    p.audio.samplesPerSec = 44100;
    p.audio.bitsPerSample = c.bits;
    p.audio.captureType = CAPTURE_TYPE_PCM;
    const CaptureInfo info = detail::MakeCaptureInfo(true, p);
    EXPECT_EQ(info.type, 6);
    EXPECT_EQ(info.sampleFormat, c.sampleFormat) << c.bits;
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.channels, 2);
  }
  stCaptureParam v;
  std::memset(&v, 0, sizeof(v));
  v.video.width = 1280;
  v.video.height = 720;
  v.video.captureType = CAPTURE_TYPE_NV12;
  const CaptureInfo info = detail::MakeCaptureInfo(false, v);
  EXPECT_EQ(info.type, 3);
  EXPECT_EQ(info.width, 1280);
  EXPECT_EQ(info.height, 720);
  // A video record must not fill in the audio side, so the channel count stays 0.
  EXPECT_EQ(info.channels, 0);
}

// The low five bits of the byte after the start code give the unit type: 0x67 and 0x27 both give
// 7, while 0x65 gives 5 and 0x68 gives 8. The start code may have two or three zero bytes before
// the 1.
TEST(CaptureKeyFrame, RecognisesAStartCodeFollowedByASequenceParameterSet) {
  struct Case {
    std::vector<unsigned char> bytes;
    bool sps;
  } cases[] = {
      {{0, 0, 0, 1, 0x67, 0x42}, true},
      {{0, 0, 0, 1, 0x67}, true},
      {{0, 0, 0, 1, 0x27}, true},         // other nal_ref_idc, still type 7
      {{0, 0, 1, 0x67, 0x42, 0}, true},
      {{0, 0, 1, 0x67}, true},            // four bytes: the short form only
      {{0, 0, 0, 1}, false},              // four bytes: no room for the type
      {{0, 0, 1}, false},
      {{0, 0, 0, 1, 0x65, 0x88}, false},  // IDR slice without parameter sets
      {{0, 0, 0, 1, 0x68, 0xCE}, false},  // PPS
      {{0, 0, 1, 0x41, 0x9A}, false},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00}, false},
  };
  for (const Case& c : cases) {
    // The buffers have their exact lengths and no padding, so a read past the end in BeginsWithSps
    // can show up under a memory checker.
    EXPECT_EQ(detail::BeginsWithSps(c.bytes.data(), static_cast<int>(c.bytes.size())), c.sps)
        << "length " << c.bytes.size() << " byte3 " << int(c.bytes.size() > 3 ? c.bytes[3] : 0);
  }
}

// Records every call it gets; may run an action inside the call.
class Receiver : public ICaptureNotify {
 public:
  void OnCaptureData(std::shared_ptr<ICacpInterface> capture, unsigned char* data,
                     int length) override {
    sources.push_back(capture.get());
    // The bytes are copied because the pointer is good for the length of the call: Feed's buffer
    // is destroyed when Feed returns, and the tests compare the contents afterwards.
    buffers.emplace_back(data, data + length);
    // The action runs after the call has been recorded, so a receiver that changes the list from
    // inside still counts the buffer it was given.
    if (action) action();
  }
  std::vector<ICacpInterface*> sources;
  std::vector<std::vector<unsigned char>> buffers;
  std::function<void()> action;
};

std::vector<unsigned char> Sps() { return {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1E}; }
std::vector<unsigned char> Slice() { return {0, 0, 0, 1, 0x41, 0x9A, 0x02}; }

// Taking the bytes by value gives Deliver a writable buffer of its own and lets the tests pass a
// braced list.
void Feed(detail::SampleDelivery& d, std::vector<unsigned char> bytes) {
  d.Deliver(bytes.data(), static_cast<int>(bytes.size()));
}

// Slices sent before the first parameter set are dropped, since a decoder cannot start on them.
// Once a set has passed, later buffers go through unchecked, even two bytes without a start code.
TEST(CaptureDelivery, H264WaitsForTheFirstSequenceParameterSetOfEachSession) {
  auto owner = ICacpInterface::Create();
  auto r = std::make_shared<Receiver>();
  {
    detail::SampleDelivery session(owner, CAPTURE_TYPE_H264);
    session.Add(r);
    Feed(session, Slice());
    Feed(session, Slice());
    EXPECT_TRUE(r->buffers.empty());
    Feed(session, Sps());
    Feed(session, Slice());  // from now on without a start-code check
    Feed(session, {0x12, 0x34});
    ASSERT_EQ(r->buffers.size(), 3u);
    EXPECT_EQ(r->buffers[0], Sps());
    EXPECT_EQ(r->buffers[2], (std::vector<unsigned char>{0x12, 0x34}));
  }
  // The next session (a new Open) waits again.
  detail::SampleDelivery next(owner, CAPTURE_TYPE_H264);
  next.Add(r);
  Feed(next, Slice());
  // The receiver is shared with the first session, so its count runs on: still 3 after the slice
  // and 4 after the parameter set.
  EXPECT_EQ(r->buffers.size(), 3u);
  Feed(next, Sps());
  EXPECT_EQ(r->buffers.size(), 4u);
}

// A slice that an H.264 session would hold back is passed on at once for other types, so the wait
// depends on the capture type and not on the bytes.
TEST(CaptureDelivery, OtherKindsDeliverTheirFirstBuffer) {
  auto owner = ICacpInterface::Create();
  for (int type : {CAPTURE_TYPE_MJPG, CAPTURE_TYPE_YUY2, CAPTURE_TYPE_PCM}) {
    detail::SampleDelivery session(owner, type);
    auto r = std::make_shared<Receiver>();
    session.Add(r);
    Feed(session, Slice());
    EXPECT_EQ(r->buffers.size(), 1u) << type;
  }
}

TEST(CaptureDelivery, ReceiversInOrderOncePerBufferWithTheirCaptureObject) {
  auto owner = ICacpInterface::Create();
  detail::SampleDelivery session(owner, CAPTURE_TYPE_YUY2);
  std::vector<int> order;
  auto a = std::make_shared<Receiver>();
  auto b = std::make_shared<Receiver>();
  a->action = [&] { order.push_back(1); };
  b->action = [&] { order.push_back(2); };
  session.Add(a);
  session.Add(b);
  session.Add(a);  // already there
  session.Add(nullptr);
  // Adding a receiver twice or adding null leaves the list as it was, so a counts once and gets
  // one call for each buffer.
  EXPECT_EQ(session.ReceiverCount(), 2u);
  Feed(session, {1, 2, 3});
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  ASSERT_EQ(a->sources.size(), 1u);
  EXPECT_EQ(a->sources[0], owner.get());
  session.Remove(a);
  Feed(session, {4});
  // Buffer one gave 1 and 2. With a removed, buffer two adds just another 2.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));
}

TEST(CaptureDelivery, ChangesFromInsideACallbackTakeEffectWithTheNextBuffer) {
  auto owner = ICacpInterface::Create();
  detail::SampleDelivery session(owner, CAPTURE_TYPE_PCM);
  auto first = std::make_shared<Receiver>();
  auto second = std::make_shared<Receiver>();
  auto late = std::make_shared<Receiver>();
  // The first removes the second and adds another; the list lock is not
  // held during the calls, so neither deadlocks.
  first->action = [&] {
    session.Remove(second);
    session.Add(late);
  };
  session.Add(first);
  session.Add(second);
  Feed(session, {1});
  EXPECT_EQ(second->buffers.size(), 1u);  // the buffer being delivered still reaches it
  EXPECT_EQ(late->buffers.size(), 0u);
  // The action runs again here. Removing a receiver that has gone and adding one that is already
  // listed change nothing, so late gets this buffer once.
  Feed(session, {2});
  EXPECT_EQ(second->buffers.size(), 1u);
  EXPECT_EQ(late->buffers.size(), 1u);
}

TEST(CaptureDelivery, NothingIsDeliveredOnceTheCaptureObjectIsGone) {
  auto owner = ICacpInterface::Create();
  detail::SampleDelivery session(owner, CAPTURE_TYPE_YUY2);
  auto r = std::make_shared<Receiver>();
  session.Add(r);
  // This drops the last owning reference. The delivery object must not keep the capture object
  // alive, and it has no valid source to pass to the receivers after this point.
  owner.reset();
  Feed(session, {1});
  EXPECT_TRUE(r->buffers.empty());
}

}  // namespace
}  // namespace capture
