/*
 * Starts and stops the numbered workers by walking one table, so both go in the same order. The
 * slots belong to the caller, and an entry's id, not its place in the table, picks its slot. Each
 * worker registers its number from its own thread and unregisters there again.
 */
#include "app/core/misc_thread.h"

const std::array<WorkerThreadEntry, kWorkerThreadCount> kWorkerThreadOrder = {{
    {kThreadHttp1, "http1 thread"},
    {kThreadHttp2, "http2 thread"},
    {kThreadHttp3, "http3 thread"},
    {kThreadHttp4, "http4 thread"},
    {kThreadHttp5, "http5 thread"},
    {kThreadHttp6, "http6 thread"},
    {kThreadHttpPermissions, "http permissions thread"},
    {kThreadHttpOperateInfo, "http operate info thread"},
    {kThreadHttpLogin, "http login thread"},
    {kThreadHttpPadList, "http pad list thread"},
    {kThreadMisc, "misc thread"},
    {kThreadDownload1, "download1 thread"},
    {kThreadDownload2, "download2 thread"},
    {kThreadVideo1, "video thread 1"},
    {kThreadVideo2, "video thread 2"},
    {kThreadVideo3, "video thread 3"},
    {kThreadVideo4, "video thread 4"},
    {kThreadVideo5, "video thread 5"},
}};

MiscThread::MiscThread(int thread_id, const char* name) : nbase::FrameworkThread(name), thread_id_(thread_id) {}

// Stops the thread while this is still a MiscThread; from the base destructor a virtual call would
// no longer reach Cleanup here.
MiscThread::~MiscThread() { Stop(); }

void MiscThread::Init() { nbase::ThreadManager::RegisterThread(thread_id_); }

void MiscThread::Cleanup() { nbase::ThreadManager::UnregisterThread(); }

void CreateWorkerThreads(WorkerThreadSlots& slots, const MiscThreadMaker& make) {
  for (const auto& entry : kWorkerThreadOrder) {
    auto& slot = slots[entry.id - 1];
    slot = make ? make(entry.id, entry.name) : std::make_unique<MiscThread>(entry.id, entry.name);
    // A maker may return null; the slot then stays empty and StopWorkerThreads passes over it.
    if (slot) slot->Start();
  }
}

void StopWorkerThreads(WorkerThreadSlots& slots) {
  for (const auto& entry : kWorkerThreadOrder) {
    auto& slot = slots[entry.id - 1];
    if (!slot) continue;
    slot->Stop();
    slot.reset();
  }
}
