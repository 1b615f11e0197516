// The command line of quvela_api_simulator (see README.md beside it).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "simulator.hpp"

namespace qls::simulator {

struct Options {
  std::string cert_file;
  std::string key_file;
  unsigned short port = 0;
  std::string port_file;
  // The HTTPS port's address (the control port stays on 127.0.0.1).
  std::string listen_address = "127.0.0.1";
  std::optional<unsigned short> control_port;
  std::string control_port_file;
  Credentials credentials;
  DataSetup data;
  Micros max_clock_skew = 300 * MICROS_PER_SECOND;
  bool verbose = false;
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the command line, the credential files and environment variables; throws UsageError for a
// bad command line and std::runtime_error for an unreadable credential file.
Options parse_options(int argc, char** argv);

}  // namespace qls::simulator
