// Front door of the server lifecycle. A server runs as follows: create a `ShutdownSignal`;
// when an idle time-out is set, `spawn_idle_watchdog` and wrap every request in an
// `ActivityGuard`; build the serve loop with `ShutdownSignal::wait_owned()` as its graceful
// shutdown trigger; run `serve_until_shutdown` with the drain time-out; then run each
// closing step under `with_optional_timeout`. A Shutdown call, an operating-system signal,
// the owner closing the server and the watchdog all act by triggering the one signal.
#pragma once

#include "grpc/lifecycle/idle_watchdog.hpp"
#include "grpc/lifecycle/serve_until_shutdown.hpp"
#include "grpc/lifecycle/shutdown_signal.hpp"
#include "grpc/lifecycle/with_optional_timeout.hpp"
