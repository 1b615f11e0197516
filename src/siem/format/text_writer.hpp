// Appending many short pieces to a string without a library call for each:
// the writer makes room ahead of need (the string's size runs ahead of its
// text while the writer is open) and copies into it through a cursor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qls::siem {

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) { open(); }
  ~TextWriter() { close(); }
  TextWriter(const TextWriter&) = delete;
  TextWriter& operator=(const TextWriter&) = delete;

  void append(const char* data, std::size_t size) {
    if (static_cast<std::size_t>(end_ - cursor_) < size) grow(size);
    copy(cursor_, data, size);
    cursor_ += size;
  }
  TextWriter& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  TextWriter& operator+=(char c) {
    if (cursor_ == end_) grow(1);
    *cursor_++ = c;
    return *this;
  }

  // Room for `size` more bytes, to be written at the pointer returned and
  // then passed on with commit(end of what was written).
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(end_ - cursor_) < size) grow(size);
    return cursor_;
  }
  void commit(char* end) noexcept { cursor_ = end; }

  // Most pieces are a few bytes: copied with loads and stores of fixed size
  // (two that overlap, covering the piece) rather than a call.
  [[gnu::always_inline]] static void copy(char* to, const char* from, std::size_t size) noexcept {
    if (size > 16) {
      std::memcpy(to, from, size);
    } else if (size >= 8) {
      copy_overlapping<8>(to, from, size);
    } else if (size >= 4) {
      copy_overlapping<4>(to, from, size);
    } else if (size != 0) {
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    }
  }

  // The size of the text written (the string's included), while open.
  std::size_t size() const noexcept { return static_cast<std::size_t>(cursor_ - out_.data()); }
  // The text written from `start` (a size() taken before), while open.
  std::string_view since(std::size_t start) const noexcept {
    return {out_.data() + start, size() - start};
  }
  // Drops the text written after `size` (a size() taken before).
  void truncate(std::size_t size) noexcept { cursor_ = out_.data() + size; }

  // Cuts the string back to the text written, so that it can be written to
  // directly until open() is called again.
  void close() {
    if (cursor_ == nullptr) return;
    out_.resize(static_cast<std::size_t>(cursor_ - out_.data()));
    cursor_ = end_ = nullptr;
  }
  // Makes room after the string's text and writes there.
  void open() { room(out_.size(), ROOM); }
  // The string, whose size runs ahead of its text while the writer is open.
  std::string& string() noexcept { return out_; }

 private:
  // Room enough for most records' text, made (and zeroed) once per open.
  static constexpr std::size_t ROOM = 1024;

  // The first and the last `N` bytes of a piece of `N` to 2N bytes.
  template <std::size_t N>
  static void copy_overlapping(char* to, const char* from, std::size_t size) noexcept {
    char head[N];
    char tail[N];
    std::memcpy(head, from, N);
    std::memcpy(tail, from + size - N, N);
    std::memcpy(to, head, N);
    std::memcpy(to + size - N, tail, N);
  }

  void grow(std::size_t size) {
    room(static_cast<std::size_t>(cursor_ - out_.data()), std::max(size, out_.size()));
  }
  void room(std::size_t used, std::size_t size) {
    out_.resize(used + size);
    cursor_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace qls::siem
