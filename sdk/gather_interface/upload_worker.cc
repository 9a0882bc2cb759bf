// The upload worker "MessageCollect": the statistics key pair, the walk of
// the queue, and the log and dump uploads through the client's callbacks.
#include <chrono>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sdk/base/base.h"
#include "sdk/gather_interface/gather_control.h"

namespace gather_interface {

using gate_interface::IGateInterface;
using gate_interface::MessageCollectReq;

namespace {

// Runs the worker thread that sends queued statistics records in order, first uploading a log or
// dump where a record calls for one. UploadLoop loads the key pair, then calls WalkQueue, which
// sends plain records and requests an upload configuration for a log-bearing one. The client's
// callbacks carry on from there: the configuration reply starts the HTTP upload, the read callback
// feeds it, and its end marks the records done for the next walk to send. Worker and callbacks
// share queue_ under queue_lock_ and recognise an upload by its tag, which must match the front
// record.
bool IsLogBearing(const MessageCollectReq& req) {
  return req.metricType == gate_interface::ERROR_INFO &&
         (req.collectType == gate_interface::SDK_ERROR ||
          req.collectType == gate_interface::CONNECT_ERROR);
}

// The client takes a pair only when both halves can be used.
bool UsablePair(const std::string& key, const std::string& secret) {
  // A secret of 8 bytes is refused because nothing would remain inside the wrapping; 9 bytes is
  // the least accepted.
  return !key.empty() && secret.size() > 8;  // 3 + 5 wrapping characters around the secret
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

// The configured folder wins, then the logger's own, and the current directory if the logger names
// none.
std::string WriterFolder(const std::string& configured) {
  if (!configured.empty()) return configured;
  std::string folder;
  base::IBaseLogInterface::GetLogInstance()->GetLogPath(folder);
  return folder.empty() ? "." : folder;
}

}  // namespace

std::string CGatherControl::LogFolder() const {
  return WriterFolder(options_.log_folder);
}

// The SDK writes its dumps into its log folder.
std::string CGatherControl::DumpFolder() const {
  return WriterFolder(options_.dump_folder);
}

// Clearing the pointer makes a second call harmless, which matters because reading, finishing and
// sending may each close the same record.
void CGatherControl::CloseFile(PendingRecord& e) {
  if (e.file != nullptr) {
    std::fclose(e.file);
    e.file = nullptr;
  }
}

// The guard is rebuilt from the current folders on each call, so a change of the logger's path
// takes effect at the next check.
bool CGatherControl::MayUpload(const std::string& path) const {
  const FileGuard guard(LogFolder(), DumpFolder());
  return guard.Classify(path) != FileKind::kNone;
}

void CGatherControl::UploadLoop() {
  base::SetThreadName("MessageCollect");
  std::shared_ptr<IGateInterface> gate;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    gate = gate_;
  }
  // The client is copied under the lock but waited for without it, so that the queue stays usable
  // meanwhile.
  if (gate) gate->WaitReady(1000);
  LoadStatisticsKey();
  while (running_.load()) {
    std::unique_lock<std::mutex> lock(queue_lock_);
    // The wait also ends after walk_interval_ms without a notification. That timed walk is what
    // notices an upload whose callback never came.
    queue_cv_.wait_for(lock, std::chrono::milliseconds(options_.walk_interval_ms),
                       [this] { return notified_ || !running_.load(); });
    const bool notified = notified_;
    notified_ = false;
    // A wake-up for shutdown still walks the queue once if records are left; with an empty queue
    // the loop just ends.
    if ((notified && running_.load()) || !queue_.empty()) WalkQueue();
  }
}

void CGatherControl::LoadStatisticsKey() {
  auto store = Store();
  if (!store) return;
  std::string key, secret;
  // Only a positive result with a usable pair ends the search here. An error, no row or an
  // unusable pair leads to a request to the service, whose answer arrives in
  // OnGetStatMessageSecurityTokenRsp.
  const int rc = store->SelectMessageCollectKey(key, secret);
  if (rc == -1) base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]select message collect key error");
  if (rc > 0 && UsablePair(key, secret)) {
    IGateInterface::SetStatMessageSecurityToken(key.c_str(), secret.c_str());
    return;
  }
  std::shared_ptr<IGateInterface> gate;
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    gate = gate_;
  }
  if (gate) gate->GetStatMessageSecurityToken(std::make_shared<gate_interface::BaseReq>(), nullptr,
                                              nullptr);
}

// Needs queue_lock_ held. The record leaves the queue whether or not there is a client to take it,
// and references to it end here; the caller goes on with the returned iterator.
std::list<PendingRecord>::iterator CGatherControl::Send(
    std::list<PendingRecord>::iterator it, const std::shared_ptr<IGateInterface>& gate) {
  CloseFile(*it);
  if (gate) gate->StatMessageCollect(it->req, nullptr, nullptr);
  return queue_.erase(it);
}

// Needs queue_lock_ held, as in UploadLoop. Records ahead of an upload are sent or dropped before
// it is requested, so the uploading record is the front one, which the callbacks rely on. For a
// log record A followed by plain B and C, one walk requests A's log and gives all three the same
// tag; a walk after the upload sends them in that order.
void CGatherControl::WalkQueue() {
  std::shared_ptr<IGateInterface> gate = gate_;
  bool requested = false;
  std::string requested_tag, requested_path;
  for (auto it = queue_.begin(); it != queue_.end();) {
    PendingRecord& e = *it;
    if (e.done) {
      it = Send(it, gate);
      continue;
    }
    if (e.in_progress) {
      // A lost callback must not hold up every later record for good.
      if (MonotonicMs() - e.started_ms >= options_.upload_timeout_ms) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]upload with seq[%s] timed out",
                       e.seq.c_str());
        // This sets e.done, so the next pass of the loop sees the same record again and sends it
        // without waiting further.
        MarkUploadDoneLocked(e.seq);
        continue;
      }
      // One upload runs at a time, and later records wait behind it to keep their order.
      break;
    }
    if (!requested) {
      if (!IsLogBearing(*e.req)) {
        it = Send(it, gate);
        continue;
      }
      // A record that arrives with a tag brings its own file path as well; otherwise the current
      // log file is taken under a new tag.
      const bool own_seq = !e.seq.empty();
      std::string tag, path;
      if (own_seq) {
        tag = e.seq;
        path = e.path;
      } else {
        auto log = base::IBaseLogInterface::GetLogInstance();
        log->Flush();
        log->GetLogFilePath(path);
        // The number goes up with each attempt, so a late callback from an earlier log upload
        // can't match a newer one.
        tag = kLogUploadPrefix + std::to_string(upload_seq_++);
      }
      if (!gate) {
        CloseFile(e);
        it = queue_.erase(it);
        continue;
      }
      // instanceNo is read from data below, so a record without data goes out with no upload.
      if (!e.req->data) {
        it = Send(it, gate);
        continue;
      }
      // A refused path costs the record its upload, not its delivery.
      if (!MayUpload(path)) {
        if (!path.empty()) {
          base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]refused to upload [%s]", path.c_str());
        }
        it = Send(it, gate);
        continue;
      }
      auto config = std::make_shared<gate_interface::GetLogUploadConfigReq>();
      config->instanceNo = e.req->data->instanceNo;
      if (gate->GetLogReportConfig(config, tag.c_str(), nullptr) != 0) {
        base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]GetLogReportConfig failed");
        it = Send(it, gate);
        continue;
      }
      requested = true;
      requested_tag = tag;
      requested_path = path;
      e.in_progress = true;
      e.started_ms = MonotonicMs();
      // A record with its own file shares that upload with nobody, so the walk stops and the rest
      // wait.
      if (own_seq) break;
      // The lock is still held here, so the configuration callback can't look for the tag before
      // it is set.
      e.seq = tag;
      e.path = path;
      ++it;
      continue;
    }
    // Every record queued behind a log upload goes with that upload.
    if (!e.seq.empty()) break;  // tied to an upload of its own, which comes later
    e.seq = requested_tag;
    e.path = requested_path;
    e.in_progress = true;
    e.started_ms = MonotonicMs();
    ++it;
  }
}

// Needs queue_lock_ held. It marks the whole group that shares the tag, not just the front record.
// A tag that matches nothing merely causes one more walk.
void CGatherControl::MarkUploadDoneLocked(const std::string& tag) {
  for (PendingRecord& e : queue_) {
    if (e.seq != tag) continue;
    e.done = true;
    CloseFile(e);
  }
  notified_ = true;
}

// Takes queue_lock_ itself, and the mutex isn't recursive, so callers must release it first; code
// that already holds it uses MarkUploadDoneLocked. Notifying after the unlock spares the worker
// from waking into a held lock.
void CGatherControl::MarkUploadDone(const std::string& tag) {
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    MarkUploadDoneLocked(tag);
  }
  queue_cv_.notify_one();
}

void CGatherControl::OnGetStatMessageSecurityTokenRsp(
    gate_interface::HttpReqResult, int32_t, std::shared_ptr<gate_interface::BaseReq>,
    std::shared_ptr<gate_interface::SecurityTokenRsp> rsp, const char*, void*) {
  if (!rsp || rsp->code != 0) return;
  // A pair the client can't use would be reloaded by every later run and
  // lock the statistics out for good.
  if (!UsablePair(rsp->accessKey, rsp->accessSecretKey)) {
    base::LogWrite(base::LOG_LEVEL_WARN,
                   "[collect]security token reply without a usable pair (key %zu, secret %zu bytes)",
                   rsp->accessKey.size(), rsp->accessSecretKey.size());
    return;
  }
  // The client has the pair before the store shows it.
  IGateInterface::SetStatMessageSecurityToken(rsp->accessKey.c_str(),
                                              rsp->accessSecretKey.c_str());
  // Without a store the pair serves this run alone.
  if (auto store = Store()) {
    store->InsertMessageCollectKey(rsp->accessKey.data(), rsp->accessKey.size(),
                                   rsp->accessSecretKey.data(), rsp->accessSecretKey.size());
  }
}

// Only a started upload returns without marking the tag done, since OnUploadFile will do that. The
// other ways out mark it at once, so the records go out without their file instead of waiting for
// the timeout.
void CGatherControl::OnGetLogReportConfigRsp(
    gate_interface::HttpReqResult result, int32_t http_status,
    std::shared_ptr<gate_interface::GetLogUploadConfigReq>,
    std::shared_ptr<gate_interface::LogReportConfigRsp> rsp, const char* tag_text, void*) {
  const std::string tag = tag_text ? tag_text : "";
  if (result != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]GetLogReportConfig failed");
  } else if (http_status != 200) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]GetLogReportConfig get http code [%d]",
                   http_status);
  } else if (!rsp || rsp->code != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]GetLogReportConfig get res code [%d]",
                   rsp ? rsp->code : -1);
  } else {
    std::unique_lock<std::mutex> lock(queue_lock_);
    // The reply may come after the timeout, when the records have already been sent and another
    // one is at the front; starting an upload then would tie this configuration to the wrong file.
    if (queue_.empty() || queue_.front().seq != tag || queue_.front().done || !gate_) {
      lock.unlock();
      MarkUploadDone(tag);
      return;
    }
    PendingRecord& front = queue_.front();
    base::IBaseLogInterface::GetLogInstance()->Flush();
    struct stat st;
    if (::stat(front.path.c_str(), &st) != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]stat file [%s] failed", front.path.c_str());
      lock.unlock();
      MarkUploadDone(tag);
      return;
    }
    // The size is fixed at this moment. The Content-Length header, HttpUpload and the limit in
    // OnReadUploadData all use it and have to agree, even if the log grows afterwards.
    front.file_size = static_cast<int64_t>(st.st_size);
    front.bytes_read = 0;
    if (!rsp->method.empty() && rsp->method != "PUT") {
      base::LogWrite(base::LOG_LEVEL_WARN, "[collect]log report method [%s] ignored, uploading with PUT",
                     rsp->method.c_str());
    }
    std::vector<std::string> headers;
    bool clean = !HasLineBreak(rsp->url);
    for (const auto& h : rsp->headers) {
      // Header lines go out verbatim; a line break would smuggle in others.
      if (HasLineBreak(h.key) || HasLineBreak(h.value)) clean = false;
      headers.push_back(h.key + ":" + h.value);
    }
    if (!clean) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]log report config holds a line break");
      lock.unlock();
      MarkUploadDone(tag);
      return;
    }
    headers.push_back("Content-Length:" + std::to_string(front.file_size));
    // The lock stays held during the call, so a read callback on another thread waits until the
    // configuration id below is set. A client that called back from inside HttpUpload would
    // deadlock.
    const int32_t rc = gate_->HttpUpload(rsp->url.c_str(), options_.upload_request_timeout_ms,
                                         headers, front.file_size, tag.c_str(), nullptr);
    if (rc != 0) {
      base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]UploadFile failed, nRet = %d", rc);
      lock.unlock();
      MarkUploadDone(tag);
      return;
    }
    // Records sharing the tag stand together at the front, so the first different one ends the
    // group. They are sent only after the upload, and so carry the id.
    for (PendingRecord& e : queue_) {
      if (e.seq != tag) break;
      e.req->logReportConfigId = rsp->logReportConfigId;
    }
    return;
  }
  MarkUploadDone(tag);
}

// Returns the number of bytes placed in buffer, where 0 means there is nothing more to send. The
// file is opened at the first call and stays open in the record between calls.
size_t CGatherControl::OnReadUploadData(const char* tag_text, char* buffer, size_t size,
                                        size_t nitems, void*) {
  const std::string tag = tag_text ? tag_text : "";
  std::lock_guard<std::mutex> lock(queue_lock_);
  if (queue_.empty() || queue_.front().seq != tag || queue_.front().done) {
    base::LogWrite(base::LOG_LEVEL_ERROR,
                   "[collect]Can not get MessageCollect info while read file with seq[%s]",
                   tag.c_str());
    return 0;
  }
  PendingRecord& front = queue_.front();
  if (front.file == nullptr) {
    // The file is closed once fully read, so without this test a further call would reopen it and
    // send it again from the start. An empty file ends here without being opened.
    if (front.bytes_read >= front.file_size) return 0;
    // O_NOFOLLOW makes the open fail if the path's last part is a symbolic link, which a check of
    // the path's text alone wouldn't show.
    const int fd = ::open(front.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    front.file = fd >= 0 ? ::fdopen(fd, "rb") : nullptr;
    if (front.file == nullptr) {
      // When fdopen fails, the descriptor still belongs to this code and would leak.
      if (fd >= 0) ::close(fd);
      base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]open file [%s] failed", front.path.c_str());
      MarkUploadDoneLocked(tag);
      queue_cv_.notify_one();
      return 0;
    }
  }
  // Never more than announced: a log file keeps growing while it is sent.
  size_t want = 0;
  // Guards the product against overflow; the huge value is then cut down to the remaining bytes.
  if (size != 0 && nitems > SIZE_MAX / size) {
    want = SIZE_MAX;
  } else {
    want = size * nitems;
  }
  const int64_t remaining = front.file_size - front.bytes_read;
  if (remaining <= 0) {
    CloseFile(front);
    return 0;
  }
  // With 1000 bytes announced, 900 sent and room for 16384, only 100 are read.
  if (static_cast<uint64_t>(remaining) < want) want = static_cast<size_t>(remaining);
  const size_t got = std::fread(buffer, 1, want, front.file);
  front.bytes_read += static_cast<int64_t>(got);
  if (std::feof(front.file) || std::ferror(front.file) || front.bytes_read >= front.file_size) {
    CloseFile(front);
  }
  return got;
}

// Finishes the upload whatever its outcome: a failure is logged, and the records are then sent
// without another attempt.
void CGatherControl::OnUploadFile(gate_interface::HttpReqResult result, int32_t http_status,
                                  const char* tag_text, void*) {
  const std::string tag = tag_text ? tag_text : "";
  if (result != 0) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]OnUploadFile failed");
  } else if (http_status != 200) {
    base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]OnUploadFile get http code [%d]", http_status);
  }
  {
    std::lock_guard<std::mutex> lock(queue_lock_);
    // After a timeout the front may be a different record, whose file must be neither closed nor
    // deleted on behalf of this tag.
    if (!queue_.empty() && queue_.front().seq == tag) {
      PendingRecord& front = queue_.front();
      CloseFile(front);
      if (front.delete_after_upload) {
        const FileGuard guard(LogFolder(), DumpFolder());
        // A dump leaves the disk only once the service has it.
        if (result != 0 || http_status < 200 || http_status > 299) {
          base::LogWrite(base::LOG_LEVEL_WARN, "[collect]keep [%s] after its failed upload",
                         front.path.c_str());
        } else if (guard.Classify(front.path) == FileKind::kDump) {
          ::unlink(front.path.c_str());
        } else {
          base::LogWrite(base::LOG_LEVEL_ERROR, "[collect]refused to delete [%s]",
                         front.path.c_str());
        }
      }
    }
  }
  // Called outside the block above, because MarkUploadDone locks queue_lock_ again.
  MarkUploadDone(tag);
}

}  // namespace gather_interface
