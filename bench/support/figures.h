// Small helpers the benchmarks share: percentiles of a series of figures, and the CPU time of another
// process read from /proc.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Velarn::Bench {

// The value at fraction `p` (0 to 1) of the sorted figures (nearest rank); 0 for none.
inline double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

inline double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// CPU seconds of a process: its own (user and system), and those of its children that it has waited for.
struct ProcessCpu {
  double self = 0;
  double children = 0;
  [[nodiscard]] double Total() const { return self + children; }

  // Zero when the process cannot be read (gone, or `pid` empty).
  static ProcessCpu Of(const std::string& pid) {
    ProcessCpu cpu;
    if (pid.empty()) return cpu;
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string line;
    std::getline(stat, line);
    // utime, stime, cutime and cstime are fields 14 to 17; the command name in parentheses may hold spaces.
    const auto close = line.rfind(')');
    if (close == std::string::npos) return cpu;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    double ticks[4] = {};
    for (int i = 3; i <= 17 && fields >> field; ++i) {
      if (i >= 14) ticks[i - 14] = std::strtod(field.c_str(), nullptr);
    }
    const auto hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    cpu.self = (ticks[0] + ticks[1]) / hz;
    cpu.children = (ticks[2] + ticks[3]) / hz;
    return cpu;
  }
};

// The X server's process id that the run scripts hand over, or empty.
inline std::string ServerPid() {
  const char* pid = std::getenv("VELARN_BENCH_XSERVER_PID");
  return pid ? pid : "";
}

}  // namespace Velarn::Bench
