// Finding and reading the configuration file on a real file system.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/config_test_support.hpp"
#include "utils/yaml_reader.hpp"

namespace qls::config::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory in the build tree, named after the test, so files written by
// one cannot change what another finds.
class ConfigLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(QLS_BINARY_DIR) / "config_loader_test" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clearing happens before the test, not after: leftovers of an earlier run would otherwise
    // count as extra configuration files.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  fs::path write(const std::string& name, const std::string& text) {
    // Binary mode keeps newlines and raw bytes as given. The temporary stream closes at the end of
    // the statement, so the file is complete before its path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  // Turns the outcome into text to compare. Exceptions of other types pass through and fail the
  // test.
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
  fs::path dir_;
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

TEST_F(ConfigLoader, ShippedExampleLoads) {
  const Config c =
      load_config_from_file(fs::path(QLS_SOURCE_DIR) / "config" / "config.yaml.example");
  EXPECT_FALSE(c.sync_jobs.empty());
}

}  // namespace
}  // namespace qls::config::testing
