// The record this process keeps of its environment clients' sessions, for the interpreter's
// exit: servers shutting down in this same process then see those sessions end at once
// instead of waiting out their drain time. It holds the connections weakly, so a client that
// is gone is simply skipped. Any thread.
// Front door of python/client: the one part other folders use (the classes themselves reach
// Python through the module's registration); the rest lies in detail/.
#pragma once

#include "core/env/client/client.hpp"

namespace tovrel::python {

// Adds the connection of a newly connected client.
void remember_client_session(const core::RemoteEnv& remote);

// Ends the Join stream of every remembered connection that is still open, without a close
// request, and forgets them all.
void end_client_sessions_for_exit();

}  // namespace tovrel::python
