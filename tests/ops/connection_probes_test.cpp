// How a probe's failure is printed: every link of its chain down to the root
// cause, and never a secret of the configuration.
#include "ops/connection_probes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <system_error>

#include "config/config_loader.hpp"
#include "exceptions/exceptions.hpp"
#include "net/http/http_transport_error.hpp"

namespace qls::ops {
namespace {

using net::http::HttpTransportError;
using net::http::HttpTransportErrorKind;

TEST(ProbeFailure, ShowsEveryCauseDownToTheRoot) {
  const std::vector<std::string> no_secrets;
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::make_exception_ptr(exceptions::QuvelaApiConnectionError(
           "Quvela Admin API connection failed for GET https://h/api/admin/logs/audit.",
           std::make_exception_ptr(HttpTransportError(
               HttpTransportErrorKind::network, "ssl_cacert", true,
               "SSL certificate problem: unable to get local issuer certificate")))),
       "QuvelaApiConnectionError: Quvela Admin API connection failed for GET "
       "https://h/api/admin/logs/audit.; cause: ssl_cacert: SSL certificate problem: unable to "
       "get local issuer certificate"},
      {std::make_exception_ptr(exceptions::SiemDeliveryError(
           "Failed to connect to SIEM target h:514.",
           std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category())))),
       "SiemDeliveryError: Failed to connect to SIEM target h:514.; cause: OperatingSystemError: "
       "Connection refused [generic:111]"},
      {std::make_exception_ptr(boost::system::system_error(boost::asio::error::host_not_found)),
       "UnexpectedError: Host not found (authoritative) [asio.netdb:1]"},
      {std::make_exception_ptr(exceptions::QuvelaApiStatusCodeError(
           "Quvela Admin API request failed with HTTP 401 for GET https://h/x.", 401)),
       "QuvelaApiStatusCodeError: Quvela Admin API request failed with HTTP 401 for GET "
       "https://h/x."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_probe_failure(c.error, no_secrets), c.text);

  // A nested exception is followed as well.
  std::exception_ptr nested;
  try {
    try {
      throw std::runtime_error("inner");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_EQ(describe_probe_failure(nested, no_secrets),
            "UnexpectedError: outer; cause: UnexpectedError: inner");
}

TEST(ProbeFailure, MasksTheTokenTheKeyAndTheProxyPassword) {
  const auto config = config::load_config_from_yaml_text(
      "global: {proxy_url: 'http://user:pr0xy-pw@proxy:3128'}\n"
      "quvela: {api_server: 'https://api-1', system_token: tok-123, secret_key: key-456}\n"
      "sync_jobs: [{id: a, quvela_endpoints: [{type: audit}], target: {hostname: h, port: 514, "
      "protocol: TCP}}]\n",
      "config.yaml");
  const auto secrets = configuration_secrets(config);
  EXPECT_EQ(secrets, (std::vector<std::string>{"tok-123", "key-456", "pr0xy-pw"}));
  const auto error = std::make_exception_ptr(exceptions::QuvelaApiConnectionError(
      "failed with key-456 and tok-123",
      std::make_exception_ptr(std::runtime_error("proxy user:pr0xy-pw refused key-456key-456"))));
  EXPECT_EQ(describe_probe_failure(error, secrets),
            "QuvelaApiConnectionError: failed with *** and ***; cause: UnexpectedError: proxy "
            "user:*** refused ******");
}

}  // namespace
}  // namespace qls::ops
