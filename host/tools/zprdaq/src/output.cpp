/*
 * Gathers the board's records into per-signal columns and writes them as CSV text or as a
 * MAT-file. Recording::add turns a data record into one row and sets any other kind aside as an
 * event. Both writers only read the finished Recording. The signal list must be complete before
 * the first add, because its order and sizes decide where each value lies in a record.
 */
#include "output.hpp"

#include <matio.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <memory>

namespace zprdaq {

// Each data record adds one entry to every column and to both stamp vectors, so an index means the
// same record in all of them.
void Recording::add(const Record& r) {
  if (r.kind != 1 && r.kind != 2) {
    events.push_back(r);
    return;
  }
  // Until the first data record arrives columns stays empty, even when signals is not; write_mat
  // allows for that.
  columns.resize(signals.size());
  std::size_t at = r.kind == 2 ? 8 : 0;  // kind 2 carries the board's stamp in front
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const std::uint32_t n = signals[i].size();
    // A record too short for a signal yields 0.0 instead of a read past its end. With an f64 and
    // an i32 signal and 8 data bytes, the first is decoded (0 + 8 <= 8) and the second is 0.0 (8 +
    // 4 > 8).
    columns[i].push_back(at + n <= r.data.size() ? signals[i].value(r.data.data() + at) : 0.0);
    at += n;
  }
  macro.push_back(r.macro);
  micro.push_back(r.micro);
}

const char* event_name(std::uint8_t kind) {
  switch (kind) {
    case 4: return "start";
    case 5: return "start-timeout";
    case 8: return "stop";
    case 9: return "stop-timeout";
    case 10: return "activation";
    case 11: return "deactivation";
    case 12: return "end";
    default: return "record";
  }
}

std::string write_csv(const std::string& path, const Recording& rec) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "w"), std::fclose);
  if (!f) return "cannot write " + path;
  std::fputs("stamp_macro,stamp_micro", f.get());
  for (const Signal& s : rec.signals) std::fprintf(f.get(), ",%s", s.name.c_str());
  std::fputc('\n', f.get());
  // Events go in front of the first data record that follows them in stamp order.
  std::size_t e = 0;
  // The row test comes first to keep the stamp lookups in range. It also makes the extra pass at
  // row == rows() print the events stamped after the last data record.
  auto before = [&](std::size_t row) {
    return e < rec.events.size() && (row >= rec.rows() || rec.events[e].macro < rec.macro[row] ||
                                     (rec.events[e].macro == rec.macro[row] && rec.events[e].micro <= rec.micro[row]));
  };
  for (std::size_t row = 0; row <= rec.rows(); ++row) {
    for (; before(row); ++e)
      std::fprintf(f.get(), "#event %s %u %" PRIu32 " %" PRIu32 "\n", event_name(rec.events[e].kind),
                   rec.events[e].count, rec.events[e].macro, rec.events[e].micro);
    if (row == rec.rows()) break;
    std::fprintf(f.get(), "%" PRIu32 ",%" PRIu32, rec.macro[row], rec.micro[row]);
    for (std::size_t i = 0; i < rec.signals.size(); ++i) {
      const double v = rec.columns[i][row];
      // 17 significant digits are enough to read a double back exactly.
      if (rec.signals[i].integral()) std::fprintf(f.get(), ",%.0f", v);
      else std::fprintf(f.get(), ",%.17g", v);
    }
    std::fputc('\n', f.get());
  }
  return std::fflush(f.get()) == 0 ? std::string() : "cannot write " + path;
}

namespace {

// Forms a valid MATLAB variable name of at most 63 characters: "Plant/Out1" becomes "Plant_Out1"
// and "1x" becomes "s_1x".
std::string mat_name(const std::string& name) {
  std::string s;
  for (char c : name) s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) s = "s_" + s;
  return s.substr(0, 63);
}

bool put(mat_t* m, const std::string& name, std::size_t rows, std::size_t cols, std::vector<double>& data) {
  std::size_t dims[2] = {rows, cols};
  // The variable borrows the vector's buffer, so data must outlive the write, and Mat_VarFree
  // leaves the buffer alone.
  matvar_t* v = Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, data.empty() ? nullptr : data.data(),
                              MAT_F_DONT_COPY_DATA);
  if (!v) return false;
  const bool ok = Mat_VarWrite(m, v, MAT_COMPRESSION_NONE) == 0;
  Mat_VarFree(v);
  return ok;
}

}  // namespace

std::string write_mat(const std::string& path, const Recording& rec) {
  std::unique_ptr<mat_t, int (*)(mat_t*)> m(Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5), Mat_Close);
  if (!m) return "cannot write " + path;
  bool ok = true;
  for (std::size_t i = 0; i < rec.signals.size() && ok; ++i) {
    std::vector<double> col = i < rec.columns.size() ? rec.columns[i] : std::vector<double>{};
    ok = put(m.get(), mat_name(rec.signals[i].name), col.size(), 1, col);
  }
  // Column-major: all macro words, then all micro words.
  std::vector<double> stamps;
  for (auto v : rec.macro) stamps.push_back(v);
  for (auto v : rec.micro) stamps.push_back(v);
  ok = ok && put(m.get(), "stamp", rec.rows(), 2, stamps);
  std::vector<double> events;
  // One column each for kind, count, macro and micro, with one row an event.
  for (int k = 0; k < 4; ++k)
    for (const Record& r : rec.events)
      events.push_back(k == 0 ? r.kind : k == 1 ? r.count : k == 2 ? r.macro : r.micro);
  ok = ok && put(m.get(), "events", rec.events.size(), 4, events);
  return ok ? std::string() : "cannot write " + path;
}

}  // namespace zprdaq
