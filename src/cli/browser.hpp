// Opening a sign-in page in the user's browser through `xdg-open`. Only https pages, or http
// pages on a loopback host, are opened: the URL comes from the identity provider, and a
// "file:" or custom-scheme URL would run whatever handler the desktop has for it. The URL
// is passed as one argument, never through a shell. Callers always print it as well.
#pragma once

#include <string_view>

namespace tovrel::cli {

// Whether the browser command started; it is never waited for (a helper thread reaps it).
bool open_in_browser(std::string_view url);

}  // namespace tovrel::cli
