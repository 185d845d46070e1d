// Running one operation in the caller's transaction, or in a transaction of
// its own that commits when the operation succeeds.
#ifndef KESTRUNE_STORE_SINGLE_TXN_H
#define KESTRUNE_STORE_SINGLE_TXN_H

#include "environment.h"
#include "txn.h"
#include "view.h"

namespace kestrune::detail {

// Aborts a single-operation transaction that did not get to commit, also
// when an allocation failure unwinds the operation.
struct SingleGuard {
  TxnRef st;
  ~SingleGuard() {
    if (st != nullptr && !st->ended) abort_state(st.get());
  }
};

// body(TxnState*) answers 0 or an error. In a transaction of its own, a
// body that fails or a commit that fails leaves nothing written; a commit
// failure is the operation's answer.
// blind: the body only writes (without a transaction of the caller's, it
// then runs without a snapshot).
template <class F>
int run_in_txn(EnvImpl* env, TxnState* st, F&& body, bool blind = false) {
  if (st != nullptr) {
    WriteOperation op(st);
    return body(st);
  }
  SingleGuard g;
  int rc = blind ? begin_blind_single(env, &g.st) : begin_single(env, &g.st);
  if (rc != 0) return rc;
  {
    WriteOperation op(g.st.get());
    rc = body(g.st.get());
  }
  if (rc != 0) return rc;
  return api_guard([&] { return commit_state(g.st.get(), 0); });
}

// run_in_txn with a view of the transaction open around the body:
// body(TxnState*, const View&).
template <class F>
int run_in_view_txn(EnvImpl* env, TxnState* st, F&& body) {
  return run_in_txn(env, st, [&](TxnState* t) {
    ViewGuard g;
    int rc = g.open(env->core(), t);
    if (rc != 0) return rc;
    return body(t, g.view());
  });
}

// run_in_view_txn for a body that never reads through its view, such as a
// plain put: without the caller's transaction it runs in one without a
// snapshot (the view's snap is null), which spares taking one.
template <class F>
int run_in_write_only_txn(EnvImpl* env, TxnState* st, F&& body) {
  if (st != nullptr) return run_in_view_txn(env, st, body);
  return run_in_txn(
      env, nullptr,
      [&](TxnState* t) {
        View view;
        view.core = env->core();
        return body(t, view);
      },
      true);
}

}  // namespace kestrune::detail

#endif
