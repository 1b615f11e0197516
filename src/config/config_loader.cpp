/*
 * Turns a configuration file, or YAML text, into a typed Config. The directory, file and text
 * loaders differ only in how they get a node tree; each hands its root to config_from_document,
 * which checks and parses it. load_config wraps the file and directory loaders, collects what the
 * handlers report and turns exceptions into fields of its result. YAML errors become
 * ConfigException on the way, so that a malformed file counts as refused, while other read errors
 * keep their type and do not.
 */
#include "config/config_loader.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "config/config_parser.hpp"
#include "config/parser/raw_value.hpp"
#include "config/refuse.hpp"
#include "exceptions/exceptions.hpp"
#include "utils/yaml_reader.hpp"

namespace qls::config {

namespace {

namespace fs = std::filesystem;
using utils::yaml::Kind;
using utils::yaml::Node;
using utils::yaml::NodePtr;

struct ExpectedTypeDescriptor {
  std::string_view section;
  Kind kind;
  std::string_view description;
};

// Root keys without a row here, such as metrics or quvela_accounts, pass this check whatever their
// kind and are left to the section parsers.
constexpr std::array<ExpectedTypeDescriptor, 4> VALID_TOP_LEVEL_TYPES = {{
    {LOG, Kind::MAPPING, "object/dictionary"},
    {GLOBAL, Kind::MAPPING, "object/dictionary"},
    {QUVELA, Kind::MAPPING, "object/dictionary"},
    {SYNC_JOBS, Kind::SEQUENCE, "array/sequence"},
}};

// True for a path naming an existing entry of that type, links followed;
// errors of the lookup itself count as "does not exist".
bool exists_as(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  return fs::status(path, ec).type() == type;
}

NodePtr parse_with_context(std::string_view text, const std::string& file_name) {
  try {
    return utils::yaml::parse_yaml(text);
  } catch (const utils::yaml::YamlError& error) {
    // std::current_exception has to be taken inside the handler, where it still refers to the
    // YamlError; after the handler it would be null.
    throw exceptions::ConfigException(
        fmt::format("Cannot decode {} file. Make sure it is in proper YAML format. Error: {}",
                    file_name, error.what()),
        std::current_exception());
  }
}

NodePtr read_config_file(const fs::path& path) {
  try {
    return utils::yaml::read_yaml_file(path);
  } catch (const utils::yaml::YamlError& error) {
    throw exceptions::ConfigException(
        fmt::format("Cannot decode {} file. Make sure it is in proper YAML format. Error: {}",
                    path.filename().string(), error.what()),
        std::current_exception());
  }
}

}  // namespace

void validate_top_level_config_field_types(const Node& root) {
  for (const auto& [key, value] : root.entries()) {
    // Keys of another kind match no section name, so they are passed over before their text is
    // read.
    if (!key->is(Kind::TEXT)) continue;
    for (const auto& expected : VALID_TOP_LEVEL_TYPES) {
      // With "sync_jobs: {}" the value is a MAPPING where a SEQUENCE is expected, so the message
      // asks for "array/sequence".
      if (key->scalar_text() == expected.section && !value->is(expected.kind))
        refuse(fmt::format("Field \"{}\" has to be of type {}!", expected.section,
                           expected.description));
    }
  }
}

Config config_from_document(const Node& root, const UnknownKeyHandler& on_unknown_key,
                            const PlaceholderHandler& on_placeholder) {
  // Tested before the root's kind, so that an empty document gets its own message.
  if (parser::is_empty_value(&root)) refuse("Configuration file is empty.");
  if (!root.is(Kind::MAPPING)) refuse("Configuration root must be an object/dictionary.");
  // An empty handler skips the search as well as the calls.
  if (on_unknown_key)
    for (const auto& path : find_unknown_config_keys(root)) on_unknown_key(path);
  if (on_placeholder)
    for (const auto& placeholder : find_config_placeholders(root)) on_placeholder(placeholder);
  validate_top_level_config_field_types(root);
  return config_parser::parse(root);
}

Config load_config_from_dir(const fs::path& config_dir_path,
                            const UnknownKeyHandler& on_unknown_key,
                            const PlaceholderHandler& on_placeholder) {
  if (!exists_as(config_dir_path, fs::file_type::directory))
    refuse(fmt::format("Config directory does not exist under path: {}", config_dir_path.string()));
  // Both names are tried before deciding: with config.yaml and config.yml present, found holds two
  // names and the load is refused instead of one file silently winning.
  std::vector<std::string_view> found;
  for (auto name : {CONFIG_FILE_NAME_YAML, CONFIG_FILE_NAME_YML})
    if (exists_as(config_dir_path / name, fs::file_type::regular)) found.push_back(name);
  if (found.empty())
    refuse(fmt::format("Config file 'config.yaml' or 'config.yml' was not found in directory: {}",
                       config_dir_path.string()));
  if (found.size() > 1)
    refuse(fmt::format(
        "Multiple config files were found in directory {}: {}. Please keep only one configuration "
        "file.",
        config_dir_path.string(), fmt::join(found, ", ")));
  // The temporary NodePtr lives until the full expression ends, so through the whole call that
  // uses its node.
  return config_from_document(*read_config_file(config_dir_path / found.front()), on_unknown_key,
                              on_placeholder);
}

Config load_config_from_file(const fs::path& config_file_path,
                             const UnknownKeyHandler& on_unknown_key,
                             const PlaceholderHandler& on_placeholder) {
  // Only a regular file passes, so a directory at this path gets the same message as a missing
  // file.
  if (!exists_as(config_file_path, fs::file_type::regular))
    refuse(fmt::format("Config file does not exist under path: {}", config_file_path.string()));
  return config_from_document(*read_config_file(config_file_path), on_unknown_key, on_placeholder);
}

Config load_config_from_yaml_text(std::string_view text, std::string_view file_name,
                                  const UnknownKeyHandler& on_unknown_key,
                                  const PlaceholderHandler& on_placeholder) {
  return config_from_document(*parse_with_context(text, std::string(file_name)), on_unknown_key,
                              on_placeholder);
}

LoadedConfig load_config(const ConfigSource& source) {
  LoadedConfig loaded;
  // Both handlers write into loaded by reference, so what they gathered stays in the result when a
  // later check throws.
  const UnknownKeyHandler on_unknown_key = [&loaded](std::string_view path) {
    loaded.unknown_keys.emplace_back(path);
  };
  const PlaceholderHandler on_placeholder = [&loaded](const Placeholder& placeholder) {
    loaded.placeholders.push_back(placeholder);
  };
  try {
    // Config has const fields and cannot be assigned, hence emplace, which constructs it in place.
    loaded.config.emplace(source.file
                              ? load_config_from_file(*source.file, on_unknown_key, on_placeholder)
                              : load_config_from_dir(source.dir, on_unknown_key, on_placeholder));
  } catch (const exceptions::ConfigException& error) {
    loaded.failure = fmt::format("Invalid configuration: {}", error.what());
    loaded.refused = true;
    // Keeps the exception for the caller beyond this handler, with any cause it carries.
    loaded.error = std::current_exception();
  } catch (...) {
    loaded.failure = "Error occurred while reading configuration file.";
    loaded.error = std::current_exception();
  }
  return loaded;
}

}  // namespace qls::config
