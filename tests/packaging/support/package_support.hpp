// What the packaging tests share: the package that the fixture built, shell
// commands, folder trees, unit files, and a one-shot sync of an installed
// program against the simulator and a receiver.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/e2e_environment.hpp"
#include "support/temp_dir.hpp"

namespace qls::packaging {

// The source tree the package was built from.
inline const std::filesystem::path SOURCE_DIR = QLS_SOURCE_DIR;

struct CommandResult {
  int status = -1;     // exit status, or 128 + signal number
  std::string output;  // standard output and standard error together
};

// Runs `command` with /bin/sh.
CommandResult run_command(const std::string& command);

// `text` as one shell word.
std::string shell_word(std::string_view text);

// The Release build folder the fixture packs in, and the package it made.
std::filesystem::path package_build_dir();
std::filesystem::path package_file();

// A fresh folder under /tmp that every user may enter (the packaged program
// runs as its own user), removed with its content.
class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("qls-pkg", Access::everyone) {}
};

// Every path below `root`, relative to it; folders end with "/".
std::set<std::string> tree(const std::filesystem::path& root);

// A unit file's settings by name, each with its values in file order.
using UnitSettings = std::map<std::string, std::vector<std::string>>;
UnitSettings read_unit(const std::filesystem::path& file);

// The blank-separated words of `text`.
std::vector<std::string> words(std::string_view text);

// A job of `count` audit records delivered to `receiver_port` as bare JSON.
std::string audit_job_yaml(const std::string& id, int receiver_port);

// Runs `command` (an installed program and its options; --once is added)
// trusting the test CA, with the secrets of E2eEnvironment::config_text, and
// expects status 0 and `count` lines at the receiver.
void expect_one_shot_delivery(e2e::E2eEnvironment& env, e2e::Receiver& receiver,
                              std::vector<std::string> command, int count);

}  // namespace qls::packaging
