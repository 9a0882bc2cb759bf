#include "app/backend/download_pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "app/core/hash_util.h"

namespace {

constexpr size_t kBlock = DownloadPipe::kBlockBytes;

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// Whatever the pieces, the writer sees every byte once and in order, and the
// digest is that of the whole body.
TEST(DownloadPipe, WritesEveryPieceInOrderAndDigestsTheWhole) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  } cases[] = {
      {"nothing", {}},
      {"one small piece", {3}},
      {"transfer-sized pieces over many blocks", std::vector<size_t>(kBlock * 9 / 16384 + 1, 16384)},
      {"pieces ending on a block's edge", {kBlock - 1, 1, kBlock}},
      {"a piece larger than all blocks", {7, kBlock * (DownloadPipe::kBlocks + 2) + 5, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t n : c.pieces) total += n;
    const std::string body = Pattern(total);
    std::string written;
    DownloadPipe pipe(
        [&](const char* data, size_t size) {
          written.append(data, size);
          return true;
        },
        true);
    size_t at = 0;
    for (size_t n : c.pieces) {
      ASSERT_TRUE(pipe.put(body.data() + at, n));
      at += n;
    }
    ASSERT_TRUE(pipe.finish());
    EXPECT_TRUE(written == body) << written.size() << " of " << body.size();
    EXPECT_EQ(pipe.digestHex(), stringMd5Hex(body));
    EXPECT_TRUE(pipe.finish());
  }
}

TEST(DownloadPipe, DigestsOfKnownTexts) {
  for (const auto& [text, md5] : std::vector<std::pair<std::string, std::string>>{
           {"", "d41d8cd98f00b204e9800998ecf8427e"}, {"abc", "900150983cd24fb0d6963f7d28e17f72"}}) {
    DownloadPipe pipe([](const char*, size_t) { return true; }, true);
    ASSERT_TRUE(pipe.put(text.data(), text.size()));
    ASSERT_TRUE(pipe.finish());
    EXPECT_EQ(pipe.digestHex(), md5);
  }
  DownloadPipe plain([](const char*, size_t) { return true; }, false);
  ASSERT_TRUE(plain.put("abc", 3));
  ASSERT_TRUE(plain.finish());
  EXPECT_EQ(plain.digestHex(), "");
}

// A failed write stops the transfer within the blocks in flight, nothing is
// written after it, and the pipe reports the failure with no digest.
TEST(DownloadPipe, AFailedWriteEndsThePipe) {
  int writes = 0;
  DownloadPipe pipe(
      [&](const char*, size_t) {
        ++writes;
        return writes < 2;
      },
      true);
  const std::string piece = Pattern(16384);
  bool refused = false;
  // More than the first failing block plus every block that can be queued.
  const size_t limit = (DownloadPipe::kBlocks + 3) * (kBlock / piece.size());
  for (size_t i = 0; i < limit && !refused; ++i) refused = !pipe.put(piece.data(), piece.size());
  EXPECT_TRUE(refused);
  EXPECT_FALSE(pipe.finish());
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(pipe.digestHex(), "");
}

// A producer outrunning a slow writer waits for a free block rather than
// growing; a pipe dropped unfinished discards what is queued and returns.
TEST(DownloadPipe, BoundedWhileTheWriterLagsAndDroppedWithoutWaitingForIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writes{0};
  auto pipe = std::make_unique<DownloadPipe>(
      [&](const char*, size_t) {
        released.wait();
        ++writes;
        return true;
      },
      false);
  const std::string block = Pattern(kBlock);
  std::atomic<int> put{0};
  std::thread producer([&] {
    for (int i = 0; i < DownloadPipe::kBlocks + 2; ++i) {
      if (!pipe->put(block.data(), block.size())) break;
      ++put;
    }
  });
  // The writer holds one block and the rest are queued: the producer stops
  // at the limit until a block comes back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (put.load() < DownloadPipe::kBlocks && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(put.load(), DownloadPipe::kBlocks);
  release.set_value();
  producer.join();
  EXPECT_EQ(put.load(), DownloadPipe::kBlocks + 2);
  pipe.reset();
  EXPECT_LE(writes.load(), DownloadPipe::kBlocks + 2);
}

}  // namespace
