// The front door of the command-line tool: what other areas (the Python entry) include. The
// dispatcher entry, the command context and handlers, the output conventions, the profile and
// credential stores, the session helpers and the platform client.
#pragma once

#include "cli/command_tree.hpp"
#include "cli/commands.hpp"
#include "cli/credential_store.hpp"
#include "cli/dispatcher.hpp"
#include "cli/documents.hpp"
#include "cli/http_client.hpp"
#include "cli/output.hpp"
#include "cli/platform_client.hpp"
#include "cli/platform_url.hpp"
#include "cli/profile_store.hpp"
#include "cli/session.hpp"
