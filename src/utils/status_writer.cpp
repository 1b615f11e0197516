#include "utils/status_writer.hpp"

#include <fmt/format.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "utils/fd.hpp"
#include "utils/text.hpp"

namespace qls::utils {

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

TerminalSize terminal_size(int fd) noexcept {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return {};
  return TerminalSize{size.ws_col, size.ws_row};
}

void StatusWriter::append_back_to_status(std::string& out, bool erase) const {
  // The status's lines all end with a line feed: the cursor stands at the
  // start of the row below the last one.
  if (rows_ == 0) return;
  out += fmt::format("\r\x1b[{}A", rows_);
  if (erase) out += "\x1b[J";
}

void StatusWriter::append_status(std::string& out, const std::vector<std::string>& lines) {
  // Each row is overwritten and the rest of it cleared, rather than the whole
  // status erased first, so that a redraw does not flicker.
  for (const auto& line : lines) {
    out += '\r';
    out += line;
    out += "\x1b[K\n";
  }
}

int StatusWriter::write_lines(std::string_view text) noexcept {
  std::lock_guard lock(mutex_);
  if (rows_ == 0) return write_all(fd_, text);
  try {
    std::string out;
    out.reserve(text.size() + 64 * (status_.size() + 1));
    append_back_to_status(out, true);
    out += text;
    append_status(out, status_);
    return write_all(fd_, out);
  } catch (...) {
    return write_all(fd_, text);
  }
}

int StatusWriter::show_status(const std::vector<std::string>& lines) noexcept {
  std::lock_guard lock(mutex_);
  try {
    std::string out;
    append_back_to_status(out, false);
    append_status(out, lines);
    out += "\x1b[J";  // rows of a longer status before
    status_ = lines;
    rows_ = lines.size();
    return write_all(fd_, out);
  } catch (...) {
    return ENOMEM;
  }
}

void StatusWriter::keep_status() noexcept {
  std::lock_guard lock(mutex_);
  status_.clear();
  rows_ = 0;
}

void StatusWriter::clear_status() noexcept {
  std::lock_guard lock(mutex_);
  try {
    std::string out;
    append_back_to_status(out, true);
    status_.clear();
    rows_ = 0;
    if (!out.empty()) (void)write_all(fd_, out);
  } catch (...) {
    status_.clear();
    rows_ = 0;
  }
}

void StatusWriter::terminal_resized(int columns) noexcept {
  std::lock_guard lock(mutex_);
  if (columns <= 0) return;
  const auto width = static_cast<std::size_t>(columns);
  std::size_t rows = 0;
  for (const auto& line : status_) {
    const std::size_t length = utf8_length(line);
    rows += length == 0 ? 1 : (length + width - 1) / width;
  }
  rows_ = rows;
}

std::size_t StatusWriter::status_rows() const noexcept {
  std::lock_guard lock(mutex_);
  return rows_;
}

StatusWriter& stderr_writer() noexcept {
  static StatusWriter* instance = new StatusWriter(STDERR_FILENO);  // outlives static destructors
  return *instance;
}

}  // namespace qls::utils
