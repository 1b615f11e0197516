// Whole-file reads and writes and directory listings for tests.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qls::test_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content; throws std::runtime_error when it cannot.
void write_file(const std::filesystem::path& path, const std::string& content);

// The names of a directory's entries, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

}  // namespace qls::test_support
