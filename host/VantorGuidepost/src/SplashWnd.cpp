#include "SplashWnd.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "zpr/resources.hpp"

namespace guidepost {

namespace {
// Written only: volatile, so that the optimiser keeps the store, and the leak checker sees
// the lost display as held, not leaked.
Display* volatile lostDisplay = nullptr;
}  // namespace

CSplashWnd::CSplashWnd() : m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CSplashWnd::~CSplashWnd() {
  m_image.reset();
  if (!m_display) return;
  if (m_displayLost) {
    // Xlib may still hold the lost display's lock where the broken connection met it: no
    // call goes to it any more, and it stays for the program to end with.
    lostDisplay = m_display.release();
    return;
  }
  if (m_splash) XDestroyWindow(m_display.get(), m_splash);
  if (m_owner) XDestroyWindow(m_display.get(), m_owner);
}

bool CSplashWnd::LoadBitmap() {
  if (m_bLoadFromFile) {
    std::ifstream in(m_strFileName, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    m_bitmap = parseDib(bytes);
  } else {
    const auto bytes = zpr::resources::find(dlopen(nullptr, RTLD_NOW), m_nResourceId, L"BITMAP");
    m_bitmap = bytes ? parseDib(*bytes) : std::nullopt;
  }
  if (!m_bitmap) return false;
  m_nBitmapWidth = m_bitmap->width;
  m_nBitmapHeight = m_bitmap->height;
  return true;
}

// X has no drop-shadow style: a class asking for one is refused, as a system without the
// style refuses it, and the class is made again without.
bool CSplashWnd::registerSplashClass(bool dropShadow) const { return !dropShadow; }

bool CSplashWnd::Create() {
  if (!LoadBitmap() || m_wake.get() < 0) return false;
  // Xlib's own handler of a broken connection ends the program; the splash's is the only
  // display of the program, and its exit handler below ends the splash instead.
  XSetIOErrorHandler([](Display*) { return 0; });
  m_display.reset(XOpenDisplay(nullptr));
  if (!m_display) return false;
  Display* d = m_display.get();
  XSetIOErrorExitHandler(d, &CSplashWnd::onDisplayLost, this);
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);

  m_owner = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  if (!m_owner) return false;
  if (!registerSplashClass(m_bDropShadow) && !registerSplashClass(false)) return false;

  // Centred on the screen: the owner is never shown, so it gives no place of its own.
  m_x = (DisplayWidth(d, screen) - m_nBitmapWidth) / 2;
  m_y = (DisplayHeight(d, screen) - m_nBitmapHeight) / 2;
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | ButtonMotionMask;
  m_splash = XCreateWindow(d, root, m_x, m_y, static_cast<unsigned>(m_nBitmapWidth),
                           static_cast<unsigned>(m_nBitmapHeight), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixmap | CWEventMask, &attributes);
  if (!m_splash) return false;
  XSetTransientForHint(d, m_splash, m_owner);
  m_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  m_deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, m_splash, &m_deleteWindow, 1);
  XSetWMProtocols(d, m_owner, &m_deleteWindow, 1);
  // No colour keying: the splash is not transparent, and X offers no layered windows.
  if (!makePalette() || !makeImage()) return false;
  XMapRaised(d, m_splash);
  XFlush(d);
  return true;
}

// The colour table as pixel values: computed from the masks on a true-colour visual, else
// the nearest colours of the screen's colour map.
bool CSplashWnd::makePalette() {
  Display* d = m_display.get();
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  m_palette.assign(256, 0);
  if (visual->c_class == TrueColor || visual->c_class == DirectColor) {
    auto channel = [](std::uint8_t value, unsigned long mask) {
      if (!mask) return 0ul;
      const int shift = std::countr_zero(mask);
      const int bits = std::popcount(mask);
      const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
      return (scaled << shift) & mask;
    };
    for (int i = 0; i < 256; ++i) {
      const Rgb c = m_bitmap->table[i];
      m_palette[i] = channel(c.r, visual->red_mask) | channel(c.g, visual->green_mask) | channel(c.b, visual->blue_mask);
    }
    return true;
  }
  const Colormap map = DefaultColormap(d, DefaultScreen(d));
  for (int i = 0; i < 256; ++i) {
    const Rgb c = m_bitmap->table[i];
    XColor colour{};
    colour.red = static_cast<unsigned short>(c.r * 257);
    colour.green = static_cast<unsigned short>(c.g * 257);
    colour.blue = static_cast<unsigned short>(c.b * 257);
    colour.flags = DoRed | DoGreen | DoBlue;
    if (XAllocColor(d, map, &colour)) m_palette[i] = colour.pixel;
  }
  return true;
}

bool CSplashWnd::makeImage() {
  Display* d = m_display.get();
  const int screen = DefaultScreen(d);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap, 0,
                               nullptr, static_cast<unsigned>(m_nBitmapWidth),
                               static_cast<unsigned>(m_nBitmapHeight), 32, 0);
  if (!image) return false;
  image->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(image->bytes_per_line) * m_nBitmapHeight));
  m_image.reset(image);
  if (!image->data) return false;
  for (int y = 0; y < m_nBitmapHeight; ++y)
    for (int x = 0; x < m_nBitmapWidth; ++x)
      XPutPixel(image, x, y, m_palette[m_bitmap->indices[static_cast<std::size_t>(y) * m_nBitmapWidth + x]]);
  return true;
}

void CSplashWnd::PostClose(Target target) {
  {
    std::lock_guard lock(m_postedMutex);
    m_posted.push_back(target);
  }
  const std::uint64_t one = 1;
  if (write(m_wake.get(), &one, sizeof one) < 0) {
    // The counter is full only with many wakes pending: the loop wakes anyway.
  }
}

void CSplashWnd::drainPosted() {
  std::uint64_t count;
  while (read(m_wake.get(), &count, sizeof count) > 0) {
  }
  std::vector<Target> posted;
  {
    std::lock_guard lock(m_postedMutex);
    posted.swap(m_posted);
  }
  for (Target t : posted) onClose(t);
}

// A close of the splash, whoever asks (the window manager's delete, Alt+F4), is ignored
// until the program is ending; then the owner goes, and the splash with it.
void CSplashWnd::onClose(Target target) {
  if (!m_owner) return;
  if (target == Target::Splash) {
    if (m_bClosing) onClose(Target::Owner);
    return;
  }
  Display* d = m_display.get();
  if (m_splash) XDestroyWindow(d, m_splash);
  XDestroyWindow(d, m_owner);
  m_splash = m_owner = 0;
  XFlush(d);
}

// Black on a white band across the foot of the bitmap, in the server's default font.
void CSplashWnd::drawMessage() {
  if (m_message.empty()) return;
  Display* d = m_display.get();
  const int screen = DefaultScreen(d);
  const GC gc = DefaultGC(d, screen);
  constexpr int kBand = 24;
  XSetForeground(d, gc, WhitePixel(d, screen));
  XFillRectangle(d, m_splash, gc, 0, m_nBitmapHeight - kBand, static_cast<unsigned>(m_nBitmapWidth), kBand);
  XSetForeground(d, gc, BlackPixel(d, screen));
  XDrawString(d, m_splash, gc, 8, m_nBitmapHeight - 8, m_message.data(), static_cast<int>(m_message.size()));
}

void CSplashWnd::onEvent(const XEvent& event) {
  Display* d = m_display.get();
  switch (event.type) {
    case Expose:
      if (event.xexpose.window == m_splash && event.xexpose.count == 0) {
        XPutImage(d, m_splash, DefaultGC(d, DefaultScreen(d)), m_image.get(), 0, 0, 0, 0,
                  static_cast<unsigned>(m_nBitmapWidth), static_cast<unsigned>(m_nBitmapHeight));
        drawMessage();
      }
      break;
    case ButtonPress:
      if (m_bDraggable && event.xbutton.button == Button1) {
        m_dragging = true;
        m_pressX = event.xbutton.x_root;
        m_pressY = event.xbutton.y_root;
        m_dragStartX = m_x;
        m_dragStartY = m_y;
      }
      break;
    case MotionNotify:
      if (m_dragging && m_splash) {
        m_x = m_dragStartX + event.xmotion.x_root - m_pressX;
        m_y = m_dragStartY + event.xmotion.y_root - m_pressY;
        XMoveWindow(d, m_splash, m_x, m_y);
      }
      break;
    case ButtonRelease:
      if (event.xbutton.button == Button1) m_dragging = false;
      break;
    case ClientMessage:
      if (event.xclient.message_type == m_protocols && static_cast<Atom>(event.xclient.data.l[0]) == m_deleteWindow)
        onClose(event.xclient.window == m_owner ? Target::Owner : Target::Splash);
      break;
    default:
      break;
  }
}

// The display went away (its server ended, the session closed): instead of Xlib's exit of
// the whole program, the splash ends and the program goes on as after its time.
void CSplashWnd::onDisplayLost(Display*, void* self) {
  auto* window = static_cast<CSplashWnd*>(self);
  window->m_displayLost = true;
  window->m_splash = window->m_owner = 0;
}

void CSplashWnd::Run() {
  Display* d = m_display.get();
  while (m_owner && !m_displayLost) {
    XFlush(d);
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
    if (!XPending(d) && poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the display went away
    while (m_owner && !m_displayLost && XPending(d)) {
      XEvent event;
      XNextEvent(d, &event);
      onEvent(event);
    }
    drainPosted();
  }
}

VtCGuidepostSplash::VtCGuidepostSplash(std::string message) {
  SetMessage(std::move(message));
  m_bLoadFromFile = false;
  m_nResourceId = 132;
  m_bDropShadow = true;
}

}  // namespace guidepost
