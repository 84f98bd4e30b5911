// The apartment inside wx's event loop (see apartment_loop.h).

#include "console/apartment_loop.h"

#include <poll.h>
#include <stdlib.h>

#include <wx/app.h>
#include <wx/evtloop.h>

#include <optional>

#include "platform/rpc/objbase.h"

namespace console {

namespace {

// How long a call's wait stays in the kernel before it hands the thread to
// wx. Almost every answer comes well within it, and then the call costs one
// poll instead of a turn of the toolkit's loop; a slower answer (a busy or
// hung server) lets painting, ticks and events go on after at most this
// long. DORNAVEL_CALL_WAIT_MS sets another bound (0: every wait goes to wx
// at once, which the tests use to run that path).
constexpr int kKernelWaitMs = 10;

int KernelWaitMs() {
  static const int ms = [] {
    const char* v = getenv("DORNAVEL_CALL_WAIT_MS");
    if (!v || !*v) return kKernelWaitMs;
    char* end = nullptr;
    const long n = strtol(v, &end, 10);
    return (*end == '\0' && n >= 0 && n <= 1000) ? static_cast<int>(n) : kKernelWaitMs;
  }();
  return ms;
}

}  // namespace

// One outgoing call's wait: readable is set by the descriptor's handlers.
class ApartmentLoop::Wait : public wxEventLoopSourceHandler {
 public:
  void OnReadWaiting() override { readable = true; }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override { readable = true; }
  bool readable = false;
};

// The descriptor's handler for as long as the loop is installed.
class ApartmentLoop::PumpHandler : public wxEventLoopSourceHandler {
 public:
  explicit PumpHandler(ApartmentLoop* owner) : owner_(owner) {}
  void OnReadWaiting() override { owner_->OnReadable(); }
  void OnWriteWaiting() override {}
  void OnExceptionWaiting() override { owner_->OnReadable(); }

 private:
  ApartmentLoop* owner_;
};

// Drops user input while a call waits. Paint, size, timer and the loop's own
// events go on.
class ApartmentLoop::InputFilter : public wxEventFilter {
 public:
  explicit InputFilter(const ApartmentLoop* owner) : owner_(owner) {}
  int FilterEvent(wxEvent& event) override {
    if (!owner_->Waiting()) return Event_Skip;
    if (event.GetEventCategory() == wxEVT_CATEGORY_USER_INPUT || event.GetEventType() == wxEVT_CLOSE_WINDOW) {
      return Event_Ignore;
    }
    return Event_Skip;
  }

 private:
  const ApartmentLoop* owner_;
};

ApartmentLoop::ApartmentLoop() = default;

ApartmentLoop::~ApartmentLoop() { Uninstall(); }

HRESULT ApartmentLoop::Install() {
  if (source_) return S_OK;
  int fd = -1;
  HRESULT hr = CoGetApartmentFd(&fd);
  if (FAILED(hr)) return hr;
  handler_ = std::make_unique<PumpHandler>(this);
  source_.reset(wxEventLoopBase::AddSourceForFD(fd, handler_.get(), wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION));
  if (!source_) {
    handler_.reset();
    return E_FAIL;
  }
  hr = CoSetWaitHook(&ApartmentLoop::WaitHook, this);
  if (FAILED(hr)) {
    source_.reset();
    handler_.reset();
    return hr;
  }
  fd_ = fd;
  filter_ = std::make_unique<InputFilter>(this);
  wxEvtHandler::AddFilter(filter_.get());
  return S_OK;
}

void ApartmentLoop::Uninstall() {
  if (!source_) return;
  CoSetWaitHook(nullptr, nullptr);
  source_.reset();
  handler_.reset();
  wxEvtHandler::RemoveFilter(filter_.get());
  filter_.reset();
  fd_ = -1;
  deferred_.clear();
}

void ApartmentLoop::OnReadable() {
  if (!waits_.empty()) {
    // A call waits: the answer is its to take in. Pumping here would take
    // it and leave that wait blocked on a descriptor that stays quiet.
    waits_.back()->readable = true;
    return;
  }
  CoPumpApartment();
  if (afterPump_) afterPump_();
}

void ApartmentLoop::WaitHook(void* context, int fd) {
  auto* self = static_cast<ApartmentLoop*>(context);
  Wait wait;
  self->waits_.push_back(&wait);
  struct Pop {
    ApartmentLoop* self;
    ~Pop() {
      self->waits_.pop_back();
      if (self->waits_.empty() && !self->deferred_.empty()) self->RunDeferred();
    }
  } pop{self};

  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, KernelWaitMs()) != 0) return;  // readable (or interrupted: the apartment calls again)

  // A source of this wait's own: the loop's permanent one may be the very
  // handler that is running now (serving an event that led to this call),
  // and the toolkit does not run a handler again inside itself.
  std::unique_ptr<wxEventLoopSource> source(
      wxEventLoopBase::AddSourceForFD(fd, &wait, wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION));
  if (!source) {
    poll(&p, 1, -1);
    return;
  }
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  std::unique_ptr<wxGUIEventLoop> own;
  std::optional<wxEventLoopActivator> activate;
  if (!loop) {
    // Before the main loop runs (start-up's calls): a loop of our own.
    own = std::make_unique<wxGUIEventLoop>();
    activate.emplace(own.get());
    loop = own.get();
  }
  // Each turn blocks until something happens; the wait's handler or the
  // permanent one marks the descriptor readable.
  while (!wait.readable) loop->Dispatch();
}

void ApartmentLoop::RunWhenNotWaiting(std::function<void()> work) {
  if (waits_.empty()) {
    work();
    return;
  }
  deferred_.push_back(std::move(work));
}

void ApartmentLoop::RunDeferred() {
  // From the event loop, not from inside the hook that just ended: the call
  // it served is still on its way back to its caller.
  std::vector<std::function<void()>> work;
  work.swap(deferred_);
  if (!wxTheApp) return;
  wxTheApp->CallAfter([this, work = std::move(work)]() {
    for (const auto& w : work) RunWhenNotWaiting(w);
  });
}

}  // namespace console
