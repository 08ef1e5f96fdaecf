// Environments of "NAME=value" entries, and the configuration git reads from
// its environment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnel::git {

// Whether the environment entry `entry` ("NAME=value") sets `name`.
bool sets_variable(std::string_view entry, std::string_view name) noexcept;

// The value of `name` in an environment of "NAME=value" entries (the first
// entry for it, as getenv() finds it); nullptr when it has none.
const char* value_in(const char* const* environment, std::string_view name) noexcept;

// Sets `name` to `value` in `environment` ("NAME=value" entries), in place of
// the entry it has. May throw std::bad_alloc.
void set_variable(std::vector<std::string>& environment, std::string_view name,
                  std::string_view value);

// Adds `key` = `value` to the configuration git reads from its environment
// (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>), after the
// entries already given there, so that it applies over them and over the
// configuration files; when GIT_CONFIG_PARAMETERS (the settings of an
// enclosing `git -c`) is set, it is added there too, last, since those win over
// the counted ones. `key` and `value` hold no single quote. When
// GIT_CONFIG_COUNT holds a count git would refuse,
// the environment is left as it is (git then reports it as it would anyway)
// and false is returned. May throw std::bad_alloc.
bool add_config(std::vector<std::string>& environment, std::string_view key,
                std::string_view value);

}  // namespace tarnel::git
