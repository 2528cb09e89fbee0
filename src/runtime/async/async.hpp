// Front door of the async runtime: standalone Asio with C++20 coroutines plus the primitives
// Asio lacks. Every wait here is an `asio::awaitable` that may be awaited from any executor,
// resumes on the awaiting coroutine's executor, and reports failures as `WaitError` values.
#pragma once

#include "runtime/async/abandonable_calls.hpp"
#include "runtime/async/async_mutex.hpp"
#include "runtime/async/block_on.hpp"
#include "runtime/async/channel.hpp"
#include "runtime/async/deadline.hpp"
#include "runtime/async/event_loop.hpp"
#include "runtime/async/forced_unwind.hpp"
#include "runtime/async/notification.hpp"
#include "runtime/async/oneshot.hpp"
#include "runtime/async/run_blocking.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/wait_error.hpp"
#include "runtime/async/with_timeout.hpp"
