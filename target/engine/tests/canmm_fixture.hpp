// The CAN library tests' model memory and helpers: the records of the two controllers'
// slots, a sequence's list `cases` of (name, outcome) compared with a table, and a
// fixture whose model step runs the stand-in block between the engine's two passes.
#pragma once

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "canmm_model.h"
#include "entry_fixture.hpp"
#include "vtzprmodelinterface.h"
#include "vtzprvariablemanager.h"

namespace canmm_test {

using namespace entry_test;

// The outcome of a call as "ok", "ok <repr>" or "<exception type>: <text>", and an
// attribute's write and read as outcomes.
inline const std::string kOutcome = std::string(kOutcomeDef) +
                                    "def put(o, name, v):\n"
                                    "    return outcome(setattr, o, name, v)\n"
                                    "def get(o, name):\n"
                                    "    return outcome(getattr, o, name)\n";

using Cases = std::vector<std::pair<std::string, std::string>>;

inline uint8_t* tx_record(int i) { return canmm_a_tx + i * CANMM_RECORD; }
inline uint8_t* rx_record(int i) { return canmm_a_rx + i * CANMM_RECORD; }
inline uint32_t word(const uint8_t* r, int at) {
  uint32_t v;
  std::memcpy(&v, r + at, 4);
  return v;
}

inline void expect_cases(vtzpr_sequence* seq, const Cases& expected) {
  PyObject* cases = PyObject_GetAttrString(seq->module, "cases");
  ASSERT_NE(cases, nullptr);
  ASSERT_EQ(PyList_Size(cases), Py_ssize_t(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    PyObject* c = PyList_GetItem(cases, Py_ssize_t(i));
    EXPECT_EQ(PyUnicode_AsUTF8(PyTuple_GetItem(c, 0)), expected[i].first);
    std::string got = PyUnicode_AsUTF8(PyTuple_GetItem(c, 1)), want = expected[i].second;
    // "..." at the end: the text starts with the rest.
    if (want.size() > 3 && want.ends_with("...")) got = got.substr(0, want.size() - 3), want.resize(want.size() - 3);
    EXPECT_EQ(got, want) << expected[i].first;
  }
  Py_DECREF(cases);
}

class CanMm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::vector<uint8_t> trz = zpy_test::read_file(ZPR_CANMM_TRZ);
    vtzpr_model_trz_file_buf = trz.data();
    vtzpr_model_trz_file_size = trz.size();
    start_engine();
  }
  void SetUp() override {
    std::memset(canmm_a_tx, 0, CANMM_A_SLOTS * CANMM_RECORD);
    std::memset(canmm_a_rx, 0, CANMM_A_SLOTS * CANMM_RECORD);
    std::memset(canmm_b_tx, 0, CANMM_B_SLOTS * CANMM_RECORD);
    std::memset(canmm_b_rx, 0, CANMM_B_SLOTS * CANMM_RECORD);
    vtzpr_script_service_start();
  }
  void TearDown() override {
    vtzpr_script_service_stop();
    remove_all();
    for (int i = 0; i < CANMM_A_SLOTS; ++i) EXPECT_EQ(tx_record(i)[38], 0) << "slot " << i << " still lent";
    for (int i = 0; i < CANMM_B_SLOTS; ++i) EXPECT_EQ(canmm_b_tx[i * CANMM_RECORD + 38], 0) << "B slot " << i;
  }
  // A model step with the blocks of both controllers between the engine's two passes.
  static void step() {
    vtzpr_script_service_pre_computation();
    canmm_loopback_step(canmm_a_tx, canmm_a_rx, CANMM_A_SLOTS, model_time);
    canmm_loopback_step(canmm_b_tx, canmm_b_rx, CANMM_B_SLOTS, model_time);
    vtzpr_script_service_post_computation();
    model_time += kStep;
  }
};

}  // namespace canmm_test
