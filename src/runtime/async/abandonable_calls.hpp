// The blocking calls made for one caller (a model engine's), which that caller may give up on
// all at once: once it has (`abandon`, any thread), each of those calls that is running, or
// starts later, has a spare thread of its pool standing in for its own until it returns. A
// call nobody waits for then never keeps a pool thread from the calls still awaited, however
// long it runs; it still runs to its end, keeping what it holds. Only a pool that is an
// `EventLoop` takes spares; on any other thread a call is left as it is. Cost per call: two
// uncontended mutex sections.
#pragma once

#include <mutex>
#include <vector>

namespace tovrel::async {

class EventLoop;

class AbandonableCalls {
 public:
  // One call's run, on the thread that runs it, from its start until it returns. A null
  // `calls` makes it do nothing.
  class Running {
   public:
    explicit Running(AbandonableCalls* calls);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    friend class AbandonableCalls;
    AbandonableCalls* calls_;
    EventLoop* loop_;
    bool spared_ = false;  // under the calls' mutex
  };

  void abandon();
  bool abandoned() const;

 private:
  mutable std::mutex mutex_;
  bool abandoned_ = false;
  std::vector<Running*> running_;  // not yet spared
};

}  // namespace tovrel::async
