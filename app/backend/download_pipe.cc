/*
 * Passes a byte stream from the thread that calls put to a writer thread through a limited set of
 * reused blocks. put fills a block and Hand queues it on full_; Run writes it, adds it to the MD5
 * when wanted and returns it to free_. The queues and flags are shared under mutex_, but filling_
 * is used without it, so put and finish must not run at the same time. finish drains the queue,
 * while Stop discards it.
 */
#include "app/backend/download_pipe.h"

#include <algorithm>

DownloadPipe::DownloadPipe(WriteFn write, bool digest)
    : write_(std::move(write)), md5_(digest ? std::make_unique<Md5Stream>() : nullptr) {
  writer_ = std::thread([this] { Run(); });
}

DownloadPipe::~DownloadPipe() { Stop(); }

void DownloadPipe::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Whatever is still queued is not wanted any more.
    if (!finished_) failed_ = true;
    closing_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void DownloadPipe::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return !full_.empty() || closing_; });
    if (full_.empty()) break;
    std::unique_ptr<Block> block = std::move(full_.front());
    full_.pop_front();
    bool skip = failed_;
    // Writing and hashing run unlocked, so put can fill another block meanwhile; after a failure
    // blocks are only recycled.
    lock.unlock();
    bool ok = skip || write_(block->bytes.data(), block->used);
    if (ok && !skip && md5_) md5_->update(block->bytes.data(), block->used);
    block->used = 0;
    lock.lock();
    if (!ok) failed_ = true;
    free_.push_back(std::move(block));
    changed_.notify_all();
  }
  writer_done_ = true;
  changed_.notify_all();
}

bool DownloadPipe::Hand(std::unique_ptr<Block> block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return false;
  full_.push_back(std::move(block));
  changed_.notify_all();
  return true;
}

bool DownloadPipe::put(const char* data, size_t size) {
  while (size > 0) {
    if (!filling_) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (finished_ || failed_) return false;
      if (free_.empty() && blocks_made_ < kBlocks) {
        ++blocks_made_;
        auto block = std::make_unique<Block>();
        block->bytes.resize(kBlockBytes);
        free_.push_back(std::move(block));
      }
      // With kBlocks blocks in use put waits here, which holds a fast source to the writer's pace.
      changed_.wait(lock, [this] { return !free_.empty() || failed_; });
      if (failed_) return false;
      filling_ = std::move(free_.back());
      free_.pop_back();
    }
    size_t n = std::min(size, filling_->bytes.size() - filling_->used);
    std::copy_n(data, n, filling_->bytes.data() + filling_->used);
    filling_->used += n;
    data += n;
    size -= n;
    // Moving filling_ out leaves it null: with 30 bytes of room and 50 given, 30 complete this
    // block and the loop fetches another for 20.
    if (filling_->used == filling_->bytes.size() && !Hand(std::move(filling_))) return false;
  }
  return true;
}

bool DownloadPipe::finish() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (finished_) return ok_;
  }
  bool handed = !filling_ || filling_->used == 0 || Hand(std::move(filling_));
  filling_.reset();
  {
    std::unique_lock<std::mutex> lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return writer_done_; });
    finished_ = true;
    ok_ = handed && !failed_;
  }
  writer_.join();
  if (ok_ && md5_) digest_hex_ = md5_->finalHex();
  return ok_;
}
