// The `metrics` section: only a literal address and port are accepted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_test_support.hpp"

namespace qls::config::testing {
namespace {

// Appends a metrics section to a valid document and checks what load makes of its listen value.
// Accepted values are compared as a separate address and port; refused ones must give one fixed
// message that repeats the value as it was written. The section argument is raw YAML, so a test
// can also pass an empty text, a list or an empty mapping.
std::string with_metrics(const std::string& section) {
  return with_job_keys("") + "metrics: " + section + "\n";
}

// Ports 1 and 65535 are the two ends of the accepted range. An IPv6 address needs brackets in the
// text, but they are not part of the stored address.
TEST(MetricsConfig, ListenIsALiteralAddressAndPort) {
  struct Case {
    std::string section;
    std::string address;
    int port;
  };
  const std::vector<Case> cases = {
      {"{listen: '127.0.0.1:9464'}", "127.0.0.1", 9464},
      {"{listen: '0.0.0.0:1'}", "0.0.0.0", 1},
      {"{listen: '[::1]:65535'}", "::1", 65535},
      {"{listen: '[2001:db8::7]:9464'}", "2001:db8::7", 9464},
  };
  for (const auto& c : cases) {
    const Config config = load(with_metrics(c.section));
    ASSERT_TRUE(config.metrics) << c.section;
    EXPECT_EQ(config.metrics->address, c.address);
    EXPECT_EQ(config.metrics->port, c.port);
  }
  // Without the section the optional stays empty, which differs from an empty mapping: that one is
  // refused for its missing listen value.
  EXPECT_FALSE(load(with_job_keys("")).metrics);
  EXPECT_FALSE(load(with_metrics("")).metrics);  // null: as absent
}

// The value is not trimmed or normalised here, so a leading space, a leading zero and a plus sign
// are each refused. A bare number is shown as its text, and a missing listen as "None".
TEST(MetricsConfig, AnythingElseIsRefusedWithTheValue) {
  const std::string expected =
      "Field 'metrics.listen' must be a literal IP address and port such as "
      "\"127.0.0.1:9464\" or \"[::1]:9464\" (got: {}).";
  struct Case {
    std::string section;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"{listen: 'localhost:9464'}", "localhost:9464"},
      {"{listen: '127.0.0.1'}", "127.0.0.1"},
      {"{listen: '127.0.0.1:0'}", "127.0.0.1:0"},
      {"{listen: '127.0.0.1:65536'}", "127.0.0.1:65536"},
      {"{listen: '127.0.0.1:09464'}", "127.0.0.1:09464"},
      {"{listen: '127.0.0.1:+9'}", "127.0.0.1:+9"},
      {"{listen: ' 127.0.0.1:9464'}", " 127.0.0.1:9464"},
      {"{listen: '::1:9464'}", "::1:9464"},
      {"{listen: '[fe80::1%eth0]:9464'}", "[fe80::1%eth0]:9464"},
      {"{listen: ':9464'}", ":9464"},
      {"{listen: 9464}", "9464"},
      {"{}", "None"},
  };
  for (const auto& c : cases) {
    std::string message = expected;
    // Fills the one {} placeholder with the value the message should show.
    message.replace(message.find("{}"), 2, c.shown);
    EXPECT_EQ(message_of(with_metrics(c.section)), message) << c.section;
  }
  // A list is refused for its type before any listen value is looked at, hence the different
  // message.
  EXPECT_EQ(message_of(with_metrics("[listen]")),
            "Field \"metrics\" has to be of type object/dictionary!");
}

}  // namespace
}  // namespace qls::config::testing
