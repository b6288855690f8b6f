// How long a watching client waited for each answer while another client was hostile: the
// longest and the median, printed for the test's output. The bounds of the tests stay
// generous so that they hold on a busy machine; the figure is for a person to read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace answertimes {

class AnswerTimes {
 public:
  void add(std::chrono::steady_clock::duration d) {
    ms_.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  // One line: "<who>: N answers, longest X ms, median Y ms".
  std::string summary(const std::string& who) const {
    if (ms_.empty()) return who + ": no answers";
    std::vector<double> s = ms_;
    std::sort(s.begin(), s.end());
    const std::size_t n = s.size();
    const double median = n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    char line[160];
    std::snprintf(line, sizeof line, ": %zu answers, longest %.2f ms, median %.2f ms", n, s.back(), median);
    return who + line;
  }
  void print(const std::string& who) const;

 private:
  std::vector<double> ms_;
};

// A summary line, also one a watcher in another language made (without its line end).
inline void printSummary(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::printf("[  answers ] %s\n", line.empty() ? "no figures from the watcher" : line.c_str());
  std::fflush(stdout);
}

inline void AnswerTimes::print(const std::string& who) const { printSummary(summary(who)); }

}  // namespace answertimes
