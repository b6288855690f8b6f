// zprlink against a fibre object laid out as a board process leaves it: what show prints
// of both ends, unplug and plug (both doorbells rung), and the refusals.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "zpr_link_abi.h"

namespace {

struct Result {
  int status;
  std::string out;
};

// Standard error is merged into out, so the tool's refusals show up in the failure messages. A
// status of -1 means that the tool did not start or did not exit normally.
Result run(const std::string& args) {
  Result r{-1, {}};
  FILE* p = popen((std::string(ZPRLINK_EXE) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) r.out += buf;
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class ZprlinkCli : public ::testing::Test {
 protected:
  // Builds the object by hand, including its name, so the tool's own naming is tested too. "zlA"
  // sorts before "zlB", which makes a_ end 0 and b_ end 1. The process id in both names keeps
  // parallel runs apart.
  void SetUp() override {
    tag_ = std::to_string(getpid());
    a_ = "zlA" + tag_ + ":0";
    b_ = "zlB" + tag_ + ":3";
    name_ = std::string(ZPR_FIBRE_PREFIX) + "zlA" + tag_ + ".0-zlB" + tag_ + ".3";
    // O_EXCL makes a leftover object of the same name fail the test instead of lending it old
    // contents.
    int fd = shm_open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Growing the new object fills it with zeros. The tests rely on that for whatever is not set
    // below, such as the pid of end 1 and both raise counts.
    ASSERT_EQ(ftruncate(fd, sizeof(zpr_fibre)), 0);
    void* p = mmap(nullptr, sizeof(zpr_fibre), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    f_ = static_cast<zpr_fibre*>(p);
    f_->magic = ZPR_FIBRE_MAGIC;
    f_->version = ZPR_FIBRE_VERSION;
    f_->size = sizeof(zpr_fibre);
    f_->plugged = 1;
    std::snprintf(f_->end[0].name, sizeof f_->end[0].name, "%s", a_.c_str());
    std::snprintf(f_->end[1].name, sizeof f_->end[1].name, "%s", b_.c_str());
    // The test's own process stands in for the board at end 0, so the tool finds it alive.
    f_->end[0].pid = static_cast<uint32_t>(getpid());
    f_->end[0].control = 0x1800;
    f_->end[1].mask = 0xE0007FFFu;
    f_->end[1].pending = 1u << 13;
    f_->dir[0].sw[3].middle = 1u | ZPR_LINK_NEWER;  // end 1 has a newer block on channel 3
  }
  // GoogleTest calls this even when an assertion in SetUp has failed, hence the check for a
  // mapping that was never made.
  void TearDown() override {
    if (f_) munmap(f_, sizeof(zpr_fibre));
    shm_unlink(name_.c_str());
  }
  std::string tag_, a_, b_, name_;
  zpr_fibre* f_ = nullptr;
};

TEST_F(ZprlinkCli, ShowsBothEndsAndUnplugsAndPlugs) {
  Result r = run("show " + b_ + " " + a_);  // either order names the same fibre
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("fibre zlA" + tag_ + ".0-zlB" + tag_ + ".3 plugged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("end 0: " + a_ + " pid=" + tag_ + " control=0x1800"), std::string::npos) << r.out;
  // End 1 has no process: end 0 sees no light; end 1 would, and has a block waiting.
  EXPECT_NE(r.out.find("raises=0 status=0x000\n"), std::string::npos) << r.out;
  // Status 0x108 is the signal bit 0x100, lit because end 0 is alive, plus 1 << 3 = 0x008 for the
  // newer block on channel 3. Pending 0x2000 is 1 << 13.
  EXPECT_NE(r.out.find("end 1: " + b_ + " pid=0 control=0x0000 mask=0xE0007FFF pending=0x2000 raises=0 status=0x108"),
            std::string::npos)
      << r.out;

  // The test maps the same memory as the tool, so the effect of unplug is read directly from the
  // fields and not only from what is printed.
  uint32_t bells[2] = {f_->end[0].doorbell, f_->end[1].doorbell};
  r = run("unplug " + a_ + " " + b_);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(f_->plugged, 0u);
  EXPECT_GT(f_->end[0].doorbell, bells[0]);
  EXPECT_GT(f_->end[1].doorbell, bells[1]);
  EXPECT_NE(run("show " + a_ + " " + b_).out.find(" unplugged\n"), std::string::npos);
  EXPECT_NE(run("list").out.find("zlA" + tag_ + ".0-zlB" + tag_ + ".3 unplugged " + a_), std::string::npos);
  ASSERT_EQ(run("plug " + a_ + " " + b_).status, 0);
  EXPECT_EQ(f_->plugged, 1u);
}

TEST_F(ZprlinkCli, RefusesMissingFibresAndMalformedEndpoints) {
  // Status 1 is for a well-formed pair without an object. The rows with 2 are refused on the
  // arguments alone: the same end twice, port 4, a slash in the name, a missing end, an unknown
  // verb.
  struct Case {
    std::string args;
    int status;
  } cases[] = {
      {"show " + a_ + " zlC" + tag_ + ":1", 1},
      {"show " + a_ + " " + a_, 2},
      {"show " + a_ + " zlB" + tag_ + ":4", 2},
      {"show " + a_ + " ../x:1", 2},
      {"show " + a_, 2},
      {"wiggle " + a_ + " " + b_, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.args).status, c.status) << c.args;
  // This comes last because it spoils the object for the tool: from here on open_fibre rejects it
  // although it still exists.
  f_->version = ZPR_FIBRE_VERSION + 1;
  EXPECT_EQ(run("show " + a_ + " " + b_).status, 1) << "another layout is not read";
}

}  // namespace
