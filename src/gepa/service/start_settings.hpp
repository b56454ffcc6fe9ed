#pragma once

// The connection settings of a service start read from one environment
// variable, so that a deployment (or a test of the real service process)
// can tighten a time-out or a cap without another argument to gepa_serve.

#include <string_view>

#include "gepa/service/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/system.hpp"

namespace quarn_gepa::service {

// Blank- or comma-separated `name=value` pairs, the names those of
// `ServiceStartOptions` ("websocket.idle_timeout=2s",
// "max_body_bytes_in_flight=16777216"). Like the token's, the name must not
// begin with "QUARN_RADIZARARI_" or "GEPA_PLATFORM_".
inline constexpr std::string_view kServiceSettingsEnv = "QUARN_GEPA_SERVICE_SETTINGS";

// Applies `text` onto `options`. A duration is digits followed by "ms" or
// "s", a count or size digits alone. An unknown name, a value of the wrong
// form or a zero is a Config error naming the pair, so that a misspelt
// setting stops the start instead of being ignored.
quarn_optimizer_platform::Status apply_service_settings(std::string_view text,
                                                        ServiceStartOptions& options);

// The same for the variable's value; nothing changes when it is unset.
quarn_optimizer_platform::Status apply_service_settings_from(
    const quarn_optimizer_platform::system::Environment& environment,
    ServiceStartOptions& options);

}  // namespace quarn_gepa::service
