// Thread queues and apartments: CoInitialize/CoUninitialize, the message
// calls, and the loops that wait on the queue and on the apartment's sockets
// at once (one epoll set, with an eventfd that other threads' posts ring).
//
// Ownership: each thread's apartment is held by a thread_local holder and,
// weakly, by the process's thread-id table that PostThreadMessageA reads; a
// poster holds a strong reference only while it posts. Ready items and
// queued calls are owned by the apartment until they run.

#include "internal/apartment.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <new>
#include <unordered_map>
#include <utility>

#include "platform/base/errors.h"
#include "platform/base/log.h"

namespace tavrik::com {
namespace {

// The process's table of thread queues, for PostThreadMessageA. Never
// destroyed, so threads that end during static destruction still find it.
struct ThreadTable {
  std::mutex mu;
  std::unordered_map<DWORD, std::weak_ptr<Apartment>> byTid;
};
ThreadTable& Threads() {
  static ThreadTable* t = new ThreadTable;
  return *t;
}

}  // namespace

// Owns the calling thread's apartment; its destructor runs when the thread
// ends.
struct ApartmentHolder {
  std::shared_ptr<Apartment> apt;
  ~ApartmentHolder() {
    if (apt) apt->OnThreadExit();
  }
};
namespace {
thread_local ApartmentHolder tHolder;
}  // namespace

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

DWORD MessageTime() { return static_cast<DWORD>(MonotonicMs()); }

// ---- creation and lookup

Apartment::Apartment(DWORD tid) : tid_(tid) {}

Apartment::~Apartment() {
  if (epfd_ >= 0) close(epfd_);
  if (eventfd_ >= 0) close(eventfd_);
  if (timerfd_ >= 0) close(timerfd_);
  if (wakefd_ >= 0) close(wakefd_);
}

HRESULT Apartment::Create(std::shared_ptr<Apartment>* out) {
  std::shared_ptr<Apartment> apt(new (std::nothrow) Apartment(GetCurrentThreadId()));
  if (!apt) return E_OUTOFMEMORY;
  apt->epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (apt->epfd_ < 0) return HResultFromErrno(errno);
  apt->eventfd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (apt->eventfd_ < 0) return HResultFromErrno(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = apt->eventfd_;
  if (epoll_ctl(apt->epfd_, EPOLL_CTL_ADD, apt->eventfd_, &ev) < 0) return HResultFromErrno(errno);
  {
    ThreadTable& t = Threads();
    std::lock_guard<std::mutex> lock(t.mu);
    t.byTid[apt->tid_] = apt;
  }
  *out = std::move(apt);
  return S_OK;
}

Apartment* Apartment::Current(HRESULT* hr) {
  if (!tHolder.apt) {
    HRESULT r = Create(&tHolder.apt);
    if (FAILED(r)) {
      tHolder.apt.reset();
      if (hr) *hr = r;
      return nullptr;
    }
  }
  if (hr) *hr = S_OK;
  return tHolder.apt.get();
}

Apartment* Apartment::CurrentIfExists() { return tHolder.apt.get(); }

std::shared_ptr<Apartment> Apartment::FindByThreadId(DWORD tid) {
  ThreadTable& t = Threads();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.byTid.find(tid);
  return it == t.byTid.end() ? nullptr : it->second.lock();
}

void Apartment::OnThreadExit() {
  {
    ThreadTable& t = Threads();
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.byTid.find(tid_);
    if (it != t.byTid.end() && it->second.lock().get() == this) t.byTid.erase(it);
  }
  if (runtime_) {
    runtime_->Abandon();
    // Deliberately leaked: destroying it would release objects whose code
    // may already be gone (see ApartmentRuntime::Abandon).
    (void)runtime_.release();
  }
}

// ---- COM initialisation

HRESULT Apartment::Initialize() {
  return initCount_++ == 0 ? S_OK : S_FALSE;
}

void Apartment::Uninitialize() {
  if (initCount_ == 0) return;
  if (--initCount_ > 0) return;
  if (runtime_) {
    runtime_->Shutdown();
    runtime_.reset();
  }
  // Calls queued for the apartment that is now gone will never run.
  for (auto it = queue_.begin(); it != queue_.end();) {
    it = it->message == kIncomingCallMessage ? queue_.erase(it) : it + 1;
  }
  calls_.clear();
  ready_.clear();
}

// ---- posting

bool Apartment::Post(const MSG& msg) {
  bool ring = false;
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    inboxMessages_.push_back(msg);
    ring = !std::exchange(signalled_, true);
  }
  if (ring) {
    const uint64_t one = 1;
    // The counter cannot overflow (it is read on every wake-up), so a
    // failed write leaves nothing to recover.
    [[maybe_unused]] ssize_t n = write(eventfd_, &one, sizeof(one));
  }
  return true;
}

void Apartment::PostTask(std::function<void()> task) {
  bool ring = false;
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    inboxTasks_.push_back(std::move(task));
    ring = !std::exchange(signalled_, true);
  }
  if (ring) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(eventfd_, &one, sizeof(one));
  }
}

void Apartment::DrainInbox() {
  // Reset the counter before taking the inbox: a post after this read
  // rings again, a post before it is in what we take.
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = read(eventfd_, &count, sizeof(count));
  std::vector<MSG> messages;
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(inboxMutex_);
    messages.swap(inboxMessages_);
    tasks.swap(inboxTasks_);
    signalled_ = false;
  }
  for (const MSG& m : messages) {
    if (m.message == WM_QUIT && !quitPending_) {
      quitPending_ = true;
      quitSince_ = MonotonicMs();
    }
    queue_.push_back(m);
  }
  for (auto& t : tasks) {
    ready_.push_back([task = std::move(t)](bool) { task(); });
  }
}

// ---- descriptors

HRESULT Apartment::Watch(int fd, uint32_t events, FdWatcher* watcher) {
  assert(OnOwnThread());
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) return HResultFromErrno(errno);
  watchers_[fd] = watcher;
  return S_OK;
}

HRESULT Apartment::Rewatch(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev) < 0) return HResultFromErrno(errno);
  return S_OK;
}

void Apartment::Unwatch(int fd) {
  if (watchers_.erase(fd) == 0) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

void Apartment::ArmWake(int ms) {
  if (wakefd_ < 0) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return;  // the hook then returns at the next arrival only
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
      close(fd);
      return;
    }
    wakefd_ = fd;
  }
  itimerspec when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
  timerfd_settime(wakefd_, 0, &when, nullptr);
}

void Apartment::RequestFlush() {
  if (timerArmed_) return;
  if (timerfd_ < 0) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return;  // the next wait flushes anyway
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0) {
      close(fd);
      return;
    }
    timerfd_ = fd;
  }
  itimerspec when{};
  when.it_value.tv_nsec = kFlushDelayMs * 1000000L;
  if (timerfd_settime(timerfd_, 0, &when, nullptr) == 0) timerArmed_ = true;
}

// ---- work

void Apartment::PushReady(ReadyItem item) { ready_.push_back(std::move(item)); }

void Apartment::QueueCall(std::function<void()> call) {
  const uint64_t handle = nextCall_++;
  calls_.emplace(handle, std::move(call));
  MSG m{};
  m.message = kIncomingCallMessage;
  m.lParam = static_cast<LPARAM>(handle);
  m.time = MessageTime();
  queue_.push_back(m);
}

bool Apartment::RunOneReady(bool nested) {
  if (ready_.empty()) return false;
  ReadyItem item = std::move(ready_.front());
  ready_.pop_front();
  item(nested);
  return true;
}

bool Apartment::RunOneQueuedCall() {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->message != kIncomingCallMessage) continue;
    const MSG m = *it;
    queue_.erase(it);
    DispatchMessage(&m);
    return true;
  }
  return false;
}

void Apartment::PollOnce(int timeoutMs, bool useHook, bool forAnswer) {
  // Posts made meanwhile (messages, which stay queued during the wait, and
  // releases from other threads) are taken in by the next poll.
  if (timeoutMs != 0 && runtime_) runtime_->FlushDeferred();
  if (forAnswer && timeoutMs < 0 && !(useHook && hook_) && watchers_.size() == 1 &&
      watchers_.begin()->second->WaitAndRead()) {
    return;
  }
  if (useHook && hook_ && timeoutMs != 0) {
    if (timeoutMs > 0) ArmWake(timeoutMs);
    hook_(hookContext_, epfd_);
    timeoutMs = 0;
  }
  epoll_event events[32];
  int n = epoll_wait(epfd_, events, 32, timeoutMs);
  if (n < 0) {
    if (errno == EINTR) return;
    // Only a broken epoll descriptor gets here; waiting again would spin.
    tavrik::log::Error("apartment: epoll_wait failed: %s", DescribeHResult(HResultFromErrno(errno)).c_str());
    abort();
  }
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == eventfd_) {
      DrainInbox();
      continue;
    }
    if (fd == wakefd_) {
      uint64_t expirations = 0;
      [[maybe_unused]] ssize_t k = read(wakefd_, &expirations, sizeof expirations);
      continue;
    }
    if (fd == timerfd_) {
      uint64_t expirations = 0;
      [[maybe_unused]] ssize_t k = read(timerfd_, &expirations, sizeof expirations);
      timerArmed_ = false;
      if (runtime_) runtime_->FlushDeferred();
      continue;
    }
    auto it = watchers_.find(fd);
    if (it != watchers_.end()) it->second->OnFdReady(events[i].events);
  }
}

// ---- loops

bool Apartment::TakeMessage(MSG* msg, UINT min, UINT max, bool remove) {
  const bool any = min == 0 && max == 0;
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    const UINT m = it->message;
    if (!any && m != WM_QUIT && (m < min || m > max)) continue;
    *msg = *it;
    if (remove) {
      if (m == WM_QUIT) quitPending_ = false;
      queue_.erase(it);
    }
    return true;
  }
  return false;
}

BOOL Apartment::GetMessage(MSG* msg, UINT min, UINT max) {
  for (;;) {
    while (RunOneReady(false)) {
    }
    if (TakeMessage(msg, min, max, true)) return msg->message == WM_QUIT ? FALSE : TRUE;
    PollOnce(-1, false);
  }
}

BOOL Apartment::PeekMessage(MSG* msg, UINT min, UINT max, UINT remove) {
  PollOnce(0, false);
  while (RunOneReady(false)) {
  }
  return TakeMessage(msg, min, max, (remove & PM_REMOVE) != 0) ? TRUE : FALSE;
}

LRESULT Apartment::DispatchMessage(const MSG* msg) {
  if (msg->message != kIncomingCallMessage || msg->hwnd) return 0;
  auto it = calls_.find(static_cast<uint64_t>(msg->lParam));
  if (it == calls_.end()) return 0;  // already run, or a copy of the message
  std::function<void()> call = std::move(it->second);
  calls_.erase(it);
  // PeekMessage with PM_NOREMOVE may have left the message queued.
  for (auto q = queue_.begin(); q != queue_.end(); ++q) {
    if (q->message == kIncomingCallMessage && q->lParam == msg->lParam) {
      queue_.erase(q);
      break;
    }
  }
  call();
  return 0;
}

void Apartment::WaitFor(const std::function<bool()>& done) {
  ++waitDepth_;
  while (!done()) {
    if (RunOneReady(true)) continue;
    if (RunOneQueuedCall()) continue;
    PollOnce(-1, true, true);
  }
  --waitDepth_;
}

bool Apartment::WaitUntil(const std::function<bool()>& done, uint64_t deadline) {
  ++waitDepth_;
  const uint64_t start = MonotonicMs();
  bool answered = true;
  while (!done()) {
    if (RunOneReady(true)) continue;
    if (RunOneQueuedCall()) continue;
    uint64_t until = deadline;
    // A stop asked for before this wait began leaves it the grace as well.
    if (quitPending_) until = std::min(until, std::max(quitSince_, start) + kStopGraceMs);
    const uint64_t now = MonotonicMs();
    if (now >= until) {
      // A last look at what has come already (time spent serving other
      // calls counts, and the answer may have arrived meanwhile).
      PollOnce(0, false);
      while (!done() && RunOneReady(true)) {
      }
      answered = done();
      break;
    }
    PollOnce(static_cast<int>(std::min<uint64_t>(until - now, INT_MAX)), true, true);
  }
  --waitDepth_;
  return answered;
}

void Apartment::Pump() {
  PollOnce(0, false);
  for (;;) {
    if (RunOneReady(true)) continue;
    if (RunOneQueuedCall()) continue;
    break;
  }
}

}  // namespace tavrik::com

// ---- the Win32 calls

using tavrik::com::Apartment;

DWORD GetCurrentThreadId() {
  thread_local const DWORD tid = static_cast<DWORD>(gettid());
  return tid;
}

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved) return E_INVALIDARG;
  if (dwCoInit & ~(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY)) return E_INVALIDARG;
  if (!(dwCoInit & COINIT_APARTMENTTHREADED)) return E_NOTIMPL;
  HRESULT hr = S_OK;
  Apartment* apt = Apartment::Current(&hr);
  if (!apt) return hr;
  return apt->Initialize();
}

HRESULT CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (Apartment* apt = Apartment::CurrentIfExists()) apt->Uninitialize();
}

HRESULT CoGetApartmentType(APTTYPE* pAptType, APTTYPEQUALIFIER* pAptQualifier) {
  if (!pAptType || !pAptQualifier) return E_INVALIDARG;
  *pAptType = APTTYPE_STA;
  *pAptQualifier = APTTYPEQUALIFIER_NONE;
  Apartment* apt = Apartment::CurrentIfExists();
  if (apt && apt->InitCount() > 0) return S_OK;
  *pAptType = static_cast<APTTYPE>(0);
  return CO_E_NOTINITIALIZED;
}

BOOL GetMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (hWnd) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  HRESULT hr = S_OK;
  Apartment* apt = Apartment::Current(&hr);
  if (!apt) {
    SetLastError(HRESULT_CODE(hr));
    return -1;
  }
  return apt->GetMessage(lpMsg, wMsgFilterMin, wMsgFilterMax);
}

BOOL PeekMessageA(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  if (!lpMsg) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (hWnd) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  Apartment* apt = Apartment::Current();
  if (!apt) return FALSE;
  return apt->PeekMessage(lpMsg, wMsgFilterMin, wMsgFilterMax, wRemoveMsg);
}

LRESULT DispatchMessageA(const MSG* lpMsg) {
  Apartment* apt = Apartment::CurrentIfExists();
  if (!lpMsg || !apt) return 0;
  return apt->DispatchMessage(lpMsg);
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

BOOL PostThreadMessageA(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Apartment> apt = Apartment::FindByThreadId(idThread);
  if (!apt) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  MSG m{};
  m.message = Msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = tavrik::com::MessageTime();
  return apt->Post(m) ? TRUE : FALSE;
}

void PostQuitMessage(int nExitCode) {
  Apartment* apt = Apartment::Current();
  if (!apt) return;
  MSG m{};
  m.message = WM_QUIT;
  m.wParam = static_cast<WPARAM>(nExitCode);
  m.time = tavrik::com::MessageTime();
  apt->Post(m);
}

HRESULT CoSetWaitHook(CO_WAIT_HOOK hook, void* context) {
  Apartment* apt = Apartment::CurrentIfExists();
  if (!apt || apt->InitCount() == 0) return CO_E_NOTINITIALIZED;
  apt->SetWaitHook(hook, context);
  return S_OK;
}

HRESULT CoGetApartmentFd(int* fd) {
  if (!fd) return E_POINTER;
  *fd = -1;
  Apartment* apt = Apartment::CurrentIfExists();
  if (!apt || apt->InitCount() == 0) return CO_E_NOTINITIALIZED;
  *fd = apt->Fd();
  return S_OK;
}

HRESULT CoPumpApartment() {
  Apartment* apt = Apartment::CurrentIfExists();
  if (!apt || apt->InitCount() == 0) return CO_E_NOTINITIALIZED;
  apt->Pump();
  return S_OK;
}
