// The configuration git reads from its environment.
#include "adapter/git_environment.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::git {
namespace {

// Feeds small environment vectors to add_config, which edits them in place, and compares the whole
// vector afterwards. The first loop covers accepted input, where the new setting takes the index
// equal to the old count; the second covers malformed or too large counts, where the call must
// return false.
TEST(AddConfigTest, AppendsAfterTheEntriesGiven) {
  using Env = std::vector<std::string>;
  struct Case {
    const char* name;
    Env before;
    Env after;
  };
  // With a count of 2, indexes 0 and 1 are taken, so the new pair gets index 2 and the count
  // becomes 3.
  const Case cases[] = {
      {"none given",
       {"HOME=/h"},
       {"HOME=/h", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v", "GIT_CONFIG_COUNT=1"}},
      {"two given, a stale third replaced",
       {"GIT_CONFIG_COUNT=2", "GIT_CONFIG_KEY_0=x.y", "GIT_CONFIG_VALUE_0=1",
        "GIT_CONFIG_KEY_1=x.z", "GIT_CONFIG_VALUE_1=2", "GIT_CONFIG_KEY_2=old.key"},
       {"GIT_CONFIG_COUNT=3", "GIT_CONFIG_KEY_0=x.y", "GIT_CONFIG_VALUE_0=1",
        "GIT_CONFIG_KEY_1=x.z", "GIT_CONFIG_VALUE_1=2", "GIT_CONFIG_KEY_2=a.b",
        "GIT_CONFIG_VALUE_2=v"}},
      {"empty count is none",
       {"GIT_CONFIG_COUNT="},
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v"}},
      {"settings of an enclosing git -c are joined, last",
       {"GIT_CONFIG_PARAMETERS='x.y'='1'"},
       {"GIT_CONFIG_PARAMETERS='x.y'='1' 'a.b'='v'", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v",
        "GIT_CONFIG_COUNT=1"}},
      {"a setting of an enclosing git -c given without a value",
       {"GIT_CONFIG_PARAMETERS='x.y'="},
       {"GIT_CONFIG_PARAMETERS='x.y'= 'a.b'='v'", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v",
        "GIT_CONFIG_COUNT=1"}},
      {"empty settings of an enclosing git -c",
       {"GIT_CONFIG_PARAMETERS="},
       {"GIT_CONFIG_PARAMETERS='a.b'='v'", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v",
        "GIT_CONFIG_COUNT=1"}},
      {"a longer name is another variable",
       {"GIT_CONFIG_COUNTX=5"},
       {"GIT_CONFIG_COUNTX=5", "GIT_CONFIG_KEY_0=a.b", "GIT_CONFIG_VALUE_0=v",
        "GIT_CONFIG_COUNT=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.before;
    EXPECT_TRUE(add_config(env, "a.b", "v"));
    // Vector equality also checks order: an existing count is updated where it stands, while a
    // missing one is added after the new key and value.
    EXPECT_EQ(env, c.after);
  }
  // Counts git refuses leave the environment alone.
  for (const char* count : {"x", "2x", "-1", "2147483647", "99999999999999999999999"}) {
    // "2x" must not be read as 2, and 2147483647 is the largest 32-bit signed int, so one more
    // entry would overflow such a count.
    SCOPED_TRACE(count);
    Env env = {std::string("GIT_CONFIG_COUNT=") + count, "GIT_CONFIG_KEY_0=x.y"};
    const Env before = env;
    EXPECT_FALSE(add_config(env, "a.b", "v"));
    EXPECT_EQ(env, before);
  }
}

}  // namespace
}  // namespace tarnel::git
