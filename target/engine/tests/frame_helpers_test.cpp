// The single-processor frame's helpers for generated model code, called in a board process
// without the frame's start-up.
#include <gtest/gtest.h>

#include "ktest_boot.h"
#include "mbi_frame.h"
#include "rtk3626.h"
#include "zadirera.h"

namespace {

TEST(FrameHelpers, TheModelsInitialisationsAndTheTriggerSource) {
  ktest_boot();
  initVariables();
  zadirera_DWork.Integrator_DSTATE = 2.0;
  zadirera_DWork.Plant_DSTATE = 3.0;
  initConditions();
  EXPECT_EQ(zadirera_DWork.Integrator_DSTATE, 0.0);
  EXPECT_EQ(zadirera_DWork.Plant_DSTATE, 0.0);
  rtmSetStopRequested(zadirera_M, 1);
  initVariables();
  EXPECT_FALSE(rtmGetStopRequested(zadirera_M));
  mbi_trigger_source_struct source = {7, 7, 7};
  mbi_th_timertask1_trigger_source(&source);
  EXPECT_EQ(source.service, RTK_SERVICE_TIMER_A);
  EXPECT_EQ(source.subentry, 0);
  EXPECT_EQ(source.subsubentry, -1);
  c_int51();
}

}  // namespace
