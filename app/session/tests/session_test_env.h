// What the session tests share: the numbered threads of the program (thread
// 0 and the eighteen workers run for the whole test process), a signed-in
// user, and the log lines written while a LogCapture lives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vxtest {
class FakeService;
}

namespace sessiontest {

constexpr int64_t kUserId = 10001;

// Collects the log lines (the text as it reaches the daily file) from its
// construction to its destruction.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines that contain `part`.
  std::vector<std::string> matching(const std::string& part) const;
  bool contains(const std::string& part) const { return !matching(part).empty(); }
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // When the first line containing `part` was written (the epoch when none).
  std::chrono::system_clock::time_point timeOf(const std::string& part) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

// Points the backend at a started loopback service (its CA trusted) and
// signs the test's user in there; leaveService undoes the addresses.
void useService(vxtest::FakeService& service);
void leaveService();

// Runs fn on a numbered thread and waits for it.
void runOn(int thread, const std::function<void()>& fn);

// Controls made and deleted on thread 0, as the program does: a repaint that
// a control asks for from another thread runs there, and must never meet the
// control halfway through its destruction on a third thread.
struct DeleteOnUiThread {
  template <typename T>
  void operator()(T* control) const {
    runOn(0, [control] { delete control; });
  }
};
template <typename T>
using UiOwned = std::unique_ptr<T, DeleteOnUiThread>;
template <typename T>
UiOwned<T> makeOnUiThread() {
  T* control = nullptr;
  runOn(0, [&] { control = new T(); });
  return UiOwned<T>(control);
}

}  // namespace sessiontest
