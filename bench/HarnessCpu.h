#pragma once

// What a benchmark's own harness costs, apart from the program it measures, and what a busy machine
// adds to the program's wall time.
//
// HarnessCpu splits the process's CPU into the harness's (the threads that drive a run and watch for
// its end, while they watch) and the program's (everything else). ReadyWait is how long the
// process's threads were ready to run but waited for a CPU (the kernel's run-queue delay of each
// thread): a run that hands every request from thread to thread pays it at each hand-over, so on a
// machine busy with other work it lands in the wall time without being the program's.
//
//   bench::HarnessCpu cpu;
//   bench::ReadyWait ready;
//   for (auto _ : state) {
//       cpu.Start();
//       ready.Start();
//       ... the run; the harness's waiting inside a bench::HarnessCpu::Scope ...
//       ready.Stop();
//       cpu.Stop();
//   }
//   cpu.Report(state);    // harness_cpu_s, program_cpu_s per iteration
//   ready.Report(state);  // ready_wait_s per iteration
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace bench {

inline double CpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

class HarnessCpu {
  public:
    // The calling thread's CPU from here to the end of the scope is the harness's.
    class Scope {
      public:
        explicit Scope(HarnessCpu& cpu) : cpu_(cpu), start_(CpuSeconds(CLOCK_THREAD_CPUTIME_ID)) {}
        ~Scope() { cpu_.harness_ += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        HarnessCpu& cpu_;
        double start_;
    };

    void Start() { start_ = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }
    void Stop() { process_ += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start_; }
    // Harness CPU measured elsewhere (the world's own watching of its run loop).
    void AddHarness(double seconds) { harness_ += seconds; }

    // Totals over every run so far.
    double Harness() const { return harness_; }
    double Program() const { return process_ - harness_; }

    void Report(benchmark::State& state) const {
        const auto runs = static_cast<double>(state.iterations());
        if (runs <= 0) return;
        state.counters["harness_cpu_s"] = Harness() / runs;
        state.counters["program_cpu_s"] = Program() / runs;
    }

  private:
    double start_ = 0;
    double process_ = 0;
    double harness_ = 0;
};

class ReadyWait {
  public:
    void Start() { start_ = Delays(); }
    void Stop() {
        // A thread that ended during the run takes its share with it: the figure is at most low.
        for (const auto& [thread, delay] : Delays()) {
            // A thread id used again by a thread born during the run counts from that thread's start.
            const auto before = start_.find(thread);
            total_ += before == start_.end() || before->second > delay ? delay : delay - before->second;
        }
    }
    // Whether the kernel keeps the figure (it needs the scheduler's statistics).
    static bool Available() { return !Delays().empty(); }
    double Seconds() const { return total_; }

    void Report(benchmark::State& state) const {
        const auto runs = static_cast<double>(state.iterations());
        if (runs > 0 && Available()) state.counters["ready_wait_s"] = total_ / runs;
    }

  private:
    // Each thread's time ready to run but not running, in seconds: the second field of its schedstat.
    static std::map<std::string, double> Delays() {
        std::map<std::string, double> delays;
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return delays;
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + entry->d_name + "/schedstat";
            FILE* file = std::fopen(path.c_str(), "r");
            if (file == nullptr) continue;
            unsigned long long running = 0;
            unsigned long long waiting = 0;
            if (std::fscanf(file, "%llu %llu", &running, &waiting) == 2)
                delays[entry->d_name] = static_cast<double>(waiting) * 1e-9;
            std::fclose(file);
        }
        closedir(tasks);
        return delays;
    }

    std::map<std::string, double> start_;
    double total_ = 0;
};

}  // namespace bench
