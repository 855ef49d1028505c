/*
 * Passes a page's locale to the language state, then to the host, and answers with the locale that
 * took effect. Setting and initialising share one path and differ only in whether the choice is
 * saved.
 */
#include "commands/language_commands.hpp"

namespace morvane::language {

using commands::Arguments;
using commands::Call;
using commands::Result;

namespace {

// The locale in force goes on to the host, which on a first run swaps the sample
// schedule for the one in that language.
Result apply_then_initialize_sample(Language& language, host::HostState& state, const Arguments& args, bool persist) {
  // Without saving, an earlier saved choice wins, so the locale in force can differ from the
  // argument. The steps below must use this result, or the sample schedule could end up in another
  // language than the pages.
  auto in_force = language.apply(args.string("locale"), persist);
  if (!in_force) return std::unexpected(std::move(in_force.error()));
  if (auto initialized = state.initialize_sample_locale(*in_force); !initialized) {
    return std::unexpected(std::move(initialized.error()));
  }
  return *in_force;
}

}  // namespace

Result language_read(const Language& language) {
  auto saved = language.read_saved();
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Two layers are unwrapped: the outer one says whether reading worked, the inner one whether a
  // locale was saved.
  if (!*saved) return nullptr;
  return **saved;
}

Result language_set(Language& language, host::HostState& state, const Arguments& args) {
  return apply_then_initialize_sample(language, state, args, true);
}

Result language_initialize(Language& language, host::HostState& state, const Arguments& args) {
  return apply_then_initialize_sample(language, state, args, false);
}

void route_language_commands(commands::Bridge& bridge, Language& language, host::HostState& state) {
  bridge.route("language_read", [&language](const Call&) { return language_read(language); });
  bridge.route("language_set", [&language, &state](const Call& call) { return language_set(language, state, call.args); });
  bridge.route("language_initialize",
               [&language, &state](const Call& call) { return language_initialize(language, state, call.args); });
}

void apply_saved_language(Language& language) { (void)language.apply_saved_at_start(); }

}  // namespace morvane::language
