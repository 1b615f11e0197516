// The four log endpoint types the simulator serves.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qls::simulator {

enum class EndpointType { activity, audit, authentication, phone };

inline constexpr std::array<EndpointType, 4> ALL_ENDPOINT_TYPES = {
    EndpointType::activity, EndpointType::audit, EndpointType::authentication, EndpointType::phone};

inline constexpr std::string_view LOGS_PATH_PREFIX = "/api/admin/logs/";

// "activity", "audit", "authentication" or "phone".
constexpr std::string_view endpoint_name(EndpointType type) {
  constexpr std::array<std::string_view, 4> names = {"activity", "audit", "authentication",
                                                     "phone"};
  return names[static_cast<std::size_t>(type)];
}

// The type named `name` exactly; absent for any other text.
constexpr std::optional<EndpointType> endpoint_from_name(std::string_view name) {
  for (EndpointType t : ALL_ENDPOINT_TYPES)
    if (endpoint_name(t) == name) return t;
  return std::nullopt;
}

constexpr std::size_t index_of(EndpointType type) { return static_cast<std::size_t>(type); }

}  // namespace qls::simulator
