// The thread's apartment: its message queue, the poll set of its sockets and
// the loops that wait on both (GetMessageA, the nested wait of an outgoing
// call, the non-blocking pump of a GUI loop). Internal to platform/rpc; the
// public face is objbase.h.
//
// Compatibility: the queue behaves as a Win32 thread queue (FIFO, filters,
// WM_QUIT always retrieved); incoming calls are messages of it. The remoting
// layer plugs in through three hooks: descriptors it watches (FdWatcher),
// work items it pushes when frames arrive (PushReady), and calls it queues
// as messages (QueueCall).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/rpc/objbase.h"

namespace tavrik::com {

// ---- what the remoting layer hangs on an apartment

// A descriptor in the apartment's poll set. Called on the apartment thread
// with the epoll events that are ready.
class FdWatcher {
 public:
  virtual void OnFdReady(uint32_t events) = 0;
  // Waits in a read of its own descriptor until something comes, then
  // handles it as OnFdReady would: one system call where a poll and a read
  // would be two. Used while a call waits for its answer and this watcher
  // is the only one. False when it cannot wait that way (nothing done).
  virtual bool WaitAndRead() { return false; }

 protected:
  ~FdWatcher() = default;
};

// The per-apartment state of the remoting layer, owned by the apartment from
// its creation (first use after CoInitialize) to the last CoUninitialize.
class ApartmentRuntime {
 public:
  virtual ~ApartmentRuntime() = default;
  // The last CoUninitialize: close connections, release exported objects.
  virtual void Shutdown() = 0;
  // The thread ends without CoUninitialize: close descriptors and remove
  // the endpoint, but run no object code (the process may be exiting and
  // the objects' module gone already).
  virtual void Abandon() = 0;
  // Work held back for a later frame goes now: the apartment is about to
  // block in a wait (its own loop, the wait for an answer, the GUI hook),
  // or the timer that RequestFlush armed has run out.
  virtual void FlushDeferred() {}
};

// The private message number of an incoming call (in the range of
// registered messages, as the hidden windows of Windows' COM use).
constexpr UINT kIncomingCallMessage = 0xC1A0;

class Apartment {
 public:
  // ---- finding apartments
  // The calling thread's queue, created on first use. Null, with the
  // failure in *hr, when the kernel refuses the descriptors it needs.
  static Apartment* Current(HRESULT* hr = nullptr);
  // The calling thread's queue if it has one; never creates it.
  static Apartment* CurrentIfExists();
  // The queue of another thread, kept alive by the returned reference.
  static std::shared_ptr<Apartment> FindByThreadId(DWORD tid);

  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;
  ~Apartment();

  DWORD ThreadId() const { return tid_; }
  bool OnOwnThread() const { return GetCurrentThreadId() == tid_; }

  // ---- COM initialisation of this thread
  int InitCount() const { return initCount_; }
  HRESULT Initialize();
  void Uninitialize();
  // The remoting state: created by the remoting layer on first need while
  // the thread is initialised, destroyed by the last Uninitialize.
  ApartmentRuntime* Runtime() const { return runtime_.get(); }
  void SetRuntime(std::unique_ptr<ApartmentRuntime> rt) { runtime_ = std::move(rt); }

  // ---- posting (any thread)
  bool Post(const MSG& msg);
  // Runs `task` on the apartment thread at its next wait or pump (the
  // final release of a proxy on a foreign thread, for one).
  void PostTask(std::function<void()> task);

  // Has the runtime's FlushDeferred run within kFlushDelayMs even when the
  // thread never blocks in the apartment (a GUI loop pumps it only when its
  // descriptor is readable): a timer in the poll set, armed once and left
  // alone until it runs out, so that it costs nothing per call. Own thread.
  void RequestFlush();
  static constexpr int kFlushDelayMs = 5;

  // ---- descriptors (own thread)
  HRESULT Watch(int fd, uint32_t events, FdWatcher* watcher);
  HRESULT Rewatch(int fd, uint32_t events);
  void Unwatch(int fd);
  int Fd() const { return epfd_; }

  // ---- work (own thread)
  // A unit of arrived work (one frame), run in arrival order by whichever
  // loop runs next. `nested` tells it whether it runs inside a wait for an
  // outgoing call (or a GUI pump), where incoming calls run at once, or in
  // the outer loop, where they are queued as messages.
  using ReadyItem = std::function<void(bool nested)>;
  void PushReady(ReadyItem item);
  // Whether arrived work waits to run (an item pushed now would run after it).
  bool HasReady() const { return !ready_.empty(); }
  // Queues an incoming call as a message; DispatchMessageA (or a nested
  // wait) runs it.
  void QueueCall(std::function<void()> call);

  // ---- loops (own thread)
  // GetMessageA/PeekMessageA without the argument checks.
  BOOL GetMessage(MSG* msg, UINT min, UINT max);
  BOOL PeekMessage(MSG* msg, UINT min, UINT max, UINT remove);
  LRESULT DispatchMessage(const MSG* msg);
  // Serves incoming calls (arrived ones and queued ones) until done()
  // answers true. Posted messages are left queued.
  void WaitFor(const std::function<bool()>& done);
  // As WaitFor, but gives up at `deadline` (MonotonicMs), or, once a stop
  // has been asked for (WM_QUIT posted), kStopGraceMs after the later of the
  // stop and the wait's start if that comes first: false then, after a last
  // look at what has arrived already. A wait inside this
  // one (a nested call) is not cut short by this deadline.
  bool WaitUntil(const std::function<bool()>& done, uint64_t deadline);
  // A stop has been asked for: a WM_QUIT waits in the queue.
  bool QuitPending() const { return quitPending_; }
  // Serves what has arrived without blocking.
  void Pump();
  // Depth of nested waits for outgoing calls on this thread right now.
  int WaitDepth() const { return waitDepth_; }

  void SetWaitHook(CO_WAIT_HOOK hook, void* context) {
    hook_ = hook;
    hookContext_ = context;
  }

 private:
  explicit Apartment(DWORD tid);
  static HRESULT Create(std::shared_ptr<Apartment>* out);
  void OnThreadExit();
  friend struct ApartmentHolder;

  // Takes in what other threads posted (messages to the queue, tasks to
  // the ready list).
  void DrainInbox();
  // Waits (timeoutMs -1: forever) for descriptors, then hands each ready
  // one to its watcher. useHook: let the GUI hook do the waiting.
  // forAnswer: a call waits for its answer, so posted messages stay queued
  // anyway and the wait may sleep in the only watcher's read.
  void PollOnce(int timeoutMs, bool useHook, bool forAnswer = false);
  // Makes the apartment's descriptor readable in `ms` (a wait hook that
  // waits for it returns by then).
  void ArmWake(int ms);
  bool RunOneReady(bool nested);
  bool RunOneQueuedCall();
  bool TakeMessage(MSG* msg, UINT min, UINT max, bool remove);

  const DWORD tid_;
  int epfd_ = -1;
  int eventfd_ = -1;
  int timerfd_ = -1;  // made on the first RequestFlush
  bool timerArmed_ = false;
  int wakefd_ = -1;  // made on the first ArmWake
  // A WM_QUIT has been taken into the queue and not taken out yet, and when
  // the first of them came (MonotonicMs).
  bool quitPending_ = false;
  uint64_t quitSince_ = 0;
  int initCount_ = 0;
  int waitDepth_ = 0;
  std::unique_ptr<ApartmentRuntime> runtime_;
  CO_WAIT_HOOK hook_ = nullptr;
  void* hookContext_ = nullptr;

  // Filled by other threads under inboxMutex_.
  std::mutex inboxMutex_;
  std::vector<MSG> inboxMessages_;
  std::vector<std::function<void()>> inboxTasks_;
  bool signalled_ = false;

  std::deque<MSG> queue_;
  std::deque<ReadyItem> ready_;
  // Incoming calls queued as messages, by the handle in their lParam. A
  // message whose handle is gone (a stale copy) is ignored.
  std::map<uint64_t, std::function<void()>> calls_;
  uint64_t nextCall_ = 1;
  // Watchers by descriptor; epoll reports the descriptor, so a watcher
  // removed while a batch of events is handled is simply not found.
  std::map<int, FdWatcher*> watchers_;
};

// Milliseconds of the monotonic clock (MSG::time).
DWORD MessageTime();
// The same, without wrapping.
uint64_t MonotonicMs();

}  // namespace tavrik::com
