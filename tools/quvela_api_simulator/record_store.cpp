/*
 * Keeps records sorted by creation time and then sequence number, and serves pages over that
 * order. Adding a record appends its JSON to one shared string and places a small index entry; a
 * page finds its start by binary search, scans forward and returns views into the shared string.
 * The position where a page ended can be turned into cursor text and back, and serves as the
 * starting point of the next query. Imported text is checked as a whole before the list is
 * touched.
 */
#include "record_store.hpp"

#include <algorithm>
#include <stdexcept>

#include "utils/json_value.hpp"

namespace qls::simulator {
namespace {

namespace json = utils::json;

// Sequence numbers break ties, so records created at the same instant have a fixed order and a
// cursor can point between them.
bool key_less(Micros a_time, std::uint64_t a_seq, Micros b_time, std::uint64_t b_seq) {
  return a_time != b_time ? a_time < b_time : a_seq < b_seq;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_ascii_case(std::string_view haystack, std::string_view needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                     [](char a, char b) { return ascii_lower(a) == ascii_lower(b); }) !=
         haystack.end();
}

// Cursor texts look like "qc1" + 4 hex groups; the check letters make stray or cross-type cursors
// fail.
constexpr std::string_view CURSOR_PREFIX = "qc1";

std::optional<std::uint64_t> read_hex(std::string_view s) {
  // Sixteen digits are the most that fit into 64 bits, so the loop below cannot overflow. Capital
  // letters fail, as hex() writes lower case only.
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

std::string hex(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::uint64_t check_value(EndpointType type, std::uint64_t t, std::uint64_t seq) {
  // Mixing in the type makes a cursor from one type's list fail, as a rule, when decoded for
  // another. The low 16 bits are kept, at most four hex digits.
  std::uint64_t x = (t ^ (seq * 0x9E3779B97F4A7C15ULL)) + index_of(type) * 0xC2B2AE3D27D4EB4FULL;
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  return (x ^ (x >> 29)) & 0xFFFF;
}

}  // namespace

std::string encode_cursor(EndpointType type, CursorPosition position) {
  const auto t = static_cast<std::uint64_t>(position.created_at);
  return std::string(CURSOR_PREFIX) + hex(t) + "." + hex(position.seq) + "." +
         hex(check_value(type, t, position.seq));
}

std::optional<CursorPosition> decode_cursor(EndpointType type, std::string_view text) {
  if (!text.starts_with(CURSOR_PREFIX)) return std::nullopt;
  text.remove_prefix(CURSOR_PREFIX.size());
  const auto dot1 = text.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto t = read_hex(text.substr(0, dot1));
  const auto seq = read_hex(text.substr(dot1 + 1, dot2 - dot1 - 1));
  // A third dot would land in this group and make read_hex fail.
  const auto check = read_hex(text.substr(dot2 + 1));
  if (!t || !seq || !check || *check != check_value(type, *t, *seq)) return std::nullopt;
  return CursorPosition{static_cast<Micros>(*t), *seq};
}

void RecordList::add(Micros created_at, std::string_view json) {
  // The offset is taken before the text is appended. It stays right when the string reallocates,
  // where a pointer would not.
  const Record record{created_at, next_seq_++, text_.size(), json.size()};
  text_ += json;
  if (records_.empty() || records_.back().created_at <= created_at) {
    records_.push_back(record);
    return;
  }
  // A late record goes behind those with the same time: adding 20 to 10, 20, 30 places it before
  // 30, which keeps sequence numbers rising among equal times.
  const auto at = std::upper_bound(records_.begin(), records_.end(), created_at,
                                   [](Micros t, const Record& r) { return t < r.created_at; });
  records_.insert(at, record);
}

void RecordList::reserve(std::size_t count, std::size_t bytes_each) {
  // Growth stays geometric, so that many small appends do not copy everything each time.
  if (records_.capacity() < records_.size() + count)
    records_.reserve(std::max(records_.size() + count, records_.capacity() * 2));
  if (text_.capacity() < text_.size() + count * bytes_each)
    text_.reserve(std::max(text_.size() + count * bytes_each, text_.capacity() * 2));
}

Page RecordList::page(const PageQuery& query) const {
  auto it = records_.begin();
  if (query.from) {
    it = std::lower_bound(it, records_.end(), *query.from,
                          [](const Record& r, Micros t) { return r.created_at < t; });
  }
  if (query.after) {
    const CursorPosition a = *query.after;
    // Both limits give a start and the later one wins, so a cursor cannot reach back before
    // `from`. The search goes by key, so no record has to stand at the cursor's exact position.
    it = std::max(it, std::upper_bound(records_.begin(), records_.end(), a,
                                       [](const CursorPosition& p, const Record& r) {
                                         return key_less(p.created_at, p.seq, r.created_at, r.seq);
                                       }));
  }
  Page page;
  page.records.reserve(
      static_cast<std::size_t>(std::min<std::ptrdiff_t>(query.per_page, records_.end() - it)));
  for (; it != records_.end() && static_cast<int>(page.records.size()) < query.per_page; ++it) {
    // Times never fall along the list, so the first one past `to` ends the page.
    if (query.to && it->created_at > *query.to) break;
    // Records that fail the search do not count towards per_page, so a rare text can make the scan
    // run to the end of the list.
    if (query.search && !contains_ignoring_ascii_case(json_of(*it), *query.search)) continue;
    page.records.push_back(json_of(*it));
    page.last = CursorPosition{it->created_at, it->seq};
  }
  return page;
}

std::optional<Micros> RecordList::newest() const {
  if (records_.empty()) return std::nullopt;
  return records_.back().created_at;
}

void RecordList::clear() {
  records_.clear();
  text_.clear();
  // Numbers start again at 0, so a cursor taken before the clear is compared with the new records
  // as if it belonged to them.
  next_seq_ = 0;
}

std::size_t add_json_records(RecordList& list, std::string_view text) {
  std::vector<json::Value> values;
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first != std::string_view::npos && text[first] == '[') {
    json::Value array = json::parse(text);
    values = std::move(array.as_array());
  } else {
    std::size_t line_no = 0;
    while (!text.empty()) {
      const auto nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
      ++line_no;
      if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
      try {
        values.push_back(json::parse(line));
      } catch (const json::JsonParseError& e) {
        throw std::invalid_argument("line " + std::to_string(line_no) + ": " + e.what());
      }
    }
  }
  std::vector<std::pair<Micros, std::string>> ready;  // all checked before any is added
  ready.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const json::Value& v = values[i];
    const json::Value* created = v.is_object() ? v.find("createdAt") : nullptr;
    const auto t =
        created && created->is_string() ? parse_iso8601(created->as_string()) : std::nullopt;
    if (!t) {
      throw std::invalid_argument("record " + std::to_string(i + 1) +
                                  " is not a JSON object with a readable createdAt");
    }
    ready.emplace_back(*t, json::write(v, {.allow_non_finite = true}));
  }
  for (const auto& [t, j] : ready) list.add(t, j);
  return ready.size();
}

}  // namespace qls::simulator
