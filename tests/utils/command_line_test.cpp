/*
 * Checks a command-line parser against one fixed set of options: the values it stores, the
 * messages it throws and the exact usage and help text. One helper builds a fresh parser and a
 * second parses with it at once, so no state passes between cases; the final-flag test adds two
 * options to a parser of its own. Refusals arrive as CommandLineError and are compared by whole
 * message, so the wording is part of the contract. Options are declared with dashes but looked up
 * without the leading ones and with underscores.
 */
#include "utils/command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qls::utils {
namespace {

// The order of these calls matters, since usage, help and the ambiguity messages list options as
// they were added. Two names share the start --config-, so --config-d fits one of them while
// --conf fits both.
CommandLineParser make_parser() {
  CommandLineParser parser("prog", "Copies things from here to there.");
  parser.add_value_option("--config-dir-path", "Path to a directory.");
  parser.add_value_option("--config-file-path", "Path to a single file.");
  parser.add_mutually_exclusive({"--config-dir-path", "--config-file-path"});
  parser.add_value_option("--logs-dir-path", "Directory where application logs should be stored.");
  parser.add_flag("--once", "Run one cycle and exit.");
  return parser;
}

ParsedCommandLine parse(std::vector<std::string> args) { return make_parser().parse(args); }

TEST(CommandLineParser, AcceptsValuesPrefixesAndFlags) {
  // --config-d is a unique prefix and takes the next argument, and --on stands for --once.
  // --logs-dir-path= first stores an empty value, then --logs=/var/x=y is split at its first
  // equals sign only and replaces it with /var/x=y.
  auto parsed = parse({"--config-d", "conf", "--logs-dir-path=", "--on", "--logs=/var/x=y"});
  EXPECT_FALSE(parsed.help_requested);
  EXPECT_EQ(parsed.value("config_dir_path"), "conf");
  EXPECT_EQ(parsed.value("logs_dir_path"), "/var/x=y");  // last one wins
  EXPECT_EQ(parsed.value("config_file_path"), std::nullopt);
  EXPECT_TRUE(parsed.flag("once"));

  // An option given with nothing after the equals sign has an empty value, unlike one left out,
  // which yields nullopt.
  auto empty = parse({"--logs-dir-path="});
  EXPECT_EQ(empty.value("logs_dir_path"), "");
  EXPECT_FALSE(empty.flag("once"));

  // A leading dash does not rule out a value: -5 is taken, whereas --once in the same place is
  // refused in the table further down.
  EXPECT_EQ(parse({"--logs-dir-path", "-5"}).value("logs_dir_path"), "-5");
}

TEST(CommandLineParser, HelpStopsParsing) {
  // In the last row stray and --unknown would be refused on their own; they pass because they come
  // after -h.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--he"}, {"--once", "-h", "stray", "--unknown"}}) {
    EXPECT_TRUE(parse(args).help_requested) << args.front();
  }
}

TEST(CommandLineParser, RefusesBrokenCommandLinesWithArgparseMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The later of two exclusive options is named first, and empty values count as given.
  // Unrecognized arguments are gathered into one message, and after a bare -- even --once is one
  // of them. An ambiguous prefix is refused although -h stands before it, unlike the unknown
  // arguments in the help test.
  const std::vector<Case> cases = {
      {{"--config-dir-path", "a", "--config-file-path", "b"},
       "argument --config-file-path: not allowed with argument --config-dir-path"},
      {{"--config-file-path=", "--config-dir-path="},
       "argument --config-dir-path: not allowed with argument --config-file-path"},
      {{"--bogus"}, "unrecognized arguments: --bogus"},
      {{"stray", "--once", "-x"}, "unrecognized arguments: stray -x"},
      {{"--once", "--", "--once"}, "unrecognized arguments: --once"},
      {{"--conf", "a"},
       "ambiguous option: --conf could match --config-dir-path, --config-file-path"},
      {{"-h", "--config=a"},
       "ambiguous option: --config=a could match --config-dir-path, --config-file-path"},
      {{"--logs-dir-path"}, "argument --logs-dir-path: expected one argument"},
      {{"--logs-dir-path", "--once"}, "argument --logs-dir-path: expected one argument"},
      {{"--once=yes"}, "argument --once: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.args);
      // Reached only when parse returns; without it a wrongly accepted command line would pass
      // unnoticed.
      ADD_FAILURE() << "accepted: " << c.args.front();
    } catch (const CommandLineError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// Exclusive options share one pair of brackets. Continuation lines are indented by 12, the width
// of "usage: prog ".
TEST(CommandLineParser, UsageShowsExclusiveOptionsAsAlternatives) {
  EXPECT_EQ(
      make_parser().format_usage(),
      "usage: prog [-h]\n"
      "            [--config-dir-path CONFIG_DIR_PATH | --config-file-path CONFIG_FILE_PATH]\n"
      "            [--logs-dir-path LOGS_DIR_PATH] [--once]\n");
}

// Descriptions start at column 24. An option whose name and placeholder do not fit before it has
// its description on the next line.
TEST(CommandLineParser, HelpListsEveryOptionWithItsText) {
  EXPECT_EQ(
      make_parser().format_help(),
      "usage: prog [-h]\n"
      "            [--config-dir-path CONFIG_DIR_PATH | --config-file-path CONFIG_FILE_PATH]\n"
      "            [--logs-dir-path LOGS_DIR_PATH] [--once]\n"
      "\n"
      "Copies things from here to there.\n"
      "\n"
      "options:\n"
      "  -h, --help            show this help message and exit\n"
      "  --config-dir-path CONFIG_DIR_PATH\n"
      "                        Path to a directory.\n"
      "  --config-file-path CONFIG_FILE_PATH\n"
      "                        Path to a single file.\n"
      "  --logs-dir-path LOGS_DIR_PATH\n"
      "                        Directory where application logs should be stored.\n"
      "  --once                Run one cycle and exit.\n");
}

TEST(CommandLineParser, FinalFlagStopsParsingUnderEitherSpelling) {
  auto parser = make_parser();
  parser.add_final_flag("--version", "-V", "Print the version and exit.");
  // Chosen to share --v with --version, so --vers and --vali are unique prefixes while --v is
  // ambiguous.
  parser.add_flag("--validate", "Check and exit.");
  struct Case {
    std::vector<std::string> args;
    bool version;
  };
  const std::vector<Case> cases = {
      {{"-V"}, true},
      {{"--version"}, true},
      {{"--vers"}, true},
      {{"--once", "-V", "stray", "--bogus"}, true},  // later arguments are not looked at
      {{"--vali", "--once"}, false},
  };
  for (const auto& c : cases) {
    const auto parsed = parser.parse(c.args);
    EXPECT_EQ(parsed.flag("version"), c.version) << c.args.front();
    // Each row sets exactly one of the two flags, so validate is expected to be the opposite of
    // version.
    EXPECT_EQ(parsed.flag("validate"), !c.version) << c.args.front();
  }
  try {
    parser.parse(std::vector<std::string>{"--v"});
    ADD_FAILURE() << "--v accepted";
  } catch (const CommandLineError& error) {
    // Both sides are C strings here, so EXPECT_EQ would compare addresses instead of text.
    EXPECT_STREQ(error.what(), "ambiguous option: --v could match --version, --validate");
  }
  try {
    // The short spelling takes no =value form: the whole argument is unrecognized, while
    // --once=yes is matched and then refused for its value.
    parser.parse(std::vector<std::string>{"-V=1"});
    ADD_FAILURE() << "-V=1 accepted";
  } catch (const CommandLineError& error) {
    EXPECT_STREQ(error.what(), "unrecognized arguments: -V=1");
  }
  EXPECT_EQ(
      parser.format_usage(),
      "usage: prog [-h]\n"
      "            [--config-dir-path CONFIG_DIR_PATH | --config-file-path CONFIG_FILE_PATH]\n"
      "            [--logs-dir-path LOGS_DIR_PATH] [--once] [-V] [--validate]\n");
  // Usage shows only the short spelling, so the long one is looked for in the help text.
  EXPECT_NE(parser.format_help().find("  -V, --version         Print the version and exit.\n"),
            std::string::npos)
      << parser.format_help();
}

}  // namespace
}  // namespace qls::utils
