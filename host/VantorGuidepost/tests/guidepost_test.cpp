// The launcher as its user meets it: a real child process on a private X server, its settings
// in the file registry, its help file handed to a recording viewer.
#include <gtest/gtest.h>
#include <png.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>

#include "Dib.hpp"
#include "x_server.hpp"
#include "zpr/unique_fd.hpp"
#include "zpr/win32/registry.hpp"

namespace guidepost_test {
namespace {

namespace fs = std::filesystem;
namespace w = zpr::win32;
using namespace std::chrono_literals;

// The key the launcher reads in both roots. SetUp deletes its parent, so a test that writes no
// SplashDuration runs with the launcher's default.
constexpr const char* kKey = "Software\\Vantor\\Guidepost";

// A file that cannot be opened reads as an empty string, because the stream iterator then equals
// the end at once. Callers rely on this: a log not yet written looks like one without lines.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// One run of a launcher: its directory, its viewer record and its debugger output.
struct Launch {
  // Also the child's working directory, so its relative "Online/..." path and the viewer's first
  // field belong to this run alone.
  fs::path dir;
  // Positive only while there is a child to reap; -1 after a failed spawn or once wait has
  // collected the status.
  pid_t pid = -1;
  // Becomes readable when the process ends, which lets wait use poll with a time limit; waitpid
  // has none.
  zpr::UniqueFd pidfd;
  // Taken just before the spawn, so durations include the program's start-up and suit lower bounds
  // only.
  Clock::time_point started;

  fs::path viewerLog() const { return dir / "viewer.log"; }
  fs::path debugLog() const { return dir / "debug.log"; }

  // Exit status, or nothing when the program is still running after `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound) {
    pollfd p{pidfd.get(), POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as "still running", and the child is left for
    // a later wait or for the destructor.
    if (poll(&p, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return std::nullopt;
    // Once reaped, the number may be given to another process; -1 keeps the destructor from
    // killing that one.
    pid = -1;
    // Death by a signal is reported as a shell does it: SIGKILL (9) becomes 137, which no test
    // takes for the launcher's own 0 or 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The viewer's lines once `count` came (each "dir|argc|args"); the viewer runs on its own.
  std::vector<std::string> opens(std::size_t count) const {
    std::vector<std::string> lines;
    const auto until = Clock::now() + 10s;
    do {
      // The whole file is read again on each pass, so lines of the previous pass must go or they
      // would be counted twice.
      lines.clear();
      std::istringstream in(slurp(viewerLog()));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
    } while (lines.size() < count && Clock::now() < until && (usleep(10000), true));
    // After the deadline this returns whatever came, perhaps fewer lines than asked for, and it
    // does not cut off extra ones. Callers compare the whole list, so either difference shows as a
    // failure.
    return lines;
  }
  // A failed ASSERT leaves the test early with the launcher still running; it is killed here and
  // then reaped so that no zombie stays behind.
  ~Launch() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// One X server and one registry directory serve the whole suite, while start gives every run its
// own directory. What tests could pass on to each other, registry values and pending X events, is
// cleared in SetUp.
class GuidepostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test programs running at the same time out of each other's
    // registry.
    base_ = new fs::path(fs::temp_directory_path() / ("zpr-guidepost-" + std::to_string(getpid())));
    fs::create_directories(*base_ / "registry");
    // Set in this process and copied to the child by start, so the values a test writes are the
    // ones the launcher reads.
    setenv("ZPR_REGISTRY_DIR", (*base_ / "registry").c_str(), 1);
    x_ = new XServer();
  }
  static void TearDownTestSuite() {
    delete x_;
    // The error_code overload does not throw, so a file that cannot be removed does not turn a
    // finished suite into a failure.
    std::error_code ignored;
    fs::remove_all(*base_, ignored);
    delete base_;
  }
  void SetUp() override {
    if (!x_->display()) GTEST_SKIP() << x_->failure;
    // Both roots have to be cleared: the launcher falls back to HKLM, so a machine value left by
    // an earlier case would decide the next one.
    for (w::HKEY root : {w::HKEY_CURRENT_USER, w::HKEY_LOCAL_MACHINE}) w::RegDeleteTree(root, "Software\\Vantor");
    // Drops events of earlier runs; an old MapNotify would otherwise pass for the splash of the
    // next launcher.
    x_->drain([](const XEvent&) {});
  }

  // Spawns the program in a fresh directory with a built environment and returns without waiting.
  // A failed spawn is not reported here: pid becomes -1, poll ignores the negative descriptor, and
  // wait ends with nothing after its full bound.
  static std::unique_ptr<Launch> start(const std::string& program, std::vector<std::string> args, bool withDisplay = true,
                                       const XServer* server = nullptr) {
    if (!server) server = x_;
    auto run = std::make_unique<Launch>();
    run->dir = *base_ / ("run" + std::to_string(++runs_));
    fs::create_directories(run->dir);
    std::vector<std::string> env{"ZPR_SHELL_OPENER=" GUIDEPOST_VIEWER, "GUIDEPOST_VIEWER_LOG=" + run->viewerLog().string(),
                                 "ZPR_DEBUG_OUTPUT=" + run->debugLog().string()};
    if (withDisplay) env.push_back("DISPLAY=" + server->name());
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      // DISPLAY counts as set even when none was given, so a run without a display cannot inherit
      // the one of the person running the tests.
      bool set = name == "DISPLAY";
      // The "=" is part of the comparison so that a name matches only as a whole: GUIDEPOST_VIEWER
      // would not be hidden by GUIDEPOST_VIEWER_LOG.
      for (const auto& mine : env) set |= mine.compare(0, name.size() + 1, name + "=") == 0;
      if (!set) env.push_back(entry);
    }
    args.insert(args.begin(), program);
    // These hold pointers into the strings of args and env. Both vectors must be complete by now,
    // as a later insertion could move the strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Changes the directory in the child only. It happens before the program is executed, so a
    // relative program path would be looked up from the run's directory.
    posix_spawn_file_actions_addchdir_np(&actions, run->dir.c_str());
    run->started = Clock::now();
    const int rc = posix_spawn(&run->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) run->pid = -1;
    // The child has not been waited for, so its pid cannot have been reused, even if it has
    // already ended.
    run->pidfd = zpr::UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, run->pid, 0)));
    return run;
  }

  static inline fs::path* base_ = nullptr;
  static inline XServer* x_ = nullptr;
  static inline int runs_ = 0;
};

// The value the screen shows for a colour, by the visual's masks.
unsigned long pixelOf(Visual* visual, guidepost::Rgb c) {
  // The position of the mask's lowest set bit is the shift: with a green mask of 0xFF00, 0x12
  // moves up by 8 to 0x1200. The value is not scaled, so the masks are taken to be eight bits
  // wide.
  auto channel = [](unsigned v, unsigned long mask) { return (static_cast<unsigned long>(v) << std::countr_zero(mask)) & mask; };
  return channel(c.r, visual->red_mask) | channel(c.g, visual->green_mask) | channel(c.b, visual->blue_mask);
}

// The whole screen as a PNG, for a person to look at when the comparison fails.
void writePng(Display* d, const fs::path& out) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, XServer::kWidth, XServer::kHeight, AllPlanes, ZPixmap);
  if (!image) return;
  FILE* f = std::fopen(out.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (f && info && !setjmp(png_jmpbuf(png))) {
    png_init_io(png, f);
    png_set_IHDR(png, info, XServer::kWidth, XServer::kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<png_byte> row(XServer::kWidth * 3);
    for (int y = 0; y < XServer::kHeight; ++y) {
      for (int x = 0; x < XServer::kWidth; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        // The reverse of pixelOf: mask the channel out, then shift it down to 0..255.
        row[x * 3] = static_cast<png_byte>((p & image->red_mask) >> std::countr_zero(image->red_mask));
        row[x * 3 + 1] = static_cast<png_byte>((p & image->green_mask) >> std::countr_zero(image->green_mask));
        row[x * 3 + 2] = static_cast<png_byte>((p & image->blue_mask) >> std::countr_zero(image->blue_mask));
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  if (f) std::fclose(f);
  XDestroyImage(image);
}

// Pixels of the screen rectangle at x, y that differ from the bitmap through its table.
long differingPixels(Display* d, const guidepost::Dib& dib, int x, int y) {
  // Read from the root window, not from the splash, so the comparison also covers position and
  // stacking: a window lying above would show up as differing pixels.
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(dib.width),
                            static_cast<unsigned>(dib.height), AllPlanes, ZPixmap);
  // -1 is distinct from 0, so a failed capture is never taken for a match and the caller's loop
  // tries again.
  if (!image) return -1;
  Visual* visual = DefaultVisual(d, DefaultScreen(d));
  // Bits outside the three colour masks, such as the top byte of a 32-bit pixel, carry no colour
  // and must not count as a difference.
  const unsigned long masks = visual->red_mask | visual->green_mask | visual->blue_mask;
  long differing = 0;
  for (int row = 0; row < dib.height; ++row)
    for (int col = 0; col < dib.width; ++col)
      differing += (XGetPixel(image, col, row) & masks) != pixelOf(visual, dib.at(col, row));
  XDestroyImage(image);
  return differing;
}

void sendTo(Display* d, Window window, XEvent event) {
  event.xany.window = window;
  // With an empty event mask the server delivers the event to the client that created the window,
  // whatever input that client selected.
  XSendEvent(d, window, False, 0, &event);
  // Xlib buffers requests; without the flush the event could stay here while the test waits for
  // its effect.
  XFlush(d);
}

TEST_F(GuidepostTest, SplashShowsTheBitmapStaysOnCloseMovesByDragAndEndsAfterItsTime) {
  const auto bitmap = guidepost::parseDib([] {
    const std::string bytes = slurp(GUIDEPOST_BITMAP);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }());
  ASSERT_TRUE(bitmap);
  ASSERT_EQ(w::regWriteDword(w::HKEY_CURRENT_USER, kKey, "SplashDuration", 1500), w::ERROR_SUCCESS);
  Display* d = x_->display();
  auto run = start(GUIDEPOST_PROGRAM, {});

  Window splash = 0;
  ASSERT_TRUE(x_->waitEvent(
      [&](const XEvent& e) {
        // The override-redirect flag tells the splash from ordinary windows; the owner window is
        // never mapped.
        if (e.type == MapNotify && e.xmap.override_redirect) splash = e.xmap.window;
        return splash != 0;
      },
      20s))
      << "no splash was mapped";
  XWindowAttributes at{};
  ASSERT_TRUE(XGetWindowAttributes(d, splash, &at));
  EXPECT_EQ(at.width, bitmap->width);
  EXPECT_EQ(at.height, bitmap->height);
  EXPECT_EQ(at.x, (XServer::kWidth - bitmap->width) / 2);
  EXPECT_EQ(at.y, (XServer::kHeight - bitmap->height) / 2);

  // Drawn once its exposure is handled: looked at until it matches or goes.
  long differing = -1;
  bool unmapped = false;
  // The 10 ms limit of waitEvent paces the captures, and watching for the unmap ends the loop when
  // the splash goes without ever having matched.
  while (!unmapped && differing != 0) {
    differing = differingPixels(d, *bitmap, at.x, at.y);
    x_->waitEvent([&](const XEvent& e) { return unmapped = e.type == UnmapNotify && e.xunmap.window == splash; }, 10ms);
  }
  // Written before the assertion, which leaves the test on failure, so the picture is there when
  // it is needed.
  writePng(d, fs::current_path() / "VantorGuidepost_splash.png");
  ASSERT_EQ(differing, 0) << "pixels of the splash differ from bitmap 132; see VantorGuidepost_splash.png";

  // A window manager's close, then a drag by (37, 21): the splash stays and moves.
  XEvent close{};
  close.xclient.type = ClientMessage;
  // The form in which a window manager asks for a close: type WM_PROTOCOLS, the WM_DELETE_WINDOW
  // atom first, then a timestamp.
  close.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  sendTo(d, splash, close);
  XEvent press{};
  press.xbutton.type = ButtonPress;
  press.xbutton.button = Button1;
  // Only root coordinates are filled in; the window-relative ones stay 0. The move has to come
  // from the difference between root positions, here 37 and 21.
  press.xbutton.x_root = at.x + 10;
  press.xbutton.y_root = at.y + 10;
  press.xbutton.same_screen = True;
  sendTo(d, splash, press);
  XEvent motion{};
  motion.xmotion.type = MotionNotify;
  motion.xmotion.state = Button1Mask;
  motion.xmotion.x_root = at.x + 10 + 37;
  motion.xmotion.y_root = at.y + 10 + 21;
  motion.xmotion.same_screen = True;
  sendTo(d, splash, motion);
  XEvent release = press;
  release.xbutton.type = ButtonRelease;
  sendTo(d, splash, release);
  bool moved = false;
  ASSERT_TRUE(x_->waitEvent(
      [&](const XEvent& e) {
        // An unmap also ends the wait, so a splash closed by the request fails at once instead of
        // after 20 seconds.
        unmapped |= e.type == UnmapNotify && e.xunmap.window == splash;
        moved = e.type == ConfigureNotify && e.xconfigure.window == splash && e.xconfigure.x == at.x + 37 &&
                e.xconfigure.y == at.y + 21;
        return moved || unmapped;
      },
      20s));
  EXPECT_TRUE(moved);
  EXPECT_FALSE(unmapped) << "the close request ended the splash";

  // If the unmap was already seen above, no second one will come, so the wait is skipped.
  ASSERT_TRUE(unmapped || x_->waitEvent([&](const XEvent& e) { return e.type == UnmapNotify && e.xunmap.window == splash; },
                                        20s));
  EXPECT_GE(Clock::now() - run->started, 1500ms);
  // An expired wait holds no value and so compares unequal to 0: a hanging launcher fails here as
  // well.
  EXPECT_EQ(run->wait(20s), 0);
  EXPECT_EQ(run->opens(1), std::vector<std::string>({run->dir.string() + "|1|Online/VantorGuidepost.chm"}));
}

// The X server ends while the splash shows: the launcher ends as it would after its time,
// with the help file opened, not with Xlib's fatal error.
TEST_F(GuidepostTest, ADisplayThatGoesAwayDuringTheSplashEndsTheSplashOnly) {
  ASSERT_EQ(w::regWriteDword(w::HKEY_CURRENT_USER, kKey, "SplashDuration", 2000), w::ERROR_SUCCESS);
  // A server of its own, because this test ends it; the shared one is still needed by the other
  // tests.
  auto server = std::make_unique<XServer>();
  ASSERT_NE(server->display(), nullptr) << server->failure;
  auto run = start(GUIDEPOST_PROGRAM, {}, true, server.get());
  ASSERT_TRUE(server->waitEvent([](const XEvent& e) { return e.type == MapNotify && e.xmap.override_redirect; }, 20s))
      << "no splash was mapped";
  // Must follow the MapNotify: only then is the launcher known to be connected and showing its
  // splash when the server goes.
  server.reset();
  EXPECT_EQ(run->wait(20s), 0);
  EXPECT_EQ(run->opens(1), std::vector<std::string>({run->dir.string() + "|1|Online/VantorGuidepost.chm"}));
}

// A refused name is shown on the splash, for the splash's time: a white band with the
// message's black text across the foot of the bitmap.
TEST_F(GuidepostTest, ARefusedNameIsShownOnTheSplash) {
  ASSERT_EQ(w::regWriteDword(w::HKEY_CURRENT_USER, kKey, "SplashDuration", 1500), w::ERROR_SUCCESS);
  Display* d = x_->display();
  // The "/" makes helpPath refuse the name, so the launcher takes the path through refuse and ends
  // with status 1.
  auto run = start(GUIDEPOST_PROGRAM, {"../evil"});
  Window splash = 0;
  ASSERT_TRUE(x_->waitEvent(
      [&](const XEvent& e) {
        if (e.type == MapNotify && e.xmap.override_redirect) splash = e.xmap.window;
        return splash != 0;
      },
      20s))
      << "no splash was mapped";
  XWindowAttributes at{};
  ASSERT_TRUE(XGetWindowAttributes(d, splash, &at));
  const int screen = DefaultScreen(d);
  const unsigned long white = WhitePixel(d, screen), black = BlackPixel(d, screen);
  // Counts white and black pixels in the bottom 24 rows of the splash. Without an image both
  // counts stay 0 and the loop below tries again.
  auto band = [&](long* whites, long* blacks) {
    *whites = *blacks = 0;
    XImage* image = XGetImage(d, DefaultRootWindow(d), at.x, at.y + at.height - 24, static_cast<unsigned>(at.width),
                              24, AllPlanes, ZPixmap);
    if (!image) return;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < at.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y) & 0xFFFFFF;
        *whites += p == (white & 0xFFFFFF);
        *blacks += p == (black & 0xFFFFFF);
      }
    XDestroyImage(image);
  };
  long whites = 0, blacks = 0;
  bool unmapped = false;
  // Waits until the band is drawn: more than half of its pixels white and over 50 black. For a
  // splash 400 wide that is more than 4800 of 9600.
  while (!unmapped && !(blacks > 50 && whites > 24L * at.width / 2)) {
    band(&whites, &blacks);
    x_->waitEvent([&](const XEvent& e) { return unmapped = e.type == UnmapNotify && e.xunmap.window == splash; }, 10ms);
  }
  EXPECT_GT(blacks, 50) << "text in the band";
  EXPECT_GT(whites, 24L * at.width / 2) << "the band";
  EXPECT_EQ(run->wait(20s), 1);
  EXPECT_GE(Clock::now() - run->started, 1500ms);
  // The log's absence is checked directly; opens(1) would wait its full ten seconds for a line
  // that must not come.
  EXPECT_FALSE(fs::exists(run->viewerLog()));
}

struct Case {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  // Empty leaves the value unset, which differs from 0: 0 is a valid setting that turns the splash
  // off.
  std::optional<w::DWORD> user;       // HKCU SplashDuration as a DWORD
  const char* userText;               // or as a string
  std::optional<w::DWORD> machine;    // HKLM SplashDuration
  bool display;
  bool splash;                        // a splash is mapped
  // A lower bound only, since a loaded machine may take longer.
  std::chrono::milliseconds atLeast;  // the run lasts this long
  int status;
  const char* opened;  // the one path opened, or null for none
  // Matched as the text right after "MessageBox " in the debugger output, so a caption with its
  // colon is enough to accept any wording.
  const char* message; // a message box shown, or null
};

TEST_F(GuidepostTest, SettingsArgumentsAndFailures) {
  // "Online/" and 300 characters make 307, past the limit of 260. The longest name accepted has
  // 252, for a path of 259.
  const std::string tooLong(300, 'x');
  // A user value of 0 is a valid DWORD, so the machine's 5000 is never read; a user string fails
  // the type check and the machine's 4000 applies. Without a display or bitmap the launcher still
  // opens the file and sleeps its 300 ms, but a thread that cannot be made ends it before the file
  // is opened.
  const Case cases[] = {
      {"user 0 over machine", GUIDEPOST_PROGRAM, {}, 0, nullptr, 5000, true, false, 0ms, 0, "Online/VantorGuidepost.chm", nullptr},
      {"user string takes machine", GUIDEPOST_PROGRAM, {}, {}, "500", 4000, true, true, 4000ms, 0, "Online/VantorGuidepost.chm", nullptr},
      {"nothing set", GUIDEPOST_PROGRAM, {}, {}, nullptr, {}, true, true, 3000ms, 0, "Online/VantorGuidepost.chm", nullptr},
      {"file argument", GUIDEPOST_PROGRAM, {"start.chm"}, 0, nullptr, {}, true, false, 0ms, 0, "Online/start.chm", nullptr},
      {"parent", GUIDEPOST_PROGRAM, {"../evil"}, 1500, nullptr, {}, true, true, 1500ms, 1, nullptr, "VantorGuidepost:"},
      {"subfolder", GUIDEPOST_PROGRAM, {"a/b.chm"}, 1500, nullptr, {}, true, true, 1500ms, 1, nullptr, "VantorGuidepost:"},
      {"absolute", GUIDEPOST_PROGRAM, {"/etc/passwd"}, 1500, nullptr, {}, true, true, 1500ms, 1, nullptr, "VantorGuidepost:"},
      {"too long", GUIDEPOST_PROGRAM, {tooLong}, 1500, nullptr, {}, true, true, 1500ms, 1, nullptr, "VantorGuidepost:"},
      {"no display", GUIDEPOST_PROGRAM, {}, 300, nullptr, {}, false, false, 300ms, 0, "Online/VantorGuidepost.chm", nullptr},
      {"no bitmap", GUIDEPOST_NOBITMAP, {}, 300, nullptr, {}, true, false, 300ms, 0, "Online/VantorGuidepost.chm", nullptr},
      {"no thread", GUIDEPOST_NOTHREAD, {}, 300, nullptr, {}, true, false, 0ms, 1, nullptr,
       "VantorGuidepost: Failed to create splash screen"},
      {"stalled splash", GUIDEPOST_STALLED, {}, 300, nullptr, {}, true, false, 5000ms, 0, "Online/VantorGuidepost.chm", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework calls SetUp once for the whole test; calling it here gives each row an empty
    // registry and no events of the row before.
    SetUp();
    if (c.user) {
      ASSERT_EQ(w::regWriteDword(w::HKEY_CURRENT_USER, kKey, "SplashDuration", *c.user), w::ERROR_SUCCESS);
    }
    if (c.userText) {
      ASSERT_EQ(w::regWriteString(w::HKEY_CURRENT_USER, kKey, "SplashDuration", c.userText), w::ERROR_SUCCESS);
    }
    if (c.machine) {
      ASSERT_EQ(w::regWriteDword(w::HKEY_LOCAL_MACHINE, kKey, "SplashDuration", *c.machine), w::ERROR_SUCCESS);
    }
    auto run = start(c.program, c.args, c.display);
    const std::optional<int> status = run->wait(30s);
    // Taken before the events are drained, so that work does not count as running time.
    const auto lasted = Clock::now() - run->started;
    bool mapped = false;
    // The launcher has normally ended by now, so one pass over the pending events tells whether a
    // splash was ever mapped.
    x_->drain([&](const XEvent& e) { mapped |= e.type == MapNotify && e.xmap.override_redirect; });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(mapped, c.splash);
    EXPECT_GE(lasted, c.atLeast);
    if (c.opened) {
      EXPECT_EQ(run->opens(1), std::vector<std::string>({run->dir.string() + "|1|" + c.opened}));
    } else {
      EXPECT_FALSE(fs::exists(run->viewerLog())) << slurp(run->viewerLog());
    }
    // A debug log that was never created reads as empty, which is what the rows without a message
    // expect.
    const std::string debug = slurp(run->debugLog());
    if (c.message) {
      EXPECT_NE(debug.find(std::string("MessageBox ") + c.message), std::string::npos) << debug;
    } else {
      EXPECT_EQ(debug.find("MessageBox"), std::string::npos) << debug;
    }
  }
}

}  // namespace
}  // namespace guidepost_test
