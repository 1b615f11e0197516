// A small command-line parser in the manner of Python's argparse: long
// options shortened to any unambiguous prefix, values given as "--opt value"
// or "--opt=value", flags, mutually exclusive options, -h/--help, and
// argparse's usage, help and error texts.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qls::utils {

// A command line that breaks the parser's rules; what() is the error text
// shown after "<program>: error: ".
class CommandLineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a command line asked for. Options are keyed by their destination: the
// long name without "--" and with '-' turned into '_' ("config_dir_path").
struct ParsedCommandLine {
  bool help_requested = false;
  std::map<std::string, std::string, std::less<>> values;  // value options given (last wins)
  std::set<std::string, std::less<>> flags;                // flags given

  std::optional<std::string> value(std::string_view dest) const;
  bool flag(std::string_view dest) const { return flags.contains(dest); }
};

class CommandLineParser {
 public:
  CommandLineParser(std::string program_name, std::string description);

  // "--name VALUE", where VALUE is the destination in upper case.
  void add_value_option(std::string long_name, std::string help);
  // "--name" without a value.
  void add_flag(std::string long_name, std::string help);
  // A flag that ends parsing where it stands, as -h/--help does (the usage
  // errors of later arguments are not reported); `short_name` ("-V") is an
  // alternative spelling, or empty.
  void add_final_flag(std::string long_name, std::string short_name, std::string help);
  // At most one of the named (already added) options may be given; the
  // usage shows them as alternatives. Throws std::invalid_argument for a name
  // that was not added.
  void add_mutually_exclusive(std::vector<std::string> long_names);

  // Parses the arguments after the program name. Stops at -h/--help (with
  // help_requested set) as argparse does, and at a final flag (with that flag
  // set). Throws CommandLineError.
  ParsedCommandLine parse(std::span<const std::string> args) const;

  // "usage: program [-h] ...\n", wrapped to 78 columns.
  std::string format_usage() const;
  // The usage, the description and the option list with help texts.
  std::string format_help() const;

 private:
  struct Option {
    std::string long_name;  // with "--"
    std::string dest;
    std::string metavar;  // empty for flags
    std::string help;
    int group = -1;          // index into exclusive_groups_
    std::string short_name;  // "-V", or empty
    bool final = false;      // parsing stops here
  };

  const Option* find_option(std::string_view name, const std::string& arg) const;
  std::string invocation(const Option& option) const;

  std::string program_name_;
  std::string description_;
  std::vector<Option> options_;
  std::vector<std::vector<std::size_t>> exclusive_groups_;
};

}  // namespace qls::utils
