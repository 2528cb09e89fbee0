// An executor that runs every function it is given inside a carried log span, so a route's
// log lines name the route on whichever thread a piece of its coroutine runs. Everything else
// (properties, context, equality with the span) is the inner executor's. Costs one span push
// and pop per piece of work, and nothing when the span is already entered on the thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include "base/log.hpp"

namespace tovrel::runtime::detail {

template <typename Inner>
class SpannedExecutor {
 public:
  SpannedExecutor(Inner inner, std::shared_ptr<const log::CarriedSpan> span) noexcept
      : inner_(std::move(inner)), span_(std::move(span)) {}

  template <typename Property>
  auto query(const Property& property) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), property)))
      -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const
      -> SpannedExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {asio::require(inner_, property), span_};
  }

  template <typename Property>
  auto prefer(const Property& property) const
      -> SpannedExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return {asio::prefer(inner_, property), span_};
  }

  template <typename Function>
  void execute(Function&& function) const {
    asio::execution::execute(inner_, Entering<std::decay_t<Function>>{std::forward<Function>(function), span_});
  }

  friend bool operator==(const SpannedExecutor& left, const SpannedExecutor& right) noexcept {
    return left.inner_ == right.inner_ && left.span_ == right.span_;
  }
  friend bool operator!=(const SpannedExecutor& left, const SpannedExecutor& right) noexcept {
    return !(left == right);
  }

 private:
  template <typename Function>
  struct Entering {
    Function function;
    std::shared_ptr<const log::CarriedSpan> span;

    void operator()() {
      log::CarriedSpan::Entered entered(*span);
      function();
    }
  };

  template <typename>
  friend class SpannedExecutor;

  Inner inner_;
  std::shared_ptr<const log::CarriedSpan> span_;
};

}  // namespace tovrel::runtime::detail
