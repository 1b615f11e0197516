// Small YAML documents for configuration tests: a valid base and helpers that
// vary one part of it.
#pragma once

#include <exception>
#include <string>

#include "config/config_loader.hpp"
#include "exceptions/exceptions.hpp"

namespace qls::config::testing {

inline const std::string QUVELA_SECTION =
    "quvela: {api_server: 'https://api-1', system_token: tok, secret_key: key}\n";
inline const std::string GOOD_TARGET = "{hostname: host-a, port: 514, protocol: TCP}";

// A document with the given sync_jobs value (flow or block text).
inline std::string with_jobs(const std::string& jobs) {
  return QUVELA_SECTION + "sync_jobs: " + jobs + "\n";
}

// One job "a" reading audit, plus extra keys (", interval: 5").
inline std::string with_job_keys(const std::string& extra) {
  return with_jobs("[{id: a, quvela_endpoints: [{type: audit}], target: " + GOOD_TARGET + extra +
                   "}]");
}

// One job "a" with the given endpoint list.
inline std::string with_endpoints(const std::string& endpoints) {
  return with_jobs("[{id: a, quvela_endpoints: " + endpoints + ", target: " + GOOD_TARGET + "}]");
}

// One job "a" with the given target mapping body ("hostname: h, port: 1").
inline std::string with_target(const std::string& body) {
  return with_jobs("[{id: a, quvela_endpoints: [{type: audit}], target: {" + body + "}}]");
}

// A valid document with the given `global` mapping body.
inline std::string with_global(const std::string& body) {
  return "global: {" + body + "}\n" + with_job_keys("");
}

// A valid document with the given `log` mapping body.
inline std::string with_log(const std::string& body) {
  return "log: {" + body + "}\n" + with_job_keys("");
}

// A document whose quvela section has the given body.
inline std::string with_quvela(const std::string& body, const std::string& global = "") {
  return (global.empty() ? "" : "global: {" + global + "}\n") + "quvela: {" + body +
         "}\nsync_jobs: [{id: a, quvela_endpoints: [{type: audit}], target: " + GOOD_TARGET +
         "}]\n";
}

inline Config load(const std::string& yaml) {
  return load_config_from_yaml_text(yaml, "config.yaml");
}

// The message of the ConfigException that loading raises, "<loaded>" when
// it succeeds, or "<other: ...>" for any other error.
inline std::string message_of(const std::string& yaml) {
  try {
    (void)load(yaml);
    return "<loaded>";
  } catch (const exceptions::ConfigException& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("<other: ") + e.what() + ">";
  }
}

}  // namespace qls::config::testing
