#include "platform/kit/hosts/gtk/glib_loop.h"

#include <glib.h>

#include <deque>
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
  // Tasks posted without delay wait here, in order, for one idle source
  // that runs them all: a thread that posts hundreds of tasks a second (a
  // decoder asking for repaints) costs the loop one source, not one each,
  // and the loop's other sources keep their turns.
  std::deque<nbase::StdClosure> queue;
  guint queue_source = 0;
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

// Runs the tasks queued when it fires; tasks posted meanwhile get a source of
// their own, so a flood of posts cannot hold the loop in one dispatch.
gboolean RunQueue(gpointer data) {
  auto& state = *static_cast<std::shared_ptr<LoopState>*>(data);
  std::deque<nbase::StdClosure> batch;
  bool run;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    run = !state->ended;
    batch.swap(state->queue);
    state->sources.erase(state->queue_source);
    state->queue_source = 0;
  }
  if (run)
    for (auto& task : batch)
      if (task) task();
  return G_SOURCE_REMOVE;
}

void FreeQueueState(gpointer data) { delete static_cast<std::shared_ptr<LoopState>*>(data); }

class GLibMessageLoop : public nbase::MessageLoop {
 public:
  GLibMessageLoop() : state_(std::make_shared<LoopState>()) {}
  ~GLibMessageLoop() override { Drain(); }

  void PostTask(nbase::StdClosure task) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->ended) {
      lock.unlock();
      task = nullptr;  // destroyed without running, outside the lock
      return;
    }
    state_->queue.push_back(std::move(task));
    if (state_->queue_source != 0) return;
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, RunQueue, new std::shared_ptr<LoopState>(state_), FreeQueueState);
    state_->queue_source = g_source_attach(source, nullptr);
    state_->sources.insert(state_->queue_source);
    g_source_unref(source);
  }

  void PostDelayedTask(nbase::StdClosure task, nbase::TimeDelta delay) override {
    int64_t ms = delay.ToMilliseconds();
    if (ms <= 0) {
      PostTask(std::move(task));
      return;
    }
    Post(std::move(task), ms);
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
    GSource* source = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, RunPending, p, FreePending);
    p->id = g_source_attach(source, nullptr);
    state_->sources.insert(p->id);
    g_source_unref(source);
  }

  // Removes the sources still pending; their closures are destroyed.
  void Drain() {
    std::set<guint> pending;
    std::deque<nbase::StdClosure> queued;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->ended = true;
      pending.swap(state_->sources);
      queued.swap(state_->queue);
      state_->queue_source = 0;
    }
    queued.clear();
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
