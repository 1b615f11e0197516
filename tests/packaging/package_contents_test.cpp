// The Debian package as built: extracted with dpkg-deb (nothing is installed
// on the machine), its layout, control data, program, manual page and unit,
// checked by lintian and systemd-analyze, and its maintainer scripts run
// against recording stand-ins of the commands they call.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "packaging/support/package_support.hpp"

namespace qls::packaging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// GoogleTest builds a new fixture for each test, so each one extracts the package afresh and may
// add files to the tree without disturbing the others.
class ExtractedPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    // -x unpacks the installed files and -e the control files with the maintainer scripts. A fatal
    // failure in SetUp makes GoogleTest skip the test body, so no test works on a half-extracted
    // package.
    const auto x = run_command(
        fmt::format("dpkg-deb -x {} {} && dpkg-deb -e {} {}", shell_word(package_file().string()),
                    shell_word(root().string()), shell_word(package_file().string()),
                    shell_word(control().string())));
    ASSERT_EQ(x.status, 0) << x.output;
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path control() const { return dir_.path() / "DEBIAN"; }
  fs::path unit_file() const { return root() / "lib/systemd/system/quvela-log-sync.service"; }
  // Asks dpkg-deb for one control field and strips the trailing newlines, so that callers can
  // compare the bare value.
  std::string field(const std::string& name) const {
    auto r =
        run_command(fmt::format("dpkg-deb -f {} {}", shell_word(package_file().string()), name));
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  }

  // Besides the two extracted trees, the tests put their scripts, stubs and call records here.
  TempDir dir_;
};

TEST_F(ExtractedPackage, HoldsTheStandardLayoutAndNothingElse) {
  const std::set<std::string> expected = {
      "etc/",
      "etc/quvela-log-sync/",
      "etc/quvela-log-sync/config.yaml",
      "lib/",
      "lib/systemd/",
      "lib/systemd/system/",
      "lib/systemd/system/quvela-log-sync.service",
      "lib/systemd/system/quvela-log-sync.socket",
      "usr/",
      "usr/bin/",
      "usr/bin/quvela-log-sync",
      "usr/share/",
      "usr/share/doc/",
      "usr/share/doc/quvela-log-sync/",
      "usr/share/doc/quvela-log-sync/changelog.gz",
      "usr/share/doc/quvela-log-sync/config.yaml.example",
      "usr/share/doc/quvela-log-sync/copyright",
      "usr/share/man/",
      "usr/share/man/man1/",
      "usr/share/man/man1/quvela-log-sync.1.gz",
      "usr/share/quvela-log-sync/",
      "usr/share/quvela-log-sync/quvela-log-sync-alerts.yml",
      "usr/share/quvela-log-sync/quvela-log-sync-dashboard.json",
  };
  // An exact comparison of sets: a file or folder added to the package has to be added to the list
  // above as well.
  EXPECT_EQ(tree(root()), expected);
  EXPECT_EQ(e2e::read_file(root() / "usr/share/doc/quvela-log-sync/config.yaml.example"),
            e2e::read_file(SOURCE_DIR / "config/config.yaml.example"));
  for (const char* file : {"quvela-log-sync-alerts.yml", "quvela-log-sync-dashboard.json"})
    EXPECT_EQ(e2e::read_file(root() / "usr/share/quvela-log-sync" / file),
              e2e::read_file(SOURCE_DIR / "packaging/monitoring" / file))
        << file;
}

TEST_F(ExtractedPackage, ControlDataNamesComputedDependenciesAndTheConffile) {
  EXPECT_EQ(field("Package"), "quvela-log-sync");
  EXPECT_EQ(field("Version"), QLS_VERSION);
  // The opening parenthesis in a name such as "libc6 (" demands a version constraint after it. The
  // names without one may appear bare.
  const std::string depends = field("Depends");
  // adduser, ca-certificates and procps (the unit's /bin/kill) are named; the
  // libraries come from the program.
  for (const char* package :
       {"adduser", "ca-certificates", "procps", "libc6 (", "libcurl4 (", "libssl3 (", "libyaml-0-2",
        "libutf8proc2 (", "libfmt9 (", "libstdc++6 ("})
    EXPECT_THAT(depends, HasSubstr(package));
  // The whole content is compared, so config.yaml must be the only conffile. dpkg treats conffiles
  // specially: it keeps local edits on upgrade and removes the file only on purge.
  EXPECT_EQ(e2e::read_file(control() / "conffiles"), "/etc/quvela-log-sync/config.yaml\n");
  // dpkg executes these scripts directly, so they need the execute bit.
  for (const char* script : {"postinst", "prerm", "postrm"})
    EXPECT_EQ(fs::status(control() / script).permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec)
        << script;
}

TEST_F(ExtractedPackage, ProgramIsAStrippedHardenedExecutableThatRuns) {
  const fs::path program = root() / "usr/bin/quvela-log-sync";
  const auto type = run_command("file -b " + shell_word(program.string()));
  EXPECT_THAT(type.output, HasSubstr("pie executable"));
  // The comma matters: for a program with symbols, file prints ", not stripped", which does not
  // contain this text.
  EXPECT_THAT(type.output, HasSubstr(", stripped"));
  const auto relro = run_command("readelf -d " + shell_word(program.string()));
  // BIND_NOW makes the loader resolve all symbols at startup, which lets the relocation tables be
  // made read-only before the program runs.
  EXPECT_THAT(relro.output, HasSubstr("BIND_NOW"));
  // Runs the extracted program in place, so the shared libraries it needs must be present on the
  // test machine.
  const auto help = run_command(shell_word(program.string()) + " --help");
  EXPECT_EQ(help.status, 0) << help.output;
  EXPECT_THAT(help.output, HasSubstr("--checkpoints-dir-path"));
}

TEST_F(ExtractedPackage, ManualPageIsCleanAndCoversEveryOptionAndTopic) {
  const std::string page = (root() / "usr/share/man/man1/quvela-log-sync.1.gz").string();
  // The formatted page goes to /dev/null, so whatever output remains is warnings, and there must
  // be none.
  const auto warnings =
      run_command("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z " +
                  shell_word(page) + " >/dev/null");
  EXPECT_EQ(warnings.status, 0);
  EXPECT_EQ(warnings.output, "");
  // The width of 200 keeps long options and paths from being broken across lines, and col -b
  // removes the overstriking used for bold text; either would defeat the substring searches below.
  const auto text =
      run_command("LC_ALL=C.UTF-8 MANWIDTH=200 man -l " + shell_word(page) + " | col -b");
  ASSERT_EQ(text.status, 0) << text.output;
  // The newlines on both sides require a heading alone at the left margin, so the same word inside
  // a paragraph does not count.
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "SIGNALS",
                              "EXIT STATUS", "ENVIRONMENT"})
    EXPECT_THAT(text.output, HasSubstr("\n" + std::string(section) + "\n")) << section;
  for (const char* path : {"/etc/quvela-log-sync/config.yaml", "/etc/quvela-log-sync/environment",
                           "/var/lib/quvela-log-sync", "/var/log/quvela-log-sync"})
    EXPECT_THAT(text.output, HasSubstr(path));

  // Every option the program accepts is described.
  const auto help =
      run_command(shell_word((root() / "usr/bin/quvela-log-sync").string()) + " --help");
  // Matches two hyphens and at least two further characters, the first a lower-case letter. The
  // set below merges options that the help mentions more than once.
  const std::regex option_re("--[a-z][a-z-]+");
  std::set<std::string> options;
  for (std::sregex_iterator it(help.output.begin(), help.output.end(), option_re), end; it != end;
       ++it)
    options.insert(it->str());
  // Without this check, help text with no recognisable option would let the loop below pass
  // without testing anything.
  ASSERT_FALSE(options.empty()) << help.output;
  for (const auto& option : options)
    EXPECT_THAT(text.output, HasSubstr(option))
        << option << " is missing from packaging/quvela-log-sync.1.in";
}

TEST_F(ExtractedPackage, UnitRunsTheProgramOnTheStandardFoldersInsideItsSandbox) {
  const UnitSettings unit = read_unit(unit_file());
  // Settings of different sections are looked up by name alone, [Service] and [Install] together.
  // ExecStartPre is the ExecStart command plus --validate, so a configuration that fails
  // validation keeps the service from starting. The "-" before the environment file makes systemd
  // accept its absence.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Type", "notify"},
      {"NotifyAccess", "main"},
      {"WatchdogSec", "60s"},
      {"User", "quvela-log-sync"},
      {"ExecStartPre",
       "/usr/bin/quvela-log-sync --config-dir-path /etc/quvela-log-sync --logs-dir-path "
       "/var/log/quvela-log-sync --checkpoints-dir-path /var/lib/quvela-log-sync --validate"},
      {"ExecStart",
       "/usr/bin/quvela-log-sync --config-dir-path /etc/quvela-log-sync --logs-dir-path "
       "/var/log/quvela-log-sync --checkpoints-dir-path /var/lib/quvela-log-sync"},
      {"ExecReload", "/bin/kill -HUP $MAINPID"},
      {"EnvironmentFile", "-/etc/quvela-log-sync/environment"},
      {"StateDirectory", "quvela-log-sync"},
      {"StateDirectoryMode", "0700"},
      {"LogsDirectory", "quvela-log-sync"},
      {"LogsDirectoryMode", "0700"},
      {"ConfigurationDirectory", "quvela-log-sync"},
      {"ConfigurationDirectoryMode", "0750"},
      {"Restart", "on-failure"},
      {"KillSignal", "SIGTERM"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"PrivateDevices", "yes"},
      {"RestrictAddressFamilies", "AF_UNIX AF_INET AF_INET6"},
      {"CapabilityBoundingSet", ""},
      {"AmbientCapabilities", ""},
      {"MemoryDenyWriteExecute", "yes"},
      {"WantedBy", "multi-user.target"},
  };
  for (const auto& [name, value] : expected) {
    // The ASSERT reports the missing name and stops, where at() would throw.
    ASSERT_TRUE(unit.count(name)) << name;
    // Comparing with a one-element list also demands that the setting occurs exactly once; a
    // repeated line would add a second value.
    EXPECT_EQ(unit.at(name), std::vector<std::string>{value}) << name;
  }
  ASSERT_TRUE(unit.count("SystemCallFilter"));
  // Only the first filter line is fixed here, so further lines may refine the set of system calls.
  EXPECT_EQ(unit.at("SystemCallFilter").front(), "@system-service");
}

// systemd-analyze reads the unit inside a root made of the package and the
// machine's own units (the targets the unit names); the manual page it
// points to must be found there too.
TEST_F(ExtractedPackage, SystemdAcceptsTheUnitAndRatesItsExposure) {
  const std::string units = (root() / "lib/systemd/system").string();
  // -n leaves existing files alone, so the package's own units are not replaced if the machine has
  // units of the same name.
  ASSERT_EQ(run_command("cp -rn /lib/systemd/system/. " + shell_word(units)).status, 0);
  // The unit's reload command, from procps, which the package depends on.
  ASSERT_EQ(run_command("mkdir -p " + shell_word((root() / "bin").string()) + " && cp /bin/kill " +
                        shell_word((root() / "bin/kill").string()))
                .status,
            0);
  // Lets the check of the unit's manual page reference find the extracted page, which is not
  // installed on the machine.
  const std::string env = "MANPATH=" + shell_word((root() / "usr/share/man").string()) + " ";
  for (const char* unit : {"quvela-log-sync.service", "quvela-log-sync.socket"}) {
    const auto verify =
        run_command(env + "systemd-analyze verify --root=" + shell_word(root().string()) +
                    " /lib/systemd/system/" + unit);
    EXPECT_EQ(verify.status, 0) << unit << ": " << verify.output;
    // The output must be empty too, since systemd-analyze can print a complaint and still exit
    // with zero.
    EXPECT_EQ(verify.output, "") << unit;
  }
  // The socket unit keeps the port of the example's metrics section for the
  // service of its name.
  const UnitSettings socket = read_unit(root() / "lib/systemd/system/quvela-log-sync.socket");
  // The address must appear exactly once, so the socket listens on the loopback interface and
  // nowhere else.
  EXPECT_EQ(socket.at("ListenStream"), std::vector<std::string>{"127.0.0.1:9464"});
  EXPECT_EQ(socket.at("Accept"), std::vector<std::string>{"no"});
  EXPECT_EQ(socket.at("WantedBy"), std::vector<std::string>{"sockets.target"});

  // --offline=true rates the unit file under the given root instead of asking the running service
  // manager, so the result does not depend on what the machine has loaded.
  const auto security =
      run_command("systemd-analyze security --offline=true --root=" + shell_word(root().string()) +
                  " /lib/systemd/system/quvela-log-sync.service");
  EXPECT_EQ(security.status, 0) << security.output;
  std::smatch m;
  // The group captures the number and the word after it, in a form like "1.2 OK". The ASSERT stops
  // here on no match, because m[1] is used next.
  ASSERT_TRUE(std::regex_search(security.output, m,
                                std::regex("Overall exposure level for quvela-log-sync.service: "
                                           "([0-9.]+ [A-Z]+)")))
      << security.output;
  // The README quotes the rating.
  EXPECT_THAT(e2e::read_file(SOURCE_DIR / "README.md"),
              HasSubstr("exposure level " + m[1].str() + " "))
      << security.output;
}

TEST_F(ExtractedPackage, LintianReportsNoError) {
  // Only errors make lintian exit with a failure here; warnings are tolerated.
  const auto lintian =
      run_command("lintian --fail-on error " + shell_word(package_file().string()));
  EXPECT_EQ(lintian.status, 0) << lintian.output;
  EXPECT_THAT(lintian.output, Not(HasSubstr("\nE: "))) << lintian.output;
}

// The maintainer scripts for real, with the real adduser, in a private mount
// namespace over copies of /etc and empty /var/lib, /var/log and /run (no
// systemd): the machine's own users and files stay untouched.
TEST_F(ExtractedPackage, MaintainerScriptsAddASystemUserAndPurgeDropsWhatRemovalKeeps) {
  const fs::path script = dir_.path() / "lifecycle.sh";
  // The text goes through fmt::format, so the braces of the shell function are doubled, while
  // {etc} and {control} are filled in. set -e stops at the first failing step, which then shows in
  // the exit status. postinst runs twice to prove that configuring again, with the user already
  // present, succeeds.
  std::ofstream(script) << fmt::format(
      R"sh(set -e
cp -a /etc {etc} && mount --bind {etc} /etc
for d in /run /var/lib /var/log; do mount -t tmpfs tmpfs $d; done
mkdir -p /var/lib/dpkg && touch /var/lib/dpkg/statoverride
show() {{
  for p in /etc/quvela-log-sync /var/lib/quvela-log-sync /var/log/quvela-log-sync; do
    if [ -e $p ]; then echo "$p $(ls $p | tr '\n' ' ')"; else echo "$p -"; fi
  done
}}
mkdir /etc/quvela-log-sync && echo "sync_jobs: []" >/etc/quvela-log-sync/config.yaml
{control}/postinst configure
{control}/postinst configure
getent passwd quvela-log-sync | cut -d: -f1,6,7
getent group quvela-log-sync | cut -d: -f1
stat -c '%U %G %a' /etc/quvela-log-sync
mkdir /var/lib/quvela-log-sync /var/log/quvela-log-sync
touch /var/lib/quvela-log-sync/job.json /var/log/quvela-log-sync/quvela-log-sync.log
touch /etc/quvela-log-sync/environment
{control}/prerm remove
{control}/postrm remove
echo removed
show
rm /etc/quvela-log-sync/config.yaml
{control}/postrm purge
echo purged
show
)sh",
      fmt::arg("etc", shell_word((dir_.path() / "etc").string())),
      fmt::arg("control", shell_word(control().string())));
  // The bind mount and the tmpfs mounts exist only inside the namespace that unshare -m creates,
  // and making one without a user namespace needs root privileges. Removal must leave the files in
  // all three folders; after the purge "-" must stand for each folder, meaning that it is gone.
  const auto run = run_command("unshare -m sh " + shell_word(script.string()));
  ASSERT_EQ(run.status, 0) << run.output;
  // (The script removes config.yaml before the purge, as dpkg does.)
  EXPECT_EQ(run.output,
            "quvela-log-sync:/var/lib/quvela-log-sync:/usr/sbin/nologin\n"
            "quvela-log-sync\n"
            "root quvela-log-sync 750\n"
            "removed\n"
            "/etc/quvela-log-sync config.yaml environment \n"
            "/var/lib/quvela-log-sync job.json \n"
            "/var/log/quvela-log-sync quvela-log-sync.log \n"
            "purged\n"
            "/etc/quvela-log-sync -\n"
            "/var/lib/quvela-log-sync -\n"
            "/var/log/quvela-log-sync -\n");
  // Runs outside the namespace: a non-zero status means that the machine itself does not know the
  // user. A machine that already had it would fail here too.
  EXPECT_NE(run_command("getent passwd quvela-log-sync").status, 0) << "the machine was changed";
}

// The maintainer scripts run with every command they call replaced by one
// that records its arguments, in a private mount namespace where /run is an
// empty tmpfs (with /run/systemd/system when systemd is to seem running).
struct ScriptCase {
  std::string name;
  std::string script;
  // Inserted into the command unquoted, so "configure 1.0.0" reaches the script as two arguments.
  // For postinst the second is the version configured before, and it is what tells an upgrade from
  // a first install.
  std::string arguments;
  bool systemd_running;
  bool user_exists;
  // Compared in full and in order, so an extra, missing or reordered call fails the case.
  std::vector<std::string> calls;
};

// The order carries meaning: the user is looked up before it is added, and its group has to exist
// before chown can name it. chown and chmod follow the override query because the stub reports no
// override.
const std::vector<std::string> INSTALL_CALLS = {
    "getent passwd quvela-log-sync",
    "adduser --quiet --system --group --no-create-home --home /var/lib/quvela-log-sync "
    "quvela-log-sync",
    "dpkg-statoverride --list /etc/quvela-log-sync",
    "chown root:quvela-log-sync /etc/quvela-log-sync",
    "chmod 0750 /etc/quvela-log-sync",
};

// Takes the left side by value and appends to that copy, so INSTALL_CALLS stays unchanged for the
// other cases.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::string RELOAD = "systemctl --system daemon-reload";

TEST_F(ExtractedPackage, MaintainerScriptsCreateTheUserStartNothingAndDropStateOnPurgeOnly) {
  // The reload appears only where systemd seems to run, and the restart only when postinst gets an
  // earlier version; try-restart leaves a stopped service stopped. Removal stops the socket along
  // with the service, since a listening socket could start it again. On purge, rmdir takes the
  // configuration folder only if nothing else is left in it.
  const std::vector<ScriptCase> cases = {
      {"first install", "postinst", "configure", true, false, INSTALL_CALLS + std::vector{RELOAD}},
      {"first install without systemd", "postinst", "configure", false, false, INSTALL_CALLS},
      {"reinstall, user kept", "postinst", "configure", true, true,
       std::vector<std::string>{"getent passwd quvela-log-sync",
                                "dpkg-statoverride --list /etc/quvela-log-sync",
                                "chown root:quvela-log-sync /etc/quvela-log-sync",
                                "chmod 0750 /etc/quvela-log-sync", RELOAD}},
      {"upgrade restarts a running service", "postinst", "configure 1.0.0", true, true,
       std::vector<std::string>{
           "getent passwd quvela-log-sync", "dpkg-statoverride --list /etc/quvela-log-sync",
           "chown root:quvela-log-sync /etc/quvela-log-sync", "chmod 0750 /etc/quvela-log-sync",
           RELOAD, "deb-systemd-invoke try-restart quvela-log-sync.service"}},
      {"removal stops the service",
       "prerm",
       "remove",
       true,
       true,
       {"deb-systemd-invoke stop quvela-log-sync.socket quvela-log-sync.service"}},
      {"upgrade leaves it to postinst", "prerm", "upgrade 1.2.0", true, true, {}},
      {"removal keeps checkpoints and logs", "postrm", "remove", true, true, {RELOAD}},
      {"purge drops them", "postrm", "purge", true, true,
       std::vector<std::string>{
           RELOAD, "rm -rf /var/lib/quvela-log-sync /var/log/quvela-log-sync",
           "rm -f /etc/quvela-log-sync/environment /etc/quvela-log-sync/config.yaml.dpkg-old "
           "/etc/quvela-log-sync/config.yaml.dpkg-dist /etc/quvela-log-sync/config.yaml.dpkg-new",
           "rmdir --ignore-fail-on-non-empty /etc/quvela-log-sync",
           "rm -f /etc/systemd/system/multi-user.target.wants/quvela-log-sync.service "
           "/etc/systemd/system/sockets.target.wants/quvela-log-sync.socket"}},
  };

  const fs::path stubs = dir_.path() / "stubs";
  fs::create_directories(stubs);
  const fs::path calls_file = dir_.path() / "calls";
  // The list includes commands that no case expects, such as useradd and groupadd, so that a
  // script calling one would be recorded and fail the comparison.
  for (const char* command :
       {"adduser", "getent", "dpkg-statoverride", "chown", "chmod", "systemctl",
        "deb-systemd-invoke", "deb-systemd-helper", "rm", "rmdir", "useradd", "groupadd"}) {
    std::ofstream stub(stubs / command);
    // getent finds the user only when told to; dpkg-statoverride knows no override.
    stub << "#!/bin/sh\necho \"${0##*/} $*\" >>" << shell_word(calls_file.string()) << "\n"
         << "case ${0##*/} in getent) [ -n \"$USER_EXISTS\" ];; dpkg-statoverride) exit 1;; "
            "esac\n";
    stub.close();
    // Without the execute bit the shell could not run the stub when it finds it through PATH.
    fs::permissions(stubs / command, fs::perms::owner_all);
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stubs append to the file, so calls left from the previous case would be counted in this
    // one.
    fs::remove(calls_file);
    // The tmpfs hides the machine's own /run, so whether systemd seems to be running depends on
    // the case and not on the host.
    const std::string setup = std::string("mount -t tmpfs tmpfs /run") +
                              (c.systemd_running ? " && mkdir -p /run/systemd/system" : "");
    // PATH holds nothing but the stubs, so the script can call by name only the stubs and the
    // shell's built-ins; mount and mkdir run before that change. The paths are quoted once for the
    // inner shell, and the whole command once more for the outer one.
    const auto run = run_command(fmt::format(
        "unshare -m sh -c {}",
        shell_word(fmt::format("{} && USER_EXISTS={} PATH={} exec {} {}", setup,
                               c.user_exists ? "1" : "", shell_word(stubs.string()),
                               shell_word((control() / c.script).string()), c.arguments))));
    EXPECT_EQ(run.status, 0) << run.output;
    // Also catches a command that has no stub: the shell would complain that it was not found even
    // if the script carried on.
    EXPECT_EQ(run.output, "");
    std::vector<std::string> calls;
    std::istringstream in(e2e::read_file(calls_file));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace qls::packaging
