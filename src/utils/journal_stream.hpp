// Whether a file descriptor is the systemd journal's stream: systemd names
// the device and inode of the stream it connected in JOURNAL_STREAM
// ("device:inode", decimal), and journald takes a line that starts with "<N>"
// (N the syslog severity, 0 to 7) at that priority, without the prefix.
#pragma once

#include <string_view>

namespace qls::utils {

// True when `journal_stream` ("device:inode") names the file `fd` is open on;
// false for an absent, malformed or different value, or a closed `fd`.
bool is_journal_stream(int fd, std::string_view journal_stream) noexcept;

// is_journal_stream(fd, $JOURNAL_STREAM); false when the variable is unset.
bool is_journal_stream(int fd) noexcept;

}  // namespace qls::utils
