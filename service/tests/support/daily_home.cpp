#include "support/daily_home.h"

#include "platform/reads.h"

#include <fstream>
#include <stdexcept>

namespace support {

std::filesystem::path runtime_dir() { return ZUNOR_RUNTIME_DIR; }

std::filesystem::path make_daily_home(const std::filesystem::path& home, const std::vector<std::string>& options) {
  reads::Command command("python3");
  command.arg("-B").arg((runtime_dir() / "make-home").string()).arg(home.string());
  for (const auto& o : options) command.arg(o);
  auto run = reads::output(command);
  if (!run.ok()) throw std::runtime_error("make-home: " + run.error().message);
  if (run->status != 0) throw std::runtime_error("make-home failed: " + run->err);
  return home;
}

void write_knobs(const std::filesystem::path& home, const std::string& json) {
  std::ofstream out(home / "standin-knobs.json", std::ios::trunc);
  out << json;
  if (!out.flush()) throw std::runtime_error("cannot write the stand-in knobs");
}

}  // namespace support
