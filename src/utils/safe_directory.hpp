// Whether a folder the program keeps its state in (checkpoints, its own log)
// is out of other local users' reach, by the rules OpenSSH's StrictModes
// applies to a user's files: the folder and every folder above it belong to
// root or to the program's user, and none of them can be written by group or
// others (a folder above it may when it is sticky, as /tmp is); a symbolic
// link on the way belongs to root or to the program's user too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qls::utils {

// Absent when `dir` is safe; else what is wrong, as "unsafe_path=P owner=UID(name)
// mode=0NNN: reason", P being the first folder or link on the way to `dir`
// that breaks the rules. A relative `dir` is taken from the working directory,
// links are followed as the kernel follows them, and the parts of `dir` that
// do not exist yet are not looked at (their creator is the program); nor is
// a part that cannot be looked at or is not a folder, which the use of `dir`
// then reports.
std::optional<std::string> unsafe_directory_reason(const std::filesystem::path& dir);

// The start-up error for an unsafe `dir`: "{what} is not safe to use:
// path={dir} unsafe_path=... owner=... mode=...: reason."; absent when it is
// safe.
std::optional<std::string> unsafe_directory_message(std::string_view what,
                                                    const std::filesystem::path& dir);

}  // namespace qls::utils
