#pragma once

// Where services are installed: system-scope settings of this organisation, one group per
// service under SERVICES_GROUP.
namespace qtservice {

constexpr char SETTINGS_ORGANIZATION[] = "QtSoftware";
constexpr char SERVICES_GROUP[] = "services";
constexpr char PATH_KEY[] = "path";
constexpr char DESCRIPTION_KEY[] = "description";
constexpr char STARTUP_TYPE_KEY[] = "automaticStartup";

} // namespace qtservice
