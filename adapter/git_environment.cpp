#include "adapter/git_environment.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnel::git {

bool sets_variable(std::string_view entry, std::string_view name) noexcept {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

const char* value_in(const char* const* environment, std::string_view name) noexcept {
  if (environment == nullptr) return nullptr;  // the C library's clearenv() leaves none
  for (const char* const* entry = environment; *entry != nullptr; ++entry)
    if (sets_variable(*entry, name)) return *entry + name.size() + 1;
  return nullptr;
}

namespace {

// The entry for `name` in `environment`, or nullptr.
std::string* entry_for(std::vector<std::string>& environment, std::string_view name) noexcept {
  for (std::string& entry : environment)
    if (sets_variable(entry, name)) return &entry;
  return nullptr;
}

}  // namespace

void set_variable(std::vector<std::string>& environment, std::string_view name,
                  std::string_view value) {
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append("=").append(value);
  if (std::string* existing = entry_for(environment, name)) {
    *existing = std::move(entry);
  } else {
    environment.push_back(std::move(entry));
  }
}

bool add_config(std::vector<std::string>& environment, std::string_view key,
                std::string_view value) {
  constexpr std::string_view count_name = "GIT_CONFIG_COUNT";
  unsigned long count = 0;
  if (const std::string* entry = entry_for(environment, count_name)) {
    // Read as git reads it: strtoul in base 10 up to the end, at most INT_MAX
    // (an empty value is 0 entries).
    const char* text = entry->c_str() + count_name.size() + 1;
    char* end = nullptr;
    errno = 0;
    count = std::strtoul(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || count >= static_cast<unsigned long>(INT_MAX))
      return false;
  }
  // Settings given to an enclosing git with -c (a hook that git runs inherits
  // them) win over counted entries, so the setting joins them too, in their own
  // quoted form, after a space unless the value is empty. (An entry may itself
  // end in '=': git writes a key given without a value as 'key'=.)
  constexpr std::string_view parameters_name = "GIT_CONFIG_PARAMETERS";
  if (std::string* entry = entry_for(environment, parameters_name)) {
    if (entry->size() > parameters_name.size() + 1) entry->push_back(' ');
    entry->append("'").append(key).append("'='").append(value).append("'");
  }
  const std::string n = std::to_string(count);
  set_variable(environment, "GIT_CONFIG_KEY_" + n, key);
  set_variable(environment, "GIT_CONFIG_VALUE_" + n, value);
  set_variable(environment, count_name, std::to_string(count + 1));
  return true;
}

}  // namespace tarnel::git
