/*
 * Gives the session tests their log capture, backend sign-in and running threads. A global gtest
 * environment starts thread 0 and the workers before the first test, and runOn posts work to them
 * and blocks until it is done. LogCapture replaces spdlog's process-wide default logger, so lines
 * logged through it from whichever thread land in one sink, which the test thread reads under that
 * sink's mutex.
 */
#include "app/session/tests/session_test_env.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "app/backend/http_manager.h"
#include "app/core/app_config.h"
#include "app/core/debug_log.h"
#include "app/core/misc_thread.h"
#include "app/core/tests/test_home.h"
#include "app/core/user_manager.h"
#include "app/core/utils.h"
#include "testing/fake_service/fake_service.h"

namespace sessiontest {

struct LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  // Guards lines and times, which grow together so that one index names a line and its time.
  // Readers take this mutex, not the one inside base_sink.
  mutable std::mutex linesMutex;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
  std::vector<std::chrono::system_clock::time_point> times;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    {
      std::lock_guard<std::mutex> lock(linesMutex);
      // The payload is a view valid only during this call, so its text is copied.
      lines.emplace_back(msg.payload.data(), msg.payload.size());
      times.push_back(msg.time);
    }
    cv.notify_all();
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  auto logger = std::make_shared<spdlog::logger>("session-tests", sink_);
  // A new spdlog logger starts at info, which would drop debug lines.
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(std::move(logger));
}

// Leaves a logger without sinks; the one in place before the capture is not restored.
LogCapture::~LogCapture() { spdlog::set_default_logger(std::make_shared<spdlog::logger>("idle")); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(sink_->linesMutex);
  return sink_->lines;
}

std::vector<std::string> LogCapture::matching(const std::string& part) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

std::chrono::system_clock::time_point LogCapture::timeOf(const std::string& part) const {
  std::lock_guard<std::mutex> lock(sink_->linesMutex);
  for (size_t i = 0; i < sink_->lines.size(); ++i)
    if (sink_->lines[i].find(part) != std::string::npos) return sink_->times[i];
  return {};
}

bool LogCapture::waitFor(const std::string& part, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(sink_->linesMutex);
  // The predicate runs before the first wait, so a line already captured returns true at once; the
  // mutex is released while waiting, letting the sink append.
  return sink_->cv.wait_for(lock, timeout, [&] {
    for (auto& l : sink_->lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  });
}

void useService(vxtest::FakeService& service) {
  setenv("VANTORIX_API_URL", service.BaseUrl().c_str(), 1);
  setenv("VANTORIX_CA_FILE", service.ca_file().c_str(), 1);
  HttpManager::GetInstance()->resetForTesting();
  auto lock = UserManager::getInstance().lock();
  auto& user = UserManager::getInstance().getUserInfo();
  user.userId = kUserId;
  user.token = service.SignIn(vxtest::FakeService::kDemoUserId);
}

// Removes only the two variables; the user id and token set by useService stay.
void leaveService() {
  unsetenv("VANTORIX_API_URL");
  unsetenv("VANTORIX_CA_FILE");
}

void runOn(int thread, const std::function<void()>& fn) {
  std::promise<void> done;
  ASSERT_TRUE(nbase::ThreadManager::PostTask(thread, [&] {
    fn();
    done.set_value();
  }));
  // A failed ASSERT returns from runOn alone, so the caller carries on.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

namespace {

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    TestHome();
    // Sessions play their sound on a silent device; lines reach no console.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("idle"));
    makeDirs(AppConfig::getInstance().dataDir());  // where the settings file goes
    SetDebugLogEcho(false);
    ui_ = std::make_unique<MiscThread>(0, "MainThread");
    ui_->Start();
    CreateWorkerThreads(workers_);
    auto lock = UserManager::getInstance().lock();
    UserManager::getInstance().getUserInfo().userId = kUserId;
  }
  void TearDown() override {
    // Reverse of SetUp: the workers stop while thread 0 still exists.
    StopWorkerThreads(workers_);
    ui_.reset();
  }

 private:
  std::unique_ptr<MiscThread> ui_;
  WorkerThreadSlots workers_;
};

// Registration happens during static initialisation, before RUN_ALL_TESTS, and gtest owns and
// deletes the environment.
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

}  // namespace sessiontest
