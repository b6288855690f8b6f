// The splash's own thread: it makes the window, announces through an event that the window
// was made or could not be, and runs the window's messages until the window is gone.
#pragma once

#include <pthread.h>

#include <functional>
#include <memory>

#include "SplashWnd.hpp"
#include "zpr/win32/sync.hpp"

namespace guidepost {

class CSplashThread {
 public:
  using WindowFactory = std::function<std::unique_ptr<CSplashWnd>()>;

  explicit CSplashThread(WindowFactory factory);
  ~CSplashThread();
  CSplashThread(const CSplashThread&) = delete;
  CSplashThread& operator=(const CSplashThread&) = delete;

  // Starts the thread; false when the system cannot.
  bool CreateThread();
  // True once the window announced itself within timeoutMs (made or failed).
  bool WaitAnnounced(unsigned timeoutMs);
  // The same, leaving the announcement for HideSplash.
  bool PeekAnnounced(unsigned timeoutMs);
  // True once the thread ended within timeoutMs.
  bool WaitEnded(unsigned timeoutMs);
  // The window while it exists (only after the announcement).
  CSplashWnd* Window() const { return m_bCreated ? m_pSplashWnd.get() : nullptr; }

 private:
  static void* entry(void* self);
  bool InitInstance();

  WindowFactory m_factory;
  std::unique_ptr<CSplashWnd> m_pSplashWnd;
  zpr::win32::UniqueHandle m_event;  // auto-reset, not set
  bool m_bCreated = false;
  pthread_t m_thread{};
  bool m_bStarted = false;
  bool m_bJoined = false;
};

// Ends the splash and its thread and deletes the thread object. Its waits share one bound of
// 5 s, so a splash that hangs cannot hold the program; such a thread is left to its exit.
void HideSplash(std::unique_ptr<CSplashThread>& thread);

}  // namespace guidepost
