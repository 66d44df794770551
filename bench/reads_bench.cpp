// Figures for the bounded capture: time to capture a child that writes the
// whole 8 MiB budget over both streams, and the service's peak memory after.
#include "platform/reads.h"

#include <sys/resource.h>
#include <chrono>
#include <iostream>
#include <string>

int main() {
  const std::string half = std::to_string(reads::output_limit / 2);
  const auto command = reads::Command("/bin/sh").arg("-c").arg(
      "head -c " + half + " /dev/zero >&2 & head -c " + half + " /dev/zero; wait");
  constexpr int runs = 10;
  long long best = -1, total = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto result = reads::output(command);
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    if (!result.ok() || result->out.size() + result->err.size() != reads::output_limit) {
      std::cerr << "capture failed\n";
      return 1;
    }
    best = best < 0 || us < best ? us : best;
    total += us;
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::cout << "capture of 8 MiB over both streams: best " << std::to_string(best) << " us, mean "
            << std::to_string(total / runs) << " us over " << std::to_string(runs) << " runs\n"
            << "peak resident memory: " << std::to_string(usage.ru_maxrss) << " KiB\n";
  return 0;
}
