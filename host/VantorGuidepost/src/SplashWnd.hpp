// A splash window for a bitmap under X11: an unmapped owner window and, above everything,
// an override-redirect window of the bitmap's size centred on the screen. The window lives
// on its own thread: Create and Run there; PostClose and SetClosing from any thread.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Dib.hpp"
#include "zpr/unique_fd.hpp"

namespace guidepost {

class CSplashWnd {
 public:
  enum class Target { Splash, Owner };

  CSplashWnd();
  virtual ~CSplashWnd();
  CSplashWnd(const CSplashWnd&) = delete;
  CSplashWnd& operator=(const CSplashWnd&) = delete;

  // Makes the windows and shows the splash; false when the bitmap or a window cannot be made.
  virtual bool Create();
  virtual bool LoadBitmap();

  // The window's messages until the owner is gone.
  void Run();
  // A close request for a window, handled on the window's thread (WM_CLOSE posted).
  void PostClose(Target target);
  void SetClosing() { m_bClosing = true; }
  // A line drawn across the foot of the bitmap (a refusal the user has to see); before Create.
  void SetMessage(std::string message) { m_message = std::move(message); }
  bool Exists() const { return m_splash != 0; }

 protected:
  std::optional<Dib> m_bitmap;
  std::vector<unsigned long> m_palette;  // the colour table as pixel values of the visual
  int m_nBitmapHeight = 0;
  int m_nBitmapWidth = 0;
  Window m_owner = 0;
  bool m_bLoadFromFile = false;
  unsigned m_nResourceId = 0;
  std::string m_strFileName;
  bool m_bTransparent = false;
  unsigned long m_crColorKey = 0x00FF00FF;
  bool m_bDraggable = true;
  bool m_bDropShadow = false;
  std::atomic<bool> m_bClosing{false};
  std::string m_message;

 private:
  struct ImageDeleter {
    void operator()(XImage* image) const { XDestroyImage(image); }
  };
  struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
  };

  bool registerSplashClass(bool dropShadow) const;
  bool makePalette();
  bool makeImage();
  void onEvent(const XEvent& event);
  void drawMessage();
  void onClose(Target target);
  void drainPosted();
  static void onDisplayLost(Display* display, void* self);

  std::unique_ptr<Display, DisplayCloser> m_display;
  // Set on the window's thread when the connection to the display broke.
  bool m_displayLost = false;
  Window m_splash = 0;
  Atom m_protocols = 0, m_deleteWindow = 0;
  std::unique_ptr<XImage, ImageDeleter> m_image;
  int m_x = 0, m_y = 0;
  bool m_dragging = false;
  int m_pressX = 0, m_pressY = 0, m_dragStartX = 0, m_dragStartY = 0;
  // Posted closes: a queue and an eventfd that wakes the window's thread.
  std::mutex m_postedMutex;
  std::vector<Target> m_posted;
  zpr::UniqueFd m_wake;
};

// The help launcher's splash: bitmap 132 of the program's resources, with a drop shadow,
// and the message when there is one.
class VtCGuidepostSplash : public CSplashWnd {
 public:
  explicit VtCGuidepostSplash(std::string message = {});
};

}  // namespace guidepost
