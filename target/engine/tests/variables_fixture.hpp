// Shared by the board tests of the variable modules: the images and archives they start
// the interpreter with, and small helpers over board memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "interp_fixture.hpp"

namespace vars_test {

// The tests' model image (written from this executable's symbols), the golden image and
// the old-version one.
const std::vector<uint8_t>& model_trz();
const std::vector<uint8_t>& golden_trz();
const std::vector<uint8_t>& old_trz();
// A standard-library archive of the work directory ("stdlib.bcg", "stdlib_no_zprlib.bcg" ...).
const std::vector<uint8_t>& stdlib(const std::string& name);

// Starts the interpreter (stopping a running one first) with the variable module in its
// slot, this archive and this TRZ image (null: none received).
void start(const std::vector<uint8_t>& archive, const std::vector<uint8_t>* trz);
// Starts it with the full archive and the model image unless it is up already.
void ensure_started();
// Points the received image at other bytes (managers made afterwards read them).
void use_image(const std::vector<uint8_t>* trz);

std::string hex(const void* p, size_t n);

}  // namespace vars_test
