// Hands a download's body to a thread of its own that writes it out and
// digests it, so that the transfer's thread only copies each piece and goes
// back to reading the socket: the digest and the disk no longer hold up the
// transfer, and a large package arrives about as fast as a plain save.
//
// Pieces are gathered into a few fixed blocks (memory stays bounded however
// large the body); put() waits while every block is still being written.
// One producer thread calls put() and finish(); the destructor stops the
// writer and waits for it (it has at most the blocks in flight to drop).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/hash_util.h"

class DownloadPipe {
 public:
  // `write` gets every byte in order on the writer thread; false stops the
  // pipe. With `digest` the bytes written are also MD5-summed.
  using WriteFn = std::function<bool(const char* data, size_t size)>;
  // Blocks small enough to still be in the cache when the writer copies
  // them into the file and digests them; enough of them to ride out a
  // writer that falls behind for a moment.
  static constexpr size_t kBlockBytes = size_t(64) << 10;
  static constexpr int kBlocks = 32;

  DownloadPipe(WriteFn write, bool digest);
  ~DownloadPipe();
  DownloadPipe(const DownloadPipe&) = delete;
  DownloadPipe& operator=(const DownloadPipe&) = delete;

  // Queues a copy of the bytes; false once a write has failed (or the pipe
  // was finished), which the caller takes as the end of the transfer.
  bool put(const char* data, size_t size);
  // Writes out what is queued and waits for it; true when every byte given
  // was written. Further calls return the same answer.
  bool finish();
  // The MD5 of every byte written, 32 lower-case hex digits; empty without
  // a digest or before a successful finish().
  std::string digestHex() const { return digest_hex_; }

 private:
  struct Block {
    std::vector<char> bytes;
    size_t used = 0;
  };
  void Run();
  bool Hand(std::unique_ptr<Block> block);
  void Stop();

  WriteFn write_;
  std::unique_ptr<Md5Stream> md5_;
  std::unique_ptr<Block> filling_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Block>> full_;  // waiting for the writer
  std::vector<std::unique_ptr<Block>> free_;  // written, to be refilled
  int blocks_made_ = 0;
  bool closing_ = false;  // no more blocks will come
  bool failed_ = false;   // a write returned false
  bool writer_done_ = false;

  bool finished_ = false;
  bool ok_ = false;
  std::string digest_hex_;
  std::thread writer_;
};
