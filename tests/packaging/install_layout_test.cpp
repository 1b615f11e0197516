// `cmake --install` from the Release build the fixture made: the standard
// layout under the prefix given at install time (with DESTDIR), and the
// self-contained folder of the QLS_SELF_CONTAINED_INSTALL option; each
// installed program then runs a one-shot sync.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "packaging/support/package_support.hpp"

namespace qls::packaging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// CMake keeps the option in the build folder's cache, so the choice outlasts this call and holds
// for later installs until it is set again.
CommandResult configure_self_contained(bool on) {
  return run_command(fmt::format("cmake -S {} -B {} -DQLS_SELF_CONTAINED_INSTALL={}",
                                 shell_word(SOURCE_DIR.string()),
                                 shell_word(package_build_dir().string()), on ? "ON" : "OFF"));
}

struct StandardCase {
  std::string prefix;
  std::string bin;         // relative to DESTDIR, like the rest
  // Held without the leading slash so that it can be joined to DESTDIR; the expected ExecStart
  // puts the slash back.
  std::string config_dir;  // the unit's --config-dir-path
  std::string unit_dir;
  std::string share;
  bool configuration_directory;  // whether systemd manages the configuration folder
};

// Every folder on the way to each of `files`, and the files.
std::set<std::string> with_parents(const std::vector<std::string>& files) {
  // For "usr/bin/x" the result is "usr/", "usr/bin/" and "usr/bin/x". Folders keep their trailing
  // slash, as in the listing from tree(), and the set merges parents shared by several files.
  // Paths must be relative, or "/" would become an entry.
  std::set<std::string> out;
  for (const auto& file : files) {
    out.insert(file);
    for (auto slash = file.find('/'); slash != std::string::npos; slash = file.find('/', slash + 1))
      out.insert(file.substr(0, slash + 1));
  }
  return out;
}

void expect_standard_layouts(e2e::E2eEnvironment& env) {
  // The configuration folder does not simply follow the prefix: /usr uses /etc, /usr/local has its
  // own etc, and /opt/qls maps to /etc/opt/qls. The trailing slash of the last prefix must leave
  // no trace in the paths.
  const std::vector<StandardCase> cases = {
      {"/usr", "usr/bin", "etc/quvela-log-sync", "lib/systemd/system", "usr/share", true},
      {"/usr/local", "usr/local/bin", "usr/local/etc/quvela-log-sync",
       "usr/local/lib/systemd/system", "usr/local/share", false},
      {"/opt/qls/", "opt/qls/bin", "etc/opt/qls/quvela-log-sync", "opt/qls/lib/systemd/system",
       "opt/qls/share", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    TempDir destdir;
    const std::string install = fmt::format("DESTDIR={} cmake --install {} --prefix {}",
                                            shell_word(destdir.path().string()),
                                            shell_word(package_build_dir().string()), c.prefix);
    const auto installed = run_command(install);
    ASSERT_EQ(installed.status, 0) << installed.output;

    // The sets must be equal, so an extra file fails as surely as a missing one. This has to run
    // before the work folder is created under the same root.
    EXPECT_EQ(tree(destdir.path()),
              with_parents({c.bin + "/quvela-log-sync", c.config_dir + "/config.yaml",
                            c.unit_dir + "/quvela-log-sync.service",
                            c.unit_dir + "/quvela-log-sync.socket",
                            c.share + "/man/man1/quvela-log-sync.1.gz",
                            c.share + "/doc/quvela-log-sync/changelog.gz",
                            c.share + "/doc/quvela-log-sync/config.yaml.example",
                            c.share + "/doc/quvela-log-sync/copyright",
                            c.share + "/quvela-log-sync/quvela-log-sync-alerts.yml",
                            c.share + "/quvela-log-sync/quvela-log-sync-dashboard.json"}));
    // The unit must name the final paths, without DESTDIR. Only the program and configuration
    // paths vary with the prefix; logs and checkpoints stay under /var.
    const UnitSettings unit = read_unit(destdir.path() / c.unit_dir / "quvela-log-sync.service");
    EXPECT_EQ(
        unit.at("ExecStart").at(0),
        fmt::format("/{}/quvela-log-sync --config-dir-path /{} --logs-dir-path "
                    "/var/log/quvela-log-sync --checkpoints-dir-path /var/lib/quvela-log-sync",
                    c.bin, c.config_dir));
    // systemd resolves ConfigurationDirectory below /etc, so the setting fits only the layout
    // whose folder is /etc/quvela-log-sync.
    EXPECT_EQ(unit.count("ConfigurationDirectory"), c.configuration_directory ? 1u : 0u);

    // A second installation keeps the operator's configuration.
    const fs::path config = destdir.path() / c.config_dir / "config.yaml";
    // The temporary stream closes at the end of the statement, so the edit is on disk before the
    // file is read back.
    std::ofstream(config, std::ios::app) << "# edited\n";
    const std::string edited = e2e::read_file(config);
    ASSERT_EQ(run_command(install).status, 0);
    EXPECT_EQ(e2e::read_file(config), edited);

    e2e::Receiver receiver = env.start_receiver();
    const fs::path work = destdir.path() / "work";
    fs::create_directories(work);
    // The run gets its own configuration and folders, because the installed defaults point at
    // absolute paths outside DESTDIR.
    std::ofstream(work / "config.yaml")
        << env.config_text(audit_job_yaml("installed", receiver.port));
    expect_one_shot_delivery(
        env, receiver,
        {(destdir.path() / c.bin / "quvela-log-sync").string(), "--config-file-path",
         (work / "config.yaml").string(), "--logs-dir-path", (work / "logs").string(),
         "--checkpoints-dir-path", (work / "checkpoints").string()},
        30);
  }
}

// The program finds config/, logs/ and checkpoints/ beside itself.
void expect_self_contained_layout(e2e::E2eEnvironment& env) {
  // Declared before the option is switched on, so the destructor switches it back on every way
  // out, including the early return of a failed ASSERT.
  struct Restore {
    ~Restore() { configure_self_contained(false); }
  } restore;
  const auto configured = configure_self_contained(true);
  ASSERT_EQ(configured.status, 0) << configured.output;
  TempDir dir;
  const fs::path prefix = dir.path() / "opt/quvela-log-sync";
  const auto installed = run_command(fmt::format("cmake --install {} --prefix {}",
                                                 shell_word(package_build_dir().string()),
                                                 shell_word(prefix.string())));
  ASSERT_EQ(installed.status, 0) << installed.output;
  // Only the example is installed here, not a config.yaml, so the test has to write one before the
  // program can run.
  EXPECT_EQ(tree(prefix),
            (std::set<std::string>{"quvela-log-sync", "config/", "config/config.yaml.example",
                                   "logs/", "checkpoints/"}));

  e2e::Receiver receiver = env.start_receiver();
  std::ofstream(prefix / "config/config.yaml")
      << env.config_text(audit_job_yaml("self-contained", receiver.port));
  // No path options are passed: delivery succeeds only if the program locates its folders from its
  // own position.
  expect_one_shot_delivery(env, receiver, {(prefix / "quvela-log-sync").string()}, 30);
  EXPECT_THAT(e2e::read_file(prefix / "logs/quvela-log-sync.log"),
              HasSubstr("Quvela Log Sync started"));
  // Each comparison adds 0 or 1, which counts the .json files; the single job must leave exactly
  // one.
  std::size_t checkpoints = 0;
  for (const auto& entry : fs::directory_iterator(prefix / "checkpoints"))
    checkpoints += entry.path().extension() == ".json";
  EXPECT_EQ(checkpoints, 1u);
}

// One test, because the self-contained part switches the shared build folder
// to the option (and back), which the standard part must not see.
TEST(InstallLayout, StandardLayoutFollowsThePrefixAndTheOptionGivesTheSelfContainedFolder) {
  // Both parts share one simulator and its 30 audit records. Each run starts with an empty
  // checkpoints folder, so it reads all 30 again.
  e2e::E2eEnvironment env;
  env.start_simulator();
  env.control("POST", "/__control/records/audit", e2e::make_records("audit", 0, 30));
  {
    // A failed ASSERT in a helper returns from that helper only, so the second part still runs;
    // the trace tells which part a failure belongs to.
    SCOPED_TRACE("standard layout");
    expect_standard_layouts(env);
  }
  {
    SCOPED_TRACE("self-contained folder");
    expect_self_contained_layout(env);
  }
}

}  // namespace
}  // namespace qls::packaging
