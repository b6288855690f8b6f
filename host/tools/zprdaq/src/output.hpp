// The recording as a file: CSV (one line a data record, events as "#event" lines) or a
// version-5 MAT-file (one column vector a signal, the time stamps, the events) by libmatio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "daq_stream.hpp"
#include "signals.hpp"

namespace zprdaq {

struct Recording {
  std::vector<Signal> signals;
  std::vector<std::vector<double>> columns;  // per signal
  std::vector<std::uint32_t> macro, micro;   // per data record
  std::vector<Record> events;                // records without data
  std::uint32_t status = 0;                  // the list's status at the end

  void add(const Record& r);
  std::size_t rows() const { return macro.size(); }
};

const char* event_name(std::uint8_t kind);
// Empty on success, else what went wrong.
std::string write_csv(const std::string& path, const Recording& rec);
std::string write_mat(const std::string& path, const Recording& rec);

}  // namespace zprdaq
