#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "KOSAsyncResult.h"
#include "KOSFatalCheck.h"
#include "KOSIAsyncExecutor.h"

template <typename T, typename E>
class KOSAsyncFuture;
template <typename T, typename E>
class KOSAsyncPromise;

namespace KOSAsyncDetail {

template <typename R>
struct ResultTraits;
template <typename T, typename E>
struct ResultTraits<KOSAsyncResult<T, E>> {
  using Value = T;
  using Error = E;
};

// The state that a promise and its future share. It is resolved once and
// holds at most one continuation (a future is taken once); whichever of the
// two comes second hands the result to the continuation's executor. The
// mutex is never held while a continuation runs.
template <typename T, typename E>
class State {
 public:
  using Result = KOSAsyncResult<T, E>;
  using Continuation = std::function<void(Result&&)>;

  explicit State(std::string iName) : _name(std::move(iName)) {}
  const std::string& GetName() const { return _name; }

  // A second resolution is a programming error (fatal check).
  void Resolve(Result&& iResult)
  {
    std::unique_lock<std::mutex> guard(_lock);
    KOS_FATAL_CHECK(!_resolved && "a promise is resolved once");
    _resolved = true;
    if (!_continuation) {
      _result.emplace(std::move(iResult));
      return;
    }
    Continuation run = std::move(_continuation);
    KOSPlxSR<KOSIAsyncExecutor> executor = std::move(_executor);
    std::string name = std::move(_continuationName);
    guard.unlock();
    Dispatch(std::move(executor), std::move(name), std::move(run), std::move(iResult));
  }

  void Attach(KOSPlxSR<KOSIAsyncExecutor> iExecutor, std::string iName, Continuation iRun)
  {
    KOS_NULL_CHECK(iExecutor.get());
    std::unique_lock<std::mutex> guard(_lock);
    if (!_resolved) {
      _executor = std::move(iExecutor);
      _continuationName = std::move(iName);
      _continuation = std::move(iRun);
      return;
    }
    Result result = std::move(*_result);
    _result.reset();
    guard.unlock();
    Dispatch(std::move(iExecutor), std::move(iName), std::move(iRun), std::move(result));
  }

  bool IsResolved()
  {
    std::lock_guard<std::mutex> guard(_lock);
    return _resolved;
  }

  std::atomic<bool> _futureTaken{false};  // see KOSAsyncPromise::GetFuture

 private:
  static void Dispatch(KOSPlxSR<KOSIAsyncExecutor> iExecutor, std::string iName, Continuation iRun,
                       Result&& iResult)
  {
    // std::function needs a copyable callable; the result may not be.
    auto box = std::make_shared<std::pair<Continuation, Result>>(std::move(iRun), std::move(iResult));
    iExecutor->Post(KOSAsyncWork{std::move(iName), 0, [box] { box->first(std::move(box->second)); }});
  }

  const std::string _name;
  std::mutex _lock;
  bool _resolved = false;                  // _lock
  std::optional<Result> _result;           // _lock; until a continuation takes it
  KOSPlxSR<KOSIAsyncExecutor> _executor;   // _lock
  std::string _continuationName;           // _lock
  Continuation _continuation;              // _lock
};

}  // namespace KOSAsyncDetail

// The writing side of one future: a counted reference to the shared state,
// made under a name. Copies share the state; the state is resolved once
// (SetValue or SetError), from any thread; a second resolution, through any
// copy, is a fatal check.
template <typename T, typename E>
class KOSAsyncPromise {
 public:
  explicit KOSAsyncPromise(std::string iName)
      : _state(std::make_shared<KOSAsyncDetail::State<T, E>>(std::move(iName)))
  {
  }

  // The future of this promise; asked once (a second call is a fatal check).
  KOSAsyncFuture<T, E> GetFuture()
  {
    KOS_FATAL_CHECK(!_state->_futureTaken.exchange(true) && "the future of a promise is taken once");
    return KOSAsyncFuture<T, E>(_state);
  }

  void SetValue(T iValue) { _state->Resolve(KOSAsyncResult<T, E>::Value(std::move(iValue))); }
  void SetError(E iError) { _state->Resolve(KOSAsyncResult<T, E>::Error(std::move(iError))); }
  void Resolve(KOSAsyncResult<T, E> iResult) { _state->Resolve(std::move(iResult)); }
  bool IsResolved() const { return _state->IsResolved(); }
  const std::string& GetName() const { return _state->GetName(); }

 private:
  std::shared_ptr<KOSAsyncDetail::State<T, E>> _state;
};

// The reading side: taken once. Attaching a continuation (Then, OnError,
// OnResult) consumes the future; using a consumed or moved-from future is a
// fatal check. A continuation runs on its executor once the future is
// resolved: an inline one inside the resolving call, or inside the attaching
// call when the future was resolved already; any other is posted there.
// Continuations must be copyable.
template <typename T, typename E>
class KOSAsyncFuture {
 public:
  using ValueType = T;
  using ErrorType = E;
  using Result = KOSAsyncResult<T, E>;

  KOSAsyncFuture() = default;
  KOSAsyncFuture(KOSAsyncFuture&&) noexcept = default;
  KOSAsyncFuture& operator=(KOSAsyncFuture&&) noexcept = default;
  KOSAsyncFuture(const KOSAsyncFuture&) = delete;
  KOSAsyncFuture& operator=(const KOSAsyncFuture&) = delete;

  bool IsValid() const { return _state != nullptr; }
  bool IsResolved() const { return _state && _state->IsResolved(); }

  // iOnValue(T&&) gives the next future's result (a KOSAsyncResult<U, E>);
  // an error passes on unchanged.
  template <typename F>
  auto Then(std::string iName, KOSPlxSR<KOSIAsyncExecutor> iExecutor, F iOnValue)
  {
    using R = std::invoke_result_t<F&, T&&>;
    using U = typename KOSAsyncDetail::ResultTraits<R>::Value;
    static_assert(std::is_same_v<typename KOSAsyncDetail::ResultTraits<R>::Error, E>, "the error type stays");
    KOSAsyncPromise<U, E> next(iName);
    KOSAsyncFuture<U, E> out = next.GetFuture();
    _Take()->Attach(std::move(iExecutor), std::move(iName), [next, iOnValue](Result&& iResult) mutable {
      if (iResult.IsValue())
        next.Resolve(iOnValue(std::move(iResult.GetValue())));
      else
        next.SetError(std::move(iResult.GetError()));
    });
    return out;
  }

  // iOnError(E&&) gives the next future's result; a value passes on.
  template <typename F>
  KOSAsyncFuture OnError(std::string iName, KOSPlxSR<KOSIAsyncExecutor> iExecutor, F iOnError)
  {
    static_assert(std::is_same_v<std::invoke_result_t<F&, E&&>, Result>, "an error handler gives a result");
    KOSAsyncPromise<T, E> next(iName);
    KOSAsyncFuture out = next.GetFuture();
    _Take()->Attach(std::move(iExecutor), std::move(iName), [next, iOnError](Result&& iResult) mutable {
      if (iResult.IsError())
        next.Resolve(iOnError(std::move(iResult.GetError())));
      else
        next.SetValue(std::move(iResult.GetValue()));
    });
    return out;
  }

  // iOnResult(Result&&) ends the chain.
  template <typename F>
  void OnResult(std::string iName, KOSPlxSR<KOSIAsyncExecutor> iExecutor, F iOnResult)
  {
    _Take()->Attach(std::move(iExecutor), std::move(iName),
                    [iOnResult](Result&& iResult) mutable { iOnResult(std::move(iResult)); });
  }

 private:
  friend class KOSAsyncPromise<T, E>;
  explicit KOSAsyncFuture(std::shared_ptr<KOSAsyncDetail::State<T, E>> iState) : _state(std::move(iState)) {}

  std::shared_ptr<KOSAsyncDetail::State<T, E>> _Take()
  {
    KOS_FATAL_CHECK(_state != nullptr && "a future is taken once");
    return std::move(_state);
  }

  std::shared_ptr<KOSAsyncDetail::State<T, E>> _state;
};
