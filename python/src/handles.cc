/*
 * Keeps the tree of live handles in step with the library: constructors enter a handle in its
 * parent's list, destructors close or abort what is still live and take it out again. When the
 * library frees a parent, forget() and release() null the pointers below it but leave the lists
 * alone, since the Python objects still exist. Both expect the caller to hold the session's mutex,
 * which the constructors and destructors of children take themselves.
 */
#include "handles.h"

#include <algorithm>

namespace kestrune::python {
namespace {

template <class T>
void unlist(std::vector<T*>& list, T* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

EnvHandle::EnvHandle(Environment* e, bool is_remote)
    : session(std::make_shared<Session>()), remote(is_remote), env(e) {}

EnvHandle::~EnvHandle() {
  std::lock_guard lock(session->mutex);
  if (env != nullptr) {
    Environment* e = env;
    release();
    e->close(0);
  }
}

void EnvHandle::release() {
  for (TxnHandle* t : txns) {
    if (t->txn != nullptr) {
      // The abort also ends nested transactions, so forget() afterwards nulls the whole subtree.
      t->txn->abort();
      t->forget();
    }
  }
  for (DbHandle* d : dbs) d->forget();
  env = nullptr;
}

DbHandle::DbHandle(std::shared_ptr<EnvHandle> e, Database* d) : env(std::move(e)), db(d) {
  std::lock_guard lock(env->session->mutex);
  env->dbs.push_back(this);
}

DbHandle::~DbHandle() {
  std::lock_guard lock(env->session->mutex);
  if (db != nullptr) {
    db->close(0);
    forget();
  }
  unlist(env->dbs, this);
}

void DbHandle::forget() {
  db = nullptr;
  for (CursorHandle* c : cursors) c->cursor = nullptr;
}

TxnHandle::TxnHandle(std::shared_ptr<EnvHandle> e, std::shared_ptr<TxnHandle> p, Transaction* t)
    : env(std::move(e)), parent(std::move(p)), txn(t) {
  std::lock_guard lock(env->session->mutex);
  (parent ? parent->children : env->txns).push_back(this);
}

TxnHandle::~TxnHandle() {
  std::lock_guard lock(env->session->mutex);
  if (txn != nullptr) {
    txn->abort();
    forget();
  }
  unlist(parent ? parent->children : env->txns, this);
}

void TxnHandle::forget() {
  txn = nullptr;
  for (TxnHandle* c : children) c->forget();
}

CursorHandle::CursorHandle(std::shared_ptr<DbHandle> d, Cursor* c, std::vector<std::shared_ptr<CursorHandle>> l)
    : db(std::move(d)), listed(std::move(l)), join(!listed.empty()), cursor(c) {
  std::lock_guard lock(db->env->session->mutex);
  db->cursors.push_back(this);
}

CursorHandle::~CursorHandle() {
  // The guard ends with this body, before db and listed are dropped; their destructors may lock
  // the same mutex.
  std::lock_guard lock(db->env->session->mutex);
  if (cursor != nullptr) cursor->close();
  unlist(db->cursors, this);
}

}  // namespace kestrune::python
