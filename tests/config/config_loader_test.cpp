// Finding and reading the configuration file on a real file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_test_support.hpp"
#include "support/temp_dir.hpp"
#include "utils/yaml_reader.hpp"

namespace qls::config::testing {
namespace {

namespace fs = std::filesystem;

class ConfigLoader : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  static std::string dir_message(const fs::path& p) {
    try {
      (void)load_config_from_dir(p);
      return "<loaded>";
    } catch (const exceptions::ConfigException& e) {
      return e.what();
    }
  }
  static std::string file_message(const fs::path& p) {
    try {
      (void)load_config_from_file(p);
      return "<loaded>";
    } catch (const exceptions::ConfigException& e) {
      return e.what();
    }
  }
  test_support::TempDir tmp_{"qls-config-loader"};
  fs::path dir_ = tmp_.path();
};

TEST_F(ConfigLoader, DirectoryWithOneSupportedFile) {
  write("config.yml", with_job_keys(""));
  // Broken YAML under a differently cased name: the load would fail if this file were read.
  write("Config.yaml", "not: [valid");
  EXPECT_EQ(dir_message(dir_), "<loaded>");
}

TEST_F(ConfigLoader, DirectoryFaults) {
  EXPECT_EQ(dir_message(dir_ / "missing"),
            "Config directory does not exist under path: " + (dir_ / "missing").string());
  // plain.yaml stays in the directory, so the next check also shows that other names are not
  // picked up.
  const auto file = write("plain.yaml", with_job_keys(""));
  EXPECT_EQ(dir_message(file), "Config directory does not exist under path: " + file.string());
  EXPECT_EQ(
      dir_message(dir_),
      "Config file 'config.yaml' or 'config.yml' was not found in directory: " + dir_.string());
  fs::create_directory(dir_ / "config.yaml");  // a directory of that name does not count
  EXPECT_EQ(
      dir_message(dir_),
      "Config file 'config.yaml' or 'config.yml' was not found in directory: " + dir_.string());
  // The directory has to go first, or the file of the same name could not be created.
  fs::remove(dir_ / "config.yaml");
  write("config.yaml", with_job_keys(""));
  // Even an empty second file makes the choice ambiguous.
  write("config.yml", "");
  EXPECT_EQ(dir_message(dir_),
            "Multiple config files were found in directory " + dir_.string() +
                ": config.yaml, config.yml. Please keep only one configuration file.");
}

TEST_F(ConfigLoader, FileFaults) {
  EXPECT_EQ(file_message(dir_), "Config file does not exist under path: " + dir_.string());
  EXPECT_EQ(file_message(dir_ / "none.txt"),
            "Config file does not exist under path: " + (dir_ / "none.txt").string());
  // A path given directly may have any extension; the fixed names matter for the directory search.
  EXPECT_EQ(file_message(write("settings.conf", with_job_keys(""))), "<loaded>");
  EXPECT_EQ(file_message(write("two.yaml", "a: 1\n---\nb: 2\n")),
            "Cannot decode two.yaml file. Make sure it is in proper YAML format. Error: expected a "
            "single "
            "document in the stream, but found another document at line 2, column 1");
  EXPECT_EQ(file_message(write("bom.yaml", "\xEF\xBB\xBF" + with_job_keys(""))), "<loaded>");
  EXPECT_EQ(file_message(write("empty.yaml", "")), "Configuration file is empty.");
}

TEST_F(ConfigLoader, DecodeErrorCarriesTheYamlErrorAsCause) {
  try {
    (void)load_config_from_file(write("bad.yaml", "a: b: c\n"));
    FAIL() << "loaded";
  } catch (const exceptions::ConfigException& e) {
    // Must stop here on a null cause, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), utils::yaml::YamlError);
  }
}

TEST_F(ConfigLoader, BytesThatAreNotUtf8AreAReadingFault) {
  // The byte E9 opens a multi-byte sequence in UTF-8, but a quote follows it.
  const auto path = write("latin1.yaml", "quvela: {api_server: 'https://caf\xE9'}\n");
  EXPECT_THROW((void)load_config_from_file(path), utils::yaml::TextDecodeError);
  // EXPECT_THROW would also accept a TextDecodeError derived from ConfigException, so a second
  // load checks that it is not caught as one.
  try {
    (void)load_config_from_file(path);
  } catch (const exceptions::ConfigException&) {
    ADD_FAILURE() << "reading fault reported as a configuration fault";
  } catch (const std::exception&) {
  }
}

// The one loading function hands back what it met, for start-up, --validate
// and a reload to report each in its own way.
TEST_F(ConfigLoader, LoadConfigReportsWhatItMetWithoutThrowing) {
  struct Case {
    std::string name;
    std::string text;  // of config.yaml in the directory
    bool loaded;
    bool refused;
    std::string failure_start;
    std::vector<std::string> unknown_keys;
    std::size_t placeholders;
  };
  const std::vector<Case> cases = {
      {"valid, with an unknown key",
       with_job_keys(", colour: red"),
       true,
       false,
       "",
       {"sync_jobs[0].colour"},
       0},
      {"refused, placeholder named",
       with_quvela("api_server: '<API server>', system_token: t, secret_key: k"),
       false,
       true,
       "Invalid configuration: ",
       {},
       1},
      {"not UTF-8: a reading fault",
       "quvela: {api_server: 'https://caf\xE9'}\n",
       false,
       false,
       "Error occurred while reading configuration file.",
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("config.yaml", c.text);
    const LoadedConfig loaded = load_config({.file = std::nullopt, .dir = dir_});
    EXPECT_EQ(loaded.config.has_value(), c.loaded);
    EXPECT_EQ(loaded.refused, c.refused);
    EXPECT_TRUE(loaded.failure.starts_with(c.failure_start)) << loaded.failure;
    EXPECT_EQ(loaded.error != nullptr, !c.loaded);
    EXPECT_EQ(loaded.unknown_keys, c.unknown_keys);
    EXPECT_EQ(loaded.placeholders.size(), c.placeholders);
  }
  // A named file wins over the directory.
  const LoadedConfig from_file =
      load_config({.file = write("other.yaml", with_job_keys(", interval: 120")), .dir = dir_});
  ASSERT_TRUE(from_file.config);
  EXPECT_EQ(from_file.config->sync_jobs.front().interval, 120);
}

// Which parts a reload keeps until the next start, by name.
TEST(KeptUntilRestart, NamesEachChangedPartAndNoJobSetting) {
  const Config running = load(with_job_keys(""));
  const auto kept = [&](const std::string& yaml) {
    const Config loaded = load(yaml);
    std::vector<std::string> names;
    for (const auto& part : KEPT_UNTIL_RESTART)
      if (part.changed(running, loaded)) names.emplace_back(part.name);
    return names;
  };
  EXPECT_EQ(kept(with_job_keys("")), std::vector<std::string>{});
  EXPECT_EQ(kept(with_job_keys(", interval: 120")), std::vector<std::string>{});
  EXPECT_EQ(kept(with_log("debug: true")), std::vector<std::string>{"log section"});
  EXPECT_EQ(kept("metrics: {listen: '127.0.0.1:9464'}\n" + with_job_keys("")),
            std::vector<std::string>{"metrics section"});
  EXPECT_EQ(kept(with_global("page_memory_budget_mib: 8")),
            std::vector<std::string>{"global.page_memory_budget_mib"});
  EXPECT_EQ(kept(with_global("proxy_url: 'proxy:3128'")), std::vector<std::string>{});
}

TEST_F(ConfigLoader, ShippedExampleLoads) {
  const Config c =
      load_config_from_file(fs::path(QLS_SOURCE_DIR) / "config" / "config.yaml.example");
  EXPECT_FALSE(c.sync_jobs.empty());
}

}  // namespace
}  // namespace qls::config::testing
