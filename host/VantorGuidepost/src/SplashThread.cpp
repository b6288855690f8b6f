/*
 * Runs a splash window on a pthread of its own and lets another thread wait for its start and its
 * end. The new thread makes the window, signals the event on success and failure alike, and runs
 * the message loop only after success. HideSplash waits for that signal before it asks the window
 * to close, then joins the thread in what is left of the same deadline.
 */
#include "SplashThread.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>

namespace guidepost {

namespace {
constexpr unsigned kHideWaitMs = 5000;
}

CSplashThread::CSplashThread(WindowFactory factory)
    : m_factory(std::move(factory)), m_event(zpr::win32::CreateEvent(nullptr, false, false, nullptr)) {}

CSplashThread::~CSplashThread() {
  if (m_bStarted && !m_bJoined) pthread_join(m_thread, nullptr);
}

bool CSplashThread::CreateThread() {
  if (!m_event) return false;
  m_bStarted = pthread_create(&m_thread, nullptr, &CSplashThread::entry, this) == 0;
  return m_bStarted;
}

void* CSplashThread::entry(void* self) {
  auto* thread = static_cast<CSplashThread*>(self);
  if (thread->InitInstance()) thread->m_pSplashWnd->Run();
  return nullptr;
}

bool CSplashThread::InitInstance() {
  m_pSplashWnd = m_factory();
  if (m_pSplashWnd && m_pSplashWnd->Create()) {
    // Set before the event, so that whoever waited for the announcement gets the window from
    // Window().
    m_bCreated = true;
    zpr::win32::SetEvent(m_event.get());
    return true;
  }
  m_pSplashWnd.reset();
  zpr::win32::SetEvent(m_event.get());
  return false;
}

bool CSplashThread::WaitAnnounced(unsigned timeoutMs) {
  return zpr::win32::WaitForSingleObject(m_event.get(), timeoutMs) == zpr::win32::WAIT_OBJECT_0;
}

bool CSplashThread::PeekAnnounced(unsigned timeoutMs) {
  if (!WaitAnnounced(timeoutMs)) return false;
  // The successful wait reset the event, so it is set again for the next waiter.
  zpr::win32::SetEvent(m_event.get());
  return true;
}

bool CSplashThread::WaitEnded(unsigned timeoutMs) {
  if (!m_bStarted || m_bJoined) return true;
  // The join takes an absolute realtime deadline: 2500 ms added to 10.7 s gives 12 s and
  // 1200000000 ns, carried to 13.2 s.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += timeoutMs / 1000;
  until.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000;
  if (until.tv_nsec >= 1000000000) {
    ++until.tv_sec;
    until.tv_nsec -= 1000000000;
  }
  m_bJoined = pthread_timedjoin_np(m_thread, nullptr, &until) == 0;
  return m_bJoined;
}

void HideSplash(std::unique_ptr<CSplashThread>& thread) {
  if (!thread) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHideWaitMs);
  auto left = [until] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Held at 0 once the deadline has passed: a negative rest would become a huge unsigned
    // timeout.
    return static_cast<unsigned>(std::max<long long>(ms.count(), 0));
  };
  // Without its announcement the window may still be in the making: not touched then.
  if (thread->WaitAnnounced(left())) {
    if (CSplashWnd* window = thread->Window()) {
      window->SetClosing();
      window->PostClose(CSplashWnd::Target::Splash);
    }
  }
  if (!thread->WaitEnded(left())) {
    // Still running: it uses the object, so the object stays for the process to end with.
    static_cast<void>(thread.release());
    return;
  }
  thread.reset();
}

}  // namespace guidepost
