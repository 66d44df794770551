// The load-settings form's own values: the output-limit steps.
#include <charconv>

#include "pages/max_token_steps.h"
#include "tools/probe.h"

namespace {

using probe::json;

int loadSettingsVerbs(const std::string& verb, std::vector<std::string> args) {
  if (verb != "max-token-steps") return -1;
  // Stays empty without --cap and is passed on that way.
  std::optional<std::int64_t> cap;
  if (auto text = probe::takeOption(args, "--cap")) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The number must use up the whole text: "8192" is accepted, while "8k" stops at the k and is
    // refused.
    if (error != std::errc() || end != text->data() + text->size()) return -1;
    cap = value;
  }
  // Checked after the option is taken out, so whatever is left is an argument the verb does not
  // know.
  if (!args.empty()) return -1;
  probe::print(json(pages::maxTokenStepsCapped(cap)));
  return 0;
}

probe::Family loadSettingsFamily{
    "  max-token-steps [--cap N]           the output-limit choices, capped at N tokens\n",
    loadSettingsVerbs};

}  // namespace
