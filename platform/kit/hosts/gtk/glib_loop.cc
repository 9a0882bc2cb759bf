#include "platform/kit/hosts/gtk/glib_loop.h"

#include <glib.h>

#include <mutex>
#include <set>

namespace ui {
namespace {

class GLibMessageLoop;

// Shared between the loop and its pending sources, so a source that fires
// after the loop object is gone still finds a valid lock.
struct LoopState {
  std::mutex mutex;
  bool running = false;
  bool ended = false;
  bool quit_requested = false;
  GMainLoop* loop = nullptr;
  std::set<guint> sources;
};

struct PendingTask {
  std::shared_ptr<LoopState> state;
  nbase::StdClosure task;
  guint id = 0;
};

gboolean RunPending(gpointer data) {
  auto* p = static_cast<PendingTask*>(data);
  bool run;
  {
    std::lock_guard<std::mutex> lock(p->state->mutex);
    run = !p->state->ended;
    p->state->sources.erase(p->id);
  }
  if (run && p->task) p->task();
  return G_SOURCE_REMOVE;
}

void FreePending(gpointer data) { delete static_cast<PendingTask*>(data); }

class GLibMessageLoop : public nbase::MessageLoop {
 public:
  GLibMessageLoop() : state_(std::make_shared<LoopState>()) {}
  ~GLibMessageLoop() override { Drain(); }

  void PostTask(nbase::StdClosure task) override { Post(std::move(task), 0); }

  void PostDelayedTask(nbase::StdClosure task, nbase::TimeDelta delay) override {
    int64_t ms = delay.ToMilliseconds();
    Post(std::move(task), ms < 0 ? 0 : ms);
  }

  void Run() override {
    ScopedCurrent current(this);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->ended) {
        g_main_loop_unref(loop);
        return;
      }
      state_->loop = loop;
      state_->running = true;
      if (state_->quit_requested) g_main_loop_quit(loop);
    }
    g_main_loop_run(loop);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->running = false;
      state_->ended = true;
      state_->loop = nullptr;
    }
    g_main_loop_unref(loop);
    Drain();
  }

  void Quit() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->quit_requested = true;
    if (state_->loop) g_main_loop_quit(state_->loop);
  }

 private:
  void Post(nbase::StdClosure task, int64_t ms) {
    auto* p = new PendingTask{state_, std::move(task), 0};
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->ended) {
      lock.unlock();
      delete p;  // destroyed without running, outside the lock
      return;
    }
    // Sources are attached to the default context; their ids are kept so
    // that the ones still pending at the end can be removed.
    GSource* source = ms == 0 ? g_idle_source_new() : g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, RunPending, p, FreePending);
    p->id = g_source_attach(source, nullptr);
    state_->sources.insert(p->id);
    g_source_unref(source);
  }

  // Removes the sources still pending; their closures are destroyed.
  void Drain() {
    std::set<guint> pending;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->ended = true;
      pending.swap(state_->sources);
    }
    GMainContext* ctx = g_main_context_default();
    for (guint id : pending) {
      GSource* s = g_main_context_find_source_by_id(ctx, id);
      if (s) g_source_destroy(s);
    }
  }

  std::shared_ptr<LoopState> state_;
};

}  // namespace

std::unique_ptr<nbase::MessageLoop> CreateGLibMessageLoop() { return std::make_unique<GLibMessageLoop>(); }

}  // namespace ui
