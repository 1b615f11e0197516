// One writer for a stream that carries both log lines and, on a terminal, a
// live status of a few lines drawn below them: a line written while the
// status is shown is put above it (the status is erased, the line written
// and the status drawn again, in one write), so the two never tear each
// other. With no status shown, the writer passes bytes through unchanged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qls::utils {

// A terminal's size in character cells; 0 for what could not be read.
struct TerminalSize {
  int columns = 0;
  int rows = 0;
};

// Whether `fd` is a terminal.
bool is_terminal(int fd) noexcept;

// The size of the terminal behind `fd`; zeros when it is not one.
TerminalSize terminal_size(int fd) noexcept;

class StatusWriter {
 public:
  explicit StatusWriter(int fd) noexcept : fd_(fd) {}
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;

  int fd() const noexcept { return fd_; }

  // Writes `text` (whole lines, each ended by a line feed) above the status
  // when one is shown, else as it is. Returns 0 or the errno of the failure.
  int write_lines(std::string_view text) noexcept;

  // Draws `lines` in place of the status shown (none: below the last line
  // written). Each line must fit on one row of the terminal, without control
  // characters: the caller cuts them to its width. Returns 0 or an errno.
  int show_status(const std::vector<std::string>& lines) noexcept;

  // Leaves the status on the screen as ordinary lines: what is written next
  // goes below it.
  void keep_status() noexcept;

  // Erases the status from the screen.
  void clear_status() noexcept;

  // The terminal is now `columns` wide: the status's rows as a terminal that
  // rewraps its lines shows them, so that the next drawing starts from its
  // first row.
  void terminal_resized(int columns) noexcept;

  // Rows the status takes now (0: none shown).
  std::size_t status_rows() const noexcept;

 private:
  // Moves to the status's first row; with `erase`, clears it and all below.
  void append_back_to_status(std::string& out, bool erase) const;
  static void append_status(std::string& out, const std::vector<std::string>& lines);

  const int fd_;
  mutable std::mutex mutex_;
  std::vector<std::string> status_;
  std::size_t rows_ = 0;  // the rows status_ takes on the screen
};

// The program's standard error, shared by its log handler and its progress
// status.
StatusWriter& stderr_writer() noexcept;

}  // namespace qls::utils
