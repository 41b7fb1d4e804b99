#pragma once

// Peak resident memory of one benchmark case. The process's own maximum (getrusage) only grows, so
// every case after the largest would report the largest; the kernel's high-water mark can be reset
// instead ("5" to /proc/self/clear_refs), after the heap has given back what earlier cases freed.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

class CasePeakMemory {
  public:
    // At the start of a case, before it allocates anything of its own.
    CasePeakMemory() {
        malloc_trim(0);
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
        clear.flush();
        if (clear) start_ = StatusMiB("VmRSS:");
        if (!start_) {
            static const bool told =
                (std::fputs("peak memory not measured: the high-water mark cannot be reset\n", stderr) >= 0);
            (void)told;
        }
    }

    // At the end of the case: its peak, and how far above what the process held when it began.
    void Report(benchmark::State& state) const {
        const auto peak = StatusMiB("VmHWM:");
        if (!start_ || !peak) return;
        state.counters["peak_rss_MiB"] = *peak;
        state.counters["peak_growth_MiB"] = *peak - *start_;
    }

  private:
    static std::optional<double> StatusMiB(const std::string& field) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;  // kB
        }
        return std::nullopt;
    }

    std::optional<double> start_;
};
