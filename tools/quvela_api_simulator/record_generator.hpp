// Deterministic log records in the shapes the real service returns.
#pragma once

#include <cstdint>
#include <string>

#include "endpoint_type.hpp"
#include "sim_time.hpp"

namespace qls::simulator {

// Appends the compact JSON text of record number `index` (0-based) of `type`, created at
// `created_at`. The same arguments always give the same text; names and places include non-ASCII
// letters, and a few optional members are left out on some records, as the real service does.
void append_generated_record(std::string& out, EndpointType type, std::uint64_t index,
                             Micros created_at);

}  // namespace qls::simulator
