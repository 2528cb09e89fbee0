// The built-in addresses of the hosted service: the platform API that sign-in targets when
// neither --platform nor a stored URL names one, and the identity provider's WorkOS
// user-management endpoints used when the platform's /v1/info names none.
#pragma once

#include <string_view>

namespace tovrel::cli {

inline constexpr std::string_view kHostedPlatformUrl = "https://api.tovrel.ai";
inline constexpr std::string_view kExamplePlatformUrl = "https://platform.example.com";
inline constexpr std::string_view kDefaultDeviceAuthorizationEndpoint =
    "https://api.workos.com/user_management/authorize/device";
inline constexpr std::string_view kDefaultTokenEndpoint = "https://api.workos.com/user_management/authenticate";

}  // namespace tovrel::cli
