// The update package downloads under "/files/update/" and the cloud files
// list ("cloudFile/selectFilesByUserId").
#include <algorithm>
#include <cstring>
#include <thread>

#include <openssl/evp.h>

#include "testing/fake_service/fake_service.h"

namespace vxtest {

namespace {

// Serves made-up update packages whose bytes are computed from their offset, so nothing is stored
// and a package can have whatever size the query asks for. The download bodies, UpdatePackageBytes
// and UpdatePackageMd5 share one generator, which lets a test compare what it received with what
// was sent. Each package name selects a mode that decides how the body is paced, framed or
// altered. A stream that finds its client gone adds to downloads_closed_ under mutex_ and wakes
// WaitForDownloadClosed through records_cv_. The cloud files list reads cloud_files_ under the
// same mutex.
constexpr size_t kPiece = 64 * 1024;
constexpr size_t kBlock = 1 << 20;

// One mebibyte of pseudo-random bytes; the package repeats it, each
// mebibyte XORed with its own index, so every size is cheap to make.
const std::string& Block() {
  // Built once, on the first call; initialization of a function-local static is thread-safe, so
  // concurrent downloads can share it. The fixed seed gives the same bytes in every run.
  static const std::string block = [] {
    std::string b(kBlock, '\0');
    uint32_t x = 2463534242u;
    for (char& c : b) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x >> 24);
    }
    return b;
  }();
  return block;
}

void Fill(char* out, int64_t offset, size_t n) {
  const std::string& block = Block();
  for (size_t i = 0; i < n; ++i) {
    int64_t at = offset + static_cast<int64_t>(i);
    // Offset 1048577 is block[1] XOR 1. The index is cut to one byte, so the pattern starts over
    // after 256 MiB.
    out[i] = static_cast<char>(block[at % kBlock] ^ static_cast<char>(at / kBlock));
  }
}

int64_t SizeFrom(const std::string& query) {
  const std::string key = "size=";
  size_t at = query.find(key);
  if (at == std::string::npos) return FakeService::kUpdatePackageSize;
  // atoll stops at the first non-digit: "size=4096&chunked=1" gives 4096. Zero, negative or
  // non-numeric text falls back to the default size.
  int64_t size = std::atoll(query.c_str() + at + key.size());
  return size > 0 ? size : FakeService::kUpdatePackageSize;
}

}  // namespace

std::string FakeService::UpdatePackageBytes(int64_t offset, size_t n) {
  std::string out(n, '\0');
  Fill(out.data(), offset, n);
  return out;
}

// Hashes piece by piece, so memory stays at one block whatever the size. A size of 2.5 MiB takes
// two full pieces and one of 524288 bytes.
std::string FakeService::UpdatePackageMd5(int64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  std::string piece(kBlock, '\0');
  for (int64_t at = 0; at < size; at += static_cast<int64_t>(kBlock)) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kBlock), size - at));
    Fill(piece.data(), at, n);
    EVP_DigestUpdate(ctx, piece.data(), n);
  }
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d, &len);
  EVP_MD_CTX_free(ctx);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

size_t FakeService::DownloadsClosedByPeer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloads_closed_;
}

// The count is never reset here, so a close that happened before the call also counts. Returns
// false if fewer than n were seen by the timeout.
bool FakeService::WaitForDownloadClosed(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return records_cv_.wait_for(lock, timeout, [&] { return downloads_closed_ >= n; });
}

void FakeService::NoteDownloadClosed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++downloads_closed_;
  }
  // Notified after the lock is released, so a woken waiter need not block on mutex_ again.
  records_cv_.notify_all();
}

void FakeService::RegisterUpdateRoutes() {
  enum Mode { kNormal, kSlow, kStalled, kChunked, kWrong };
  struct Entry {
    const char* name;
    Mode mode;
  } entries[] = {{"vantorix.deb", kNormal}, {"slow.deb", kSlow},    {"stalled.deb", kStalled},
                 {"chunked.deb", kChunked}, {"wrong.deb", kWrong}};
  for (const Entry& e : entries) {
    // A copy for the handler to capture, because entries is gone once registration returns.
    const Mode mode = e.mode;
    AddRoute(std::string(kUpdatePath) + e.name, kOpen, [this, mode](const Call& call) {
      const int64_t size = SizeFrom(call.request.query);
      const bool chunked = mode == kChunked || call.request.query.find("chunked=1") != std::string::npos;
      auto body = [this, mode, size](const StreamIo& io) {
        std::string piece(kPiece, '\0');
        // Slow downloads go out in about twenty pieces: 1000 bytes in steps of 50. The floor of 1
        // keeps sizes below 20 moving, where the division gives 0.
        const int64_t slowStep = std::max<int64_t>(1, size / 20);
        const int64_t stallAt = size / 2;
        int64_t at = 0;
        bool stalled = false;
        while (at < size) {
          int64_t limit = mode == kSlow ? slowStep : static_cast<int64_t>(kPiece);
          // Cuts the piece so that it ends exactly at the halfway point, where the stall begins.
          if (mode == kStalled && !stalled) limit = std::min(limit, stallAt - at);
          size_t n = static_cast<size_t>(std::min<int64_t>(limit, size - at));
          // A slow step exceeds the 64 KiB buffer once the size passes about 1.25 MiB.
          if (n > piece.size()) piece.resize(n);
          Fill(piece.data(), at, n);
          // The wrong package differs from the right one in its last byte.
          if (mode == kWrong && at + static_cast<int64_t>(n) == size) piece[n - 1] = static_cast<char>(~piece[n - 1]);
          // n is 0 when a stalled package is one byte long, as its halfway point is 0; the stall
          // below then sets the flag and the loop goes on.
          if (n > 0 && !io.write(piece.data(), n)) {
            NoteDownloadClosed();
            return;
          }
          at += static_cast<int64_t>(n);
          if (mode == kSlow && at < size) {
            io.wait_release(std::chrono::milliseconds(kUpdateSlowPieceMs));
            if (io.peer_closed()) {
              NoteDownloadClosed();
              return;
            }
          }
          if (mode == kStalled && !stalled && at >= stallAt) {
            stalled = true;
            // Holds the rest until released; a client that gives up is seen
            // closing the connection.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            // Short waits let a closed connection be noticed within about 20 ms. Running out of
            // time ends the body without counting a close.
            while (!io.wait_release(std::chrono::milliseconds(20))) {
              if (io.peer_closed()) {
                NoteDownloadClosed();
                // The release may still come; nothing more is sent.
                return;
              }
              if (std::chrono::steady_clock::now() > end) return;
            }
            // The client may have left just as the release came, so this is checked again before
            // more is sent.
            if (io.peer_closed()) {
              NoteDownloadClosed();
              return;
            }
          }
        }
      };
      return HttpReply(200, "", "application/octet-stream").Stream(chunked ? -1 : size, body);
    });
  }
  AddRoute(std::string(kUpdatePath) + "missing.deb", kOpen, [](const Call&) {
    return HttpReply(404, "<!DOCTYPE html><html><body><h1>Not Found</h1></body></html>", "text/html");
  });

  // {"operType": 2}: the session user's finished files, oldest first.
  AddRoute("/vantorix/api/cloudFile/selectFilesByUserId", kSession, [this](const Call& call) {
    if (!call.json.isObject() || !call.json["operType"].isInt() || call.json["operType"].asInt() != 2)
      return Reply(500, "参数错误");
    Json::Value data(Json::arrayValue);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, f] : cloud_files_) {
      // Files registered but not yet reported finished stay out of the list.
      if (f.userId != call.userId || !f.finished) continue;
      Json::Value v(Json::objectValue);
      v["apkInfo"] = f.apkInfo;
      v["downloadUrl"] = f.downloadUrl;
      v["fileId"] = Json::Int64(f.fileId);
      v["fileMd5"] = f.fileMd5;
      v["fileName"] = f.fileName;
      v["fileSize"] = Json::Int64(f.fileSize);
      v["fileType"] = f.fileType;
      v["iconUrl"] = f.iconUrl;
      v["userId"] = Json::Int64(f.userId);
      data.append(v);
    }
    return Ok(data);
  });
}

}  // namespace vxtest
