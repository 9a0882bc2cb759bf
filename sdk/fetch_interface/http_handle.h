// One transfer of the HTTP client service: a libcurl easy handle with its
// options, received data and the caller's callbacks.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sdk/fetch_interface/http_frame.h"

namespace fetch_interface {

class CHttpHandle : public IHttpHandleInterface,
                    public IAsynOperInterface,
                    public std::enable_shared_from_this<CHttpHandle> {
 public:
  static constexpr uint64_t kDefaultMaxResponseSize = 8ull * 1024 * 1024;

  CHttpHandle() = default;
  ~CHttpHandle() override;

  int32_t Init(const char* url, const char* tag, HttpMethod method,
               std::shared_ptr<IHttpHandleNotic> notic, uint32_t connect_timeout_ms,
               uint32_t timeout_ms, void* user) override;
  int32_t Disconnect() override;
  int32_t SetPostData(const std::string& data) override;
  void SetContext(std::shared_ptr<HttpReqParam> context) override;
  int32_t SendWebsocketData(std::shared_ptr<std::vector<uint8_t>> data, int32_t type,
                            size_t* sent) override;
  int32_t SetVerbose() override;
  int32_t SetOutputFile(const char* path) override;
  int32_t SetProgress(bool on) override;
  int32_t SetSslVerify(const char* ca_path) override;
  int32_t SetHeaders(const std::vector<std::string>& headers) override;
  int32_t SetUpload(int64_t size) override;
  void* GetUser() override { return user_; }
  const std::string& GetUrl() override { return url_; }
  const std::string& GetTag() override { return tag_; }
  const std::string& GetResponseBody() override { return body_; }
  int32_t GetResponseCode() override;
  void GetPostData(std::string& data) override { data = post_data_; }
  void GetContext(std::shared_ptr<HttpReqParam>& context) override { context = context_; }
  void GetHeaders(std::vector<std::string>& headers) override { headers = headers_; }
  void SetMaxResponseSize(uint64_t bytes) override { max_body_ = bytes; }

  int32_t Execute(std::shared_ptr<AsynOperReq> req, std::shared_ptr<CHttpFrame> engine) override;
  bool Discard(std::shared_ptr<AsynOperReq> req) override;

  // Engine side (loop thread).
  void SetEngine(std::shared_ptr<CHttpFrame> engine) { engine_.store(std::move(engine)); }
  CURL* easy() const { return easy_; }
  bool in_multi() const { return in_multi_; }
  void set_in_multi(bool v) { in_multi_ = v; }
  std::shared_ptr<IHttpHandleNotic> notic() const { return notic_; }
  // Takes the transfer out of the engine and frees the easy handle; the
  // handle can be initialised again.
  void Reset();
  // The pinned "host:port:address" entry, empty when none (for tests).
  const std::string& resolve_entry() const { return resolve_entry_; }

  // Host and port of a URL; the port follows the scheme when the URL has none
  // and stays empty for schemes without a known default.
  static bool HostAndPort(const std::string& url, std::string& host, std::string& port);

 private:
  int32_t RemoveFromMulti(CHttpFrame* engine, const char* when);
  static size_t WriteCallback(char* data, size_t size, size_t nmemb, void* userp);
  static size_t ReadCallback(char* buffer, size_t size, size_t nitems, void* userp);
  static int ProgressCallback(void* userp, curl_off_t dltotal, curl_off_t dlnow,
                              curl_off_t ultotal, curl_off_t ulnow);
  static int DebugCallback(CURL* easy, curl_infotype type, char* data, size_t size, void* userp);
  bool Initialised() const { return init_state_.load() == 2 && easy_ != nullptr; }

  CURL* easy_ = nullptr;
  std::string url_;
  HttpMethod method_ = HTTP_METHOD_GET;
  std::string tag_;
  void* user_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::string resolve_entry_;
  std::string output_path_;
  FILE* output_file_ = nullptr;
  std::string body_;
  std::vector<std::string> headers_;
  std::string post_data_;
  std::shared_ptr<HttpReqParam> context_;
  std::shared_ptr<IHttpHandleNotic> notic_;
  std::shared_ptr<CHttpHandle>* self_ = nullptr;
  std::atomic<std::shared_ptr<CHttpFrame>> engine_;
  std::atomic<int32_t> init_state_{0};
  uint64_t max_body_ = kDefaultMaxResponseSize;
  int64_t upload_size_ = -1;  // announced size, -1 when none
  int64_t uploaded_ = 0;
  uint64_t received_ = 0;  // reply bytes of the current transfer
  std::atomic<bool> in_multi_{false};  // written on the loop thread
};

}  // namespace fetch_interface
