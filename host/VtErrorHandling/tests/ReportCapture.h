// Collects the library's own failure reports while a test runs.
#pragma once

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "ErrorServices.h"
#include "VtErrorHandling/VtCMessage.h"
#include "VtErrorHandling/VtMessageFormat.h"

struct CapturedReport {
  std::uint32_t code;
  std::string function;
  std::string conversionList;
  std::shared_ptr<VtCError> record;  // the values, as a converting add stores them

  // n counts from 1 among the integers alone. The preset -1 comes back if the record writes
  // nothing to v.
  long integer(unsigned long n) const {
    long v = -1;
    record->getAdditionalParameter(n, v);
    return v;
  }
  std::string string(unsigned long n) const {
    const char* s = "";
    record->getAdditionalParameter(n, s);
    return s;
  }
};

// Installs the hook for its own lifetime and restores the previous one at the end. The reports are
// shared by all instances, so a nested capture clears what the outer one had gathered.
class ReportCapture {
 public:
  ReportCapture() {
    reports().clear();
    previous_ = vterr::detail::setReportHook(&hook);
  }
  ~ReportCapture() { vterr::detail::setReportHook(previous_); }
  const std::vector<CapturedReport>& all() const { return reports(); }
  std::vector<std::uint32_t> codes() const {
    std::vector<std::uint32_t> out;
    for (const auto& r : reports()) out.push_back(r.code);
    return out;
  }
  void clear() { reports().clear(); }

 private:
  // The hook is a plain function without an object to reach, so the list has to be static.
  static std::vector<CapturedReport>& reports() {
    static std::vector<CapturedReport> r;
    return r;
  }
  static void hook(std::uint32_t code, std::uint32_t, const char* function, const char* format, va_list values) {
    CapturedReport r{code, function ? function : "", "", std::make_shared<VtCError>(8, 600, nullptr)};
    std::string tmpl, list;
    // A null or empty format skips the conversion and leaves the conversion list empty.
    if (format && *format) convertFormatString(format, tmpl, list);
    r.conversionList = list;
    // A va_list carries neither types nor a count, so the conversion list goes into the record
    // before the values are read.
    r.record->setErrorString(list.c_str());
    r.record->addAdditionalParameter(values);
    reports().push_back(std::move(r));
  }
  vterr::detail::ReportHook previous_;
};
