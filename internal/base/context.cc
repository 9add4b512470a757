/*
 * Cancellation spreads through a tree of shared states, each with its own mutex; a handle is only
 * a pointer to one of them, null for the background context. Deriving copies the parent's deadline
 * and registers the child with the parent, so a cancel runs downwards: mark the state, wake its
 * waiters, run its callbacks, then go on to the children. Deadlines send no signal and are
 * compared with the clock when asked for. No path here holds two state mutexes at once.
 */
#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace velquist {

struct Context::State {
  // Strong upwards, weak downwards: a grandchild keeps the middle state alive, so a cancel from
  // the top still reaches it after the middle handle is gone, and no ownership cycle forms.
  std::shared_ptr<State> parent;
  // Written only before the deriving call returns, which is why readers take no lock.
  std::optional<Clock::time_point> deadline;  // effective: min with ancestors

  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // True while a cancel runs the callbacks it took.
  bool callbacks_running = false;

  void CancelNow() {
    std::vector<std::weak_ptr<State>> kids;
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> l(mu);
      if (canceled) return;
      canceled = true;
      kids.swap(children);
      cbs.swap(callbacks);
      // Set together with taking the callbacks, so a RemoveOnCancel that
      // finds its callback gone always waits for the callbacks to finish.
      callbacks_running = true;
    }
    cv.notify_all();
    // No lock is held while callbacks run: they may take locks of their own.
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard<std::mutex> l(mu);
      callbacks_running = false;
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->CancelNow();
    }
  }
};

bool Context::Done() const { return !Err().ok(); }

Error Context::Err() const {
  if (!state_) return Error();
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->canceled) return ErrCanceled();
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded();
  return Error();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::WaitFor(Duration timeout) const {
  auto until = Clock::now() + timeout;
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  // Nothing notifies cv when a deadline passes, so the wait itself must stop there: a 10 s timeout
  // under a 30 ms deadline ends after about 30 ms.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::unique_lock<std::mutex> l(state_->mu);
  state_->cv.wait_until(l, until, [&] { return state_->canceled; });
  // Done() locks the same mutex, so holding it here would deadlock.
  l.unlock();
  return Done();
}

void Context::Cancel() const {
  if (state_) state_->CancelNow();
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return 0;
  {
    std::lock_guard<std::mutex> l(state_->mu);
    if (!state_->canceled) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// Must not be called from a callback that the same context's cancel is running, since the wait
// below would be for itself.
void Context::RemoveOnCancel(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::unique_lock<std::mutex> l(state_->mu);
  if (state_->callbacks.erase(id) > 0) return;
  // Already taken by a cancel: wait until the callbacks have finished running.
  state_->cv.wait(l, [&] { return !state_->callbacks_running; });
}

Context WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.state_;
  if (parent.state_) {
    s->deadline = parent.state_->deadline;
    bool parent_canceled;
    {
      // Check and registration share one lock: a concurrent cancel either finds the child in the
      // list or is seen here, so none slips between.
      std::lock_guard<std::mutex> l(parent.state_->mu);
      parent_canceled = parent.state_->canceled;
      if (!parent_canceled) {
        auto& kids = parent.state_->children;
        // Drop children that are gone, so long-lived parents do not grow.
        std::erase_if(kids, [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
        kids.push_back(s);
      }
    }
    if (parent_canceled) s->canceled = true;
  }
  return Context(std::move(s));
}

Context WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Context WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

double Seconds(Duration d) {
  int64_t ns = d.count();
  int64_t whole = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  return static_cast<double>(whole) + static_cast<double>(rest) / 1e9;
}

double RateOver(int64_t bytes, Duration elapsed) {
  // Also keeps zero and negative durations away from the division; 15000 bytes in 100 ms give
  // 150000.
  if (elapsed < kMinRateWindow) return 0;
  return static_cast<double>(bytes) / Seconds(elapsed);
}

}  // namespace velquist
