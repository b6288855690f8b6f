// CPU temperature: the approximation on the thermal unit, the external sensor, the cases
// that give no temperature, and the over-temperature exception of the thermal model.
#include <gtest/gtest.h>

#include "wd3615.h"
#include "zpr_sim_ppc.h"

namespace {

// Saves the configuration words and the threshold register that the tests change and puts them
// back at the end of scope, even when an assertion leaves the test early. THRM3 is not among them.
struct Section {
  uint32_t version, comp, offs, cpu_temp, thrm1;
  Section() {
    auto* c = vt3615_cfg_section;
    version = c->board_version, comp = c->temp_sensor_comp, offs = c->temp_corr_offs, cpu_temp = c->cpu_temp;
    thrm1 = sim_ppc_spr_read(SIM_SPR_THRM1);
  }
  ~Section() {
    auto* c = vt3615_cfg_section;
    c->board_version = version, c->temp_sensor_comp = comp, c->temp_corr_offs = offs, c->cpu_temp = cpu_temp;
    // TIN and TIV are results of a comparison, not settings, so they are not written back.
    sim_ppc_spr_write(SIM_SPR_THRM1, thrm1 & ~(SIM_THRM_TIN | SIM_THRM_TIV));
    sim_ppc_thermal_set(40, 1);
  }
};

// The expected result is the junction rounded up to an even degree and held within 2 to 126, plus
// the offset: 37 gives 38, and with an offset of 3 gives 41.
TEST(Vt3615Temp, ApproximationOnTheThermalUnit) {
  Section keep;
  auto* c = vt3615_cfg_section;
  c->board_version = 9, c->temp_sensor_comp = 1;
  // The measurement uses the same register as the over-temperature threshold, so each row checks
  // that 100 degrees is armed again afterwards.
  sim_ppc_spr_write(SIM_SPR_THRM1, (100u << 23) | SIM_THRM_TIE | SIM_THRM_V);
  const struct {
    int junction;
    uint32_t offset, result;
  } rows[] = {{-5, 0, 2}, {2, 0, 2}, {37, 0, 38}, {38, 0, 38}, {126, 0, 126}, {130, 0, 126}, {37, 3, 41}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.junction);
    sim_ppc_thermal_set(r.junction, 1);
    c->temp_corr_offs = r.offset;
    EXPECT_EQ(vt3615_cpu_temperature(), r.result);
    EXPECT_EQ(c->cpu_temp, r.result);
    EXPECT_EQ(sim_ppc_spr_read(SIM_SPR_THRM1) & ~(SIM_THRM_TIN | SIM_THRM_TIV), (100u << 23) | SIM_THRM_TIE | SIM_THRM_V)
        << "the over-temperature threshold armed again";
  }
  EXPECT_EQ(vt3615_info_cpu_temperature_get(), 41);
}

// The thermal-management exception: asserted while thermal register 1, armed with its
// interrupt, finds the junction above its threshold and the monitor runs.
TEST(Vt3615Temp, OverTemperatureExceptionIsALevelOfTheArmedComparison) {
  Section keep;
  // The comparison is strict: at a threshold of 95, 96 degrees is pending and 95 is not. Clearing
  // the low bit of THRM3 stops the monitor, and TID reverses the comparison, so 20 degrees is
  // pending.
  const uint32_t armed = (95u << 23) | SIM_THRM_TIE | SIM_THRM_V;
  const struct {
    uint32_t thrm1, thrm3;
    int junction, pending;
  } rows[] = {{armed, 0x3FFF, 96, 1}, {armed, 0x3FFF, 95, 0}, {armed, 0x3FFE, 120, 0},
              {armed & ~SIM_THRM_TIE, 0x3FFF, 120, 0}, {armed & ~SIM_THRM_V, 0x3FFF, 120, 0},
              {armed | SIM_THRM_TID, 0x3FFF, 20, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.thrm1 << " " << r.thrm3 << " " << std::dec << r.junction);
    sim_ppc_spr_write(SIM_SPR_THRM3, r.thrm3);
    sim_ppc_spr_write(SIM_SPR_THRM1, r.thrm1);
    sim_ppc_thermal_set(r.junction, 1);
    EXPECT_EQ(sim_ppc_thermal_pending(), r.pending);
    sim_ppc_thermal_set(40, 1);
    // At 40 degrees the reversed comparison still holds, as 40 is below 95; the other rows must
    // drop the exception.
    EXPECT_EQ(sim_ppc_thermal_pending(), r.thrm1 & SIM_THRM_TID ? r.pending : 0) << "cooled down";
  }
  // Restored by hand, as Section does not save this register.
  sim_ppc_spr_write(SIM_SPR_THRM3, 0x3FFF);
}

// Compensation is 0 and the thermal unit validates nothing, yet versions 10 and 11 give a
// temperature. The value of -12 shows that the sign survives.
TEST(Vt3615Temp, ExternalSensorFromVersionTen) {
  Section keep;
  auto* c = vt3615_cfg_section;
  c->temp_sensor_comp = 0;
  for (uint32_t version : {10u, 11u}) {
    c->board_version = version;
    sim_ppc_thermal_set(-12, 0);  // the sensor needs no thermal unit
    EXPECT_EQ(vt3615_cpu_temperature_read_external(), -12);
    EXPECT_EQ(vt3615_info_cpu_temperature_get(), -12);
    sim_ppc_thermal_set(85, 0);
    EXPECT_EQ(vt3615_cpu_temperature(), 85u);
  }
}

// Each row removes one condition: first the compensation, then the valid comparison.
TEST(Vt3615Temp, NoCompensationOrNoValidComparisonGivesNone) {
  Section keep;
  auto* c = vt3615_cfg_section;
  c->board_version = 9;
  const struct {
    uint32_t comp;
    int validates;
  } rows[] = {{0, 1}, {1, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.comp);
    c->temp_sensor_comp = r.comp;
    // A known value, 30, shows both that a failed measurement stores nothing and that the
    // information call falls back on the stored word.
    c->cpu_temp = 0x1E;
    sim_ppc_thermal_set(50, r.validates);
    EXPECT_EQ(vt3615_cpu_temperature(), VT3615_TEMP_NONE);
    EXPECT_EQ(c->cpu_temp, 0x1Eu) << "nothing stored";
    EXPECT_EQ(vt3615_info_cpu_temperature_get(), 0x1E) << "the word stored before";
  }
}

}  // namespace
