// The executor a type-erased executor holds, if it is a `T`. Asio 1.22's own
// `any_executor::target<T>()` does not check the type and would hand back any executor cast to
// `T`, so every look inside one goes through this. Header only; any thread.
#pragma once

#include <typeinfo>

namespace tovrel::async {

template <typename T, typename Executor>
const T* executor_target(const Executor& executor) noexcept {
  if (executor.target_type() != typeid(T)) return nullptr;
  return executor.template target<T>();
}

}  // namespace tovrel::async
