// No refusal message ever shows a secret: neither a token or key read from
// the environment nor the password of a proxy or API-server URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "config/config_test_support.hpp"

namespace qls::config::testing {
namespace {

// Feeds a list of YAML documents, each meant to be refused, through message_of and searches the
// resulting text for four marker strings. Two markers enter through environment variables that the
// documents name, the other two as user information inside a URL. The markers are unusual words,
// so a hit in a message can only come from the secret itself. The documents differ in where
// loading stops: at the proxy, at the API server, or in a later section once the secrets have been
// resolved.
constexpr const char* ENV_TOKEN = "EnvTok3nValue";
constexpr const char* ENV_KEY = "EnvK3yValue";
constexpr const char* PASSWORD = "Pr0xyPassw0rd";
constexpr const char* USER = "pr0xyus3r";

TEST(ConfigSecrets, NoMessageHoldsASecret) {
  ::setenv("QLS_SECRET_TOKEN", ENV_TOKEN, 1);
  ::setenv("QLS_SECRET_KEY", ENV_KEY, 1);
  // Has the user:password form of URL user information, so the same text can be placed in front of
  // any host.
  const std::string cred = std::string(USER) + ":" + PASSWORD;
  // Holds variable names, not values. They are looked up only when a document sets secret_source
  // to env; under the plain default the names themselves are the token and key.
  const std::string env_quvela =
      "quvela: {api_server: 'https://api-1', system_token: QLS_SECRET_TOKEN, secret_key: "
      "QLS_SECRET_KEY}\n";
  const std::string job =
      "sync_jobs: [{id: a, quvela_endpoints: [{type: audit}], target: " + GOOD_TARGET + "}]\n";
  const std::string documents[] = {
      // Proxy values refused in many ways, each carrying user information.
      "global: {proxy_url: '" + cred + "@proxy_1:3128'}\n" + env_quvela + job,
      "global: {proxy_url: 'http://" + cred + "@proxy-1'}\n" + env_quvela + job,
      "global: {proxy_url: 'http://" + cred + "@proxy-1:3128/p?q#f'}\n" + env_quvela + job,
      "global: {proxy_url: 'socks5://" + cred + "@proxy-1:1080'}\n" + env_quvela + job,
      "global: {proxy_url: 'http:/" + cred + "@proxy-1:1'}\n" + env_quvela + job,
      "global: {proxy_url: '" + cred + "@[proxy-1]:1'}\n" + env_quvela + job,
      "global: {proxy_url: 'http://" + cred + "@[::1:3128'}\n" + env_quvela + job,
      // API-server values with user information.
      "quvela: {api_server: 'https://" + cred + "@api_1', system_token: t, secret_key: k}\n" + job,
      "quvela: {api_server: 'https://" + cred + "@api-1:99999', system_token: t, secret_key: k}\n" +
          job,
      "quvela: {api_server: 'https://" + cred + "@api-1', system_token: t, secret_key: k}\n" + job,
      "quvela: {api_server: 'https://" + cred + "@[api-1]', system_token: t, secret_key: k}\n" +
          job,
      // Secrets resolved from the environment, then a later section refused.
      "global: {secret_source: env, proxy_url: 'http://" + cred + "@proxy-1:3128'}\n" + env_quvela +
          "sync_jobs: [{id: a}]\n",
      "global: {secret_source: env}\n" + env_quvela + "sync_jobs: []\n",
      "global: {secret_source: env}\n" + env_quvela +
          "sync_jobs: [{id: a, quvela_endpoints: [{type: x}]}]\n",
      "global: {secret_source: env}\nquvela: {api_server: 'https://api-1', system_token: "
      "QLS_SECRET_TOKEN, "
      "secret_key: QLS_SECRET_MISSING}\n" +
          job,
  };
  for (const auto& doc : documents) {
    const std::string message = message_of(doc);
    // A document that loads would give "<loaded>", which holds no marker, and the search below
    // would then pass without testing anything.
    EXPECT_NE(message, "<loaded>") << doc;
    for (const char* secret : {ENV_TOKEN, ENV_KEY, PASSWORD, USER})
      EXPECT_EQ(message.find(secret), std::string::npos)
          << "message: " << message << "\ndocument:\n"
          << doc;
  }
}

}  // namespace
}  // namespace qls::config::testing
