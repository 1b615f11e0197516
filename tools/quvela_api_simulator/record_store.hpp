// The records of one endpoint type, kept in createdAt order, and the cursor
// pagination over them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint_type.hpp"
#include "sim_time.hpp"

namespace qls::simulator {

// Where a page ended: the sort key of its last record.
struct CursorPosition {
  Micros created_at = 0;
  std::uint64_t seq = 0;
};

// The opaque cursor text that names a position in one endpoint type's list.
std::string encode_cursor(EndpointType type, CursorPosition position);
// Reads a cursor made by encode_cursor for the same type; absent for anything else.
std::optional<CursorPosition> decode_cursor(EndpointType type, std::string_view text);

struct PageQuery {
  int per_page = 100;
  std::optional<Micros> from;           // records at or after it
  std::optional<Micros> to;             // records at or before it
  std::optional<std::string> search;    // records whose JSON text contains it (ASCII case ignored)
  std::optional<CursorPosition> after;  // records after this position
};

struct Page {
  std::vector<std::string_view> records;  // compact JSON texts, valid until the list changes
  std::optional<CursorPosition> last;     // position of the last record; absent for an empty page
};

class RecordList {
 public:
  // Adds a record with its createdAt instant and compact JSON text. Records are ordered by
  // createdAt, then by the order in which they were added.
  void add(Micros created_at, std::string_view json);
  // Makes room for `count` more records of about `bytes_each` bytes.
  void reserve(std::size_t count, std::size_t bytes_each);

  // The records of one page, in order.
  Page page(const PageQuery& query) const;

  std::size_t size() const noexcept { return records_.size(); }
  // Number of records ever added (the next record's sequence number).
  std::uint64_t added() const noexcept { return next_seq_; }
  // createdAt of the newest record; absent when empty.
  std::optional<Micros> newest() const;
  void clear();

 private:
  struct Record {
    Micros created_at;
    std::uint64_t seq;
    std::size_t offset;  // of the JSON text in text_
    std::size_t size;
  };
  std::string_view json_of(const Record& r) const {
    return std::string_view(text_).substr(r.offset, r.size);
  }

  // All JSON texts back to back: one allocation instead of one per record keeps a million records
  // cheap.
  std::string text_;
  std::vector<Record> records_;
  std::uint64_t next_seq_ = 0;
};

// Adds the records of a JSON array of objects, or of JSONL text (one object per non-blank line).
// Each needs a `createdAt` string that reads as ISO 8601. Adds nothing and throws
// std::invalid_argument, naming the record's position, when one is unusable. Returns the number
// added.
std::size_t add_json_records(RecordList& list, std::string_view text);

}  // namespace qls::simulator
