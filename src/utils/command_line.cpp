/*
 * Turns a list of arguments into flags and values, and writes the usage and help texts from the
 * same option table. Options are registered first, and exclusive groups refer to them by index, so
 * an option must be added before it is grouped. Parsing then takes two passes: the first
 * classifies the arguments and resolves abbreviations, the second consumes values, checks groups
 * and fills the result. A command line that breaks the rules ends in a CommandLineError.
 */
#include "utils/command_line.hpp"

#include <algorithm>
#include <cctype>

namespace qls::utils {

namespace {

constexpr std::size_t WIDTH = 78;
constexpr std::size_t HELP_COLUMN = 24;

// Cuts two characters without looking at them, so names must be registered with their "--":
// "--config-dir-path" gives "config_dir_path".
std::string to_dest(std::string_view long_name) {
  std::string dest(long_name.substr(2));
  std::replace(dest.begin(), dest.end(), '-', '_');
  return dest;
}

std::string to_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// "-5" and "-.5" are values, not options, as in argparse.
bool looks_like_option(std::string_view arg) {
  // A lone "-" is too short to be an option and can serve as a value.
  if (arg.size() < 2 || arg[0] != '-') return false;
  return !(std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.');
}

// Words laid out from `column` to WIDTH; continuation lines start at `indent`.
std::string wrap(const std::vector<std::string>& words, std::size_t column, std::size_t indent) {
  std::string out;
  std::size_t position = column;
  bool first = true;
  for (const auto& word : words) {
    // The 1 is the blank before the word: from position 70 a word of 7 characters ends at 78 and
    // stays, one of 8 moves down. The first word is never moved, so one that is too long runs over
    // the width.
    if (!first && position + 1 + word.size() > WIDTH) {
      out += '\n' + std::string(indent, ' ');
      position = indent;
    } else if (!first) {
      out += ' ';
      ++position;
    }
    out += word;
    position += word.size();
    first = false;
  }
  return out;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    // Trailing blanks leave an empty range here, which must not become a word.
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

// Absent means the option was not given; "--opt=" yields a present but empty string.
std::optional<std::string> ParsedCommandLine::value(std::string_view dest) const {
  auto it = values.find(dest);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

CommandLineParser::CommandLineParser(std::string program_name, std::string description)
    : program_name_(std::move(program_name)), description_(std::move(description)) {
  // Help has to stay the first entry: find_option answers "-h" with the front of options_, and
  // format_usage starts at index 1 because it writes "[-h]" itself.
  options_.push_back(Option{"--help", "help", "", "show this help message and exit"});
}

void CommandLineParser::add_value_option(std::string long_name, std::string help) {
  std::string dest = to_dest(long_name);
  // The non-empty metavar is what makes parse expect a value; flags leave it empty.
  options_.push_back(Option{std::move(long_name), dest, to_upper(dest), std::move(help)});
}

void CommandLineParser::add_flag(std::string long_name, std::string help) {
  std::string dest = to_dest(long_name);
  options_.push_back(Option{std::move(long_name), std::move(dest), "", std::move(help)});
}

void CommandLineParser::add_final_flag(std::string long_name, std::string short_name,
                                       std::string help) {
  std::string dest = to_dest(long_name);
  // The -1 leaves the option outside any exclusive group.
  options_.push_back(Option{std::move(long_name), std::move(dest), "", std::move(help), -1,
                            std::move(short_name), true});
}

void CommandLineParser::add_mutually_exclusive(std::vector<std::string> long_names) {
  // Indexes stay valid when a later add call makes options_ reallocate; pointers would not.
  std::vector<std::size_t> members;
  for (const auto& name : long_names) {
    auto it = std::find_if(options_.begin(), options_.end(),
                           [&](const Option& o) { return o.long_name == name; });
    if (it == options_.end()) throw std::invalid_argument("Unknown option: " + name);
    // The group is appended after the loop, so the current size is the index it will get.
    it->group = static_cast<int>(exclusive_groups_.size());
    members.push_back(static_cast<std::size_t>(it - options_.begin()));
  }
  exclusive_groups_.push_back(std::move(members));
}

// `name` is what gets matched, without any "=value"; `arg` is the full argument, used just for the
// error text. Null means no option fits.
const CommandLineParser::Option* CommandLineParser::find_option(std::string_view name,
                                                                const std::string& arg) const {
  if (name == "-h") return &options_.front();
  for (const auto& option : options_)
    if (!option.short_name.empty() && option.short_name == name) return &option;
  // Short names match only as a whole, so "-Vx" finds nothing even where "-V" exists.
  if (!name.starts_with("--")) return nullptr;
  std::vector<const Option*> matches;
  for (const auto& option : options_) {
    // An exact name wins over longer ones sharing the prefix: "--log" is accepted beside
    // "--log-file", wherever each stands in the table.
    if (option.long_name == name) return &option;
    if (option.long_name.starts_with(name)) matches.push_back(&option);
  }
  if (matches.size() > 1) {
    std::string names;
    for (const auto* match : matches) names += (names.empty() ? "" : ", ") + match->long_name;
    throw CommandLineError("ambiguous option: " + arg + " could match " + names);
  }
  return matches.empty() ? nullptr : matches.front();
}

ParsedCommandLine CommandLineParser::parse(std::span<const std::string> args) const {
  // Like argparse, every argument is classified before any is consumed, so an
  // ambiguous abbreviation is refused wherever it stands.
  struct Classified {
    // A null option with is_option set marks "--" or an unknown option; with is_option unset, the
    // argument is a plain word that may be a value.
    const Option* option = nullptr;
    std::optional<std::string> explicit_value;
    bool is_option = false;
  };
  std::vector<Classified> classes(args.size());
  bool positional_only = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (positional_only) continue;
    if (arg == "--") {
      positional_only = true;
      classes[i].is_option = true;
      continue;
    }
    if (!looks_like_option(arg)) continue;
    classes[i].is_option = true;
    std::string_view name = arg;
    // The first '=' splits, so "--opt=a=b" gives the name "--opt" and the value "a=b".
    if (auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
      name = std::string_view(arg).substr(0, eq);
      classes[i].explicit_value = arg.substr(eq + 1);
    }
    classes[i].option = find_option(name, arg);
    if (!classes[i].option) classes[i].explicit_value.reset();
  }

  ParsedCommandLine parsed;
  std::vector<std::string> unrecognized;
  std::vector<const Option*> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const Classified& current = classes[i];
    // Just the first "--" is skipped; a second one was classified as a plain word and is reported
    // as unrecognized.
    if (args[i] == "--" && current.is_option) continue;
    if (!current.option) {
      // Collected rather than thrown at once, so a later --help or final flag still returns
      // normally, and the final error can list them all.
      unrecognized.push_back(args[i]);
      continue;
    }
    const Option& option = *current.option;
    if (option.group >= 0) {
      for (const Option* other : seen) {
        // Comparing addresses lets the same option be repeated; only a different member of its
        // group conflicts.
        if (other != &option && other->group == option.group)
          throw CommandLineError("argument " + invocation(option) + ": not allowed with argument " +
                                 invocation(*other));
      }
    }
    if (option.metavar.empty()) {
      if (current.explicit_value)
        throw CommandLineError("argument " + invocation(option) + ": ignored explicit argument '" +
                               *current.explicit_value + "'");
      if (option.dest == "help") {
        parsed.help_requested = true;
        return parsed;
      }
      parsed.flags.insert(option.dest);
      if (option.final) return parsed;
    } else if (current.explicit_value) {
      parsed.values[option.dest] = *current.explicit_value;
    } else {
      // A following argument that was classified as an option is not taken as a value, "--"
      // included. "--opt -5" works, while a value such as "-x" has to be written "--opt=-x".
      if (i + 1 >= args.size() || classes[i + 1].is_option)
        throw CommandLineError("argument " + invocation(option) + ": expected one argument");
      // The increment steps over the value, so the loop does not meet it again as an unrecognized
      // argument.
      parsed.values[option.dest] = args[++i];
    }
    seen.push_back(&option);
  }
  if (!unrecognized.empty()) {
    std::string joined;
    for (const auto& arg : unrecognized) joined += (joined.empty() ? "" : " ") + arg;
    throw CommandLineError("unrecognized arguments: " + joined);
  }
  return parsed;
}

std::string CommandLineParser::invocation(const Option& option) const {
  if (option.dest == "help") return "-h/--help";
  return option.short_name.empty() ? option.long_name : option.short_name + "/" + option.long_name;
}

std::string CommandLineParser::format_usage() const {
  std::vector<std::string> parts{"[-h]"};
  // Marks group members already written, so a group appears once, at the place of its first
  // registered member, with its members in the order they were grouped.
  std::vector<bool> done(options_.size(), false);
  auto usage_of = [](const Option& o) {
    if (!o.short_name.empty()) return o.short_name;
    return o.metavar.empty() ? o.long_name : o.long_name + " " + o.metavar;
  };
  for (std::size_t i = 1; i < options_.size(); ++i) {
    if (done[i]) continue;
    const Option& option = options_[i];
    if (option.group < 0) {
      parts.push_back("[" + usage_of(option) + "]");
      continue;
    }
    std::string part;
    for (std::size_t member : exclusive_groups_[static_cast<std::size_t>(option.group)]) {
      part += (part.empty() ? "" : " | ") + usage_of(options_[member]);
      done[member] = true;
    }
    parts.push_back("[" + part + "]");
  }
  // Its length is both the starting column and the indent, which lines up continuation lines under
  // the first part.
  std::string prefix = "usage: " + program_name_ + " ";
  // Each bracketed part stays whole on one line, as argparse keeps it.
  return prefix + wrap(parts, prefix.size(), prefix.size()) + "\n";
}

std::string CommandLineParser::format_help() const {
  std::string out =
      format_usage() + "\n" + wrap(split_words(description_), 0, 0) + "\n\noptions:\n";
  for (const auto& option : options_) {
    std::string head = "  ";
    if (option.dest == "help")
      head += "-h, --help";
    else if (!option.short_name.empty())
      head += option.short_name + ", " + option.long_name;
    else
      head += option.long_name;
    if (!option.metavar.empty()) head += " " + option.metavar;
    out += head;
    // At least two blanks must separate the option from its help: a head of 22 characters still
    // fits before column 24, one of 23 puts the help on the next line.
    if (head.size() + 2 <= HELP_COLUMN) {
      out += std::string(HELP_COLUMN - head.size(), ' ');
    } else {
      out += "\n" + std::string(HELP_COLUMN, ' ');
    }
    out += wrap(split_words(option.help), HELP_COLUMN, HELP_COLUMN) + "\n";
  }
  return out;
}

}  // namespace qls::utils
