// CEF severity of a raw log record, derived from its `event` member (audit and
// activity) or its `status` member (authentication and phone).
#pragma once

#include "config/model/enums.hpp"
#include "utils/json_value.hpp"
#include "utils/json_view.hpp"

namespace qls::siem {

// Severity of records whose discriminating member is missing or unknown.
inline constexpr int DEFAULT_CEF_SEVERITY = 4;

// The CEF severity (3 to 6 with the program's tables) of an object record of
// the given endpoint type. Never fails on record content: a missing, non-text,
// blank or unknown discriminator gives DEFAULT_CEF_SEVERITY. Throws
// std::invalid_argument only for an endpoint type outside the four known.
int map_record_cef_severity(config::QuvelaEndpointTypeConfig endpoint_type,
                            const utils::json::Value& record);
// The same for a record read in place.
int map_record_cef_severity(config::QuvelaEndpointTypeConfig endpoint_type,
                            const utils::json::View& record);

// The name of the member that decides the severity: "event" or "status".
// Throws std::invalid_argument as map_record_cef_severity does.
std::string_view cef_severity_member(config::QuvelaEndpointTypeConfig endpoint_type);
// The severity of a record whose cef_severity_member is `discriminator`
// (absent when missing): map_record_cef_severity without the lookup. Throws
// as map_record_cef_severity does.
int cef_severity_of_member(config::QuvelaEndpointTypeConfig endpoint_type,
                           const utils::json::View& discriminator);

}  // namespace qls::siem
