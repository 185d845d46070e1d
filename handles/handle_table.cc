#include "handles/handle_table.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "handles/handle_objects.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/settings.h"

namespace kestrune {
namespace {

// Each entry is allocated as a node: the entry the procedures see, then the
// table's own links for the indexes. The entry comes first, so an entry
// pointer is the node's address.
struct Node {
  handle_entry entry;
  // Where the id was drawn from (see handle_new): grows with every entry
  // made, so it orders entries by age where ids, once wrapped, do not.
  int64_t position;

  // Set once the entry has been indexed by parent, owner and kind.
  bool indexed;
  // An environment indexed since the idle floor was last read, whose
  // deadline the floor has not taken in yet.
  bool fresh;
  // Made by handle_new and not indexed yet (kind 0, or filled since the
  // last table operation), in creation order. Once indexed, a fresh
  // environment waits in the fresh list on the same links (the nodes stay
  // small, which the sweep's walks over many entries feel).
  Node* pending_prev;
  Node* pending_next;

  // The parent's children, newest first.
  Node* indexed_parent;
  Node* child_head;
  Node* sibling_prev;
  Node* sibling_next;

  // The entries whose activity_owner this entry is (itself excluded).
  Node* indexed_owner;
  Node* owned_head;
  Node* owned_prev;
  Node* owned_next;

  // The walk of one HandleGroup, newest first; in_group tells whether the
  // entry is in one at all (databases are not).
  bool in_group;
  HandleGroup group;
  Node* group_prev;
  Node* group_next;
};

Node* node_of(handle_entry* entry) { return reinterpret_cast<Node*>(entry); }

handle_entry* handle_list = nullptr;
std::unordered_map<int32_t, Node*>* id_index = nullptr;
Node* pending_head = nullptr;
Node* pending_tail = nullptr;
Node* group_heads[2] = {nullptr, nullptr};
// See handle_idle_floor.
int64_t idle_floor = std::numeric_limits<int64_t>::max();
Node* fresh_head = nullptr;
// The position of the newest id handed out since the process (or the last
// table reset) began; 0 when none has been. See handle_new.
int64_t last_position = 0;
// See handle_set_caller_owner.
uint32_t caller_owner = 0;

std::unordered_map<int32_t, Node*>& ids() {
  // Made on first use and never destroyed, so that nothing depends on the
  // order in which static objects are torn down at exit.
  if (id_index == nullptr) id_index = new std::unordered_map<int32_t, Node*>();
  return *id_index;
}

constexpr int64_t kMaxId = std::numeric_limits<int32_t>::max();

// The id of a position: the position while it is an id; past that the
// positions count round 1 .. kMaxId again.
int32_t id_at(int64_t position) { return static_cast<int32_t>((position - 1) % kMaxId + 1); }

Node*& group_head(HandleGroup group) { return group_heads[group == HandleGroup::kEnvironments ? 0 : 1]; }

// True when a was made after b, so lies nearer the head.
bool newer(const Node* a, const Node* b) { return a->position > b->position; }

void pending_unlink(Node* node) {
  if (node->pending_prev != nullptr) {
    node->pending_prev->pending_next = node->pending_next;
  } else {
    pending_head = node->pending_next;
  }
  if (node->pending_next != nullptr) {
    node->pending_next->pending_prev = node->pending_prev;
  } else {
    pending_tail = node->pending_prev;
  }
  node->pending_prev = node->pending_next = nullptr;
}

void child_link(Node* parent, Node* child) {
  // Usually the child is the newest of its siblings and goes to the front;
  // the walk covers a child indexed after a newer sibling.
  Node* before = nullptr;
  Node* at = parent->child_head;
  while (at != nullptr && newer(at, child)) {
    before = at;
    at = at->sibling_next;
  }
  child->sibling_prev = before;
  child->sibling_next = at;
  if (at != nullptr) at->sibling_prev = child;
  if (before != nullptr) {
    before->sibling_next = child;
  } else {
    parent->child_head = child;
  }
  child->indexed_parent = parent;
}

void child_unlink(Node* child) {
  Node* parent = child->indexed_parent;
  if (parent == nullptr) return;
  if (child->sibling_prev != nullptr) {
    child->sibling_prev->sibling_next = child->sibling_next;
  } else {
    parent->child_head = child->sibling_next;
  }
  if (child->sibling_next != nullptr) child->sibling_next->sibling_prev = child->sibling_prev;
  child->sibling_prev = child->sibling_next = nullptr;
  child->indexed_parent = nullptr;
}

void owned_link(Node* owner, Node* owned) {
  owned->owned_prev = nullptr;
  owned->owned_next = owner->owned_head;
  if (owner->owned_head != nullptr) owner->owned_head->owned_prev = owned;
  owner->owned_head = owned;
  owned->indexed_owner = owner;
}

void owned_unlink(Node* owned) {
  Node* owner = owned->indexed_owner;
  if (owner == nullptr) return;
  if (owned->owned_prev != nullptr) {
    owned->owned_prev->owned_next = owned->owned_next;
  } else {
    owner->owned_head = owned->owned_next;
  }
  if (owned->owned_next != nullptr) owned->owned_next->owned_prev = owned->owned_prev;
  owned->owned_prev = owned->owned_next = nullptr;
  owned->indexed_owner = nullptr;
}

void group_link(Node* node, HandleGroup group) {
  Node*& head = group_head(group);
  Node* before = nullptr;
  Node* at = head;
  while (at != nullptr && newer(at, node)) {
    before = at;
    at = at->group_next;
  }
  node->group_prev = before;
  node->group_next = at;
  if (at != nullptr) at->group_prev = node;
  if (before != nullptr) {
    before->group_next = node;
  } else {
    head = node;
  }
  node->in_group = true;
  node->group = group;
}

void group_unlink(Node* node) {
  if (!node->in_group) return;
  if (node->group_prev != nullptr) {
    node->group_prev->group_next = node->group_next;
  } else {
    group_head(node->group) = node->group_next;
  }
  if (node->group_next != nullptr) node->group_next->group_prev = node->group_prev;
  node->group_prev = node->group_next = nullptr;
  node->in_group = false;
}

// The fresh list runs on the pending links, which an indexed node no
// longer uses.
void fresh_link(Node* node) {
  node->pending_prev = nullptr;
  node->pending_next = fresh_head;
  if (fresh_head != nullptr) fresh_head->pending_prev = node;
  fresh_head = node;
  node->fresh = true;
}

void fresh_unlink(Node* node) {
  if (!node->fresh) return;
  if (node->pending_prev != nullptr) {
    node->pending_prev->pending_next = node->pending_next;
  } else {
    fresh_head = node->pending_next;
  }
  if (node->pending_next != nullptr) node->pending_next->pending_prev = node->pending_prev;
  node->pending_prev = node->pending_next = nullptr;
  node->fresh = false;
}

// Indexes the entries that their procedures have filled since the last
// table operation. Entries still of kind 0 wait.
void index_pending() {
  Node* node = pending_head;
  while (node != nullptr) {
    Node* following = node->pending_next;
    handle_entry& entry = node->entry;
    if (entry.kind != 0) {
      pending_unlink(node);
      node->indexed = true;
      if (entry.parent != nullptr) child_link(node_of(entry.parent), node);
      if (entry.activity_owner != nullptr && entry.activity_owner != &entry) {
        owned_link(node_of(entry.activity_owner), node);
      }
      if (entry.kind == HANDLE_ENV) {
        group_link(node, HandleGroup::kEnvironments);
        // Its deadline may lie before anything the floor has seen. It is
        // taken in when the floor is next read, not now: a procedure usually
        // touches a new entry right after the table call that indexes it,
        // and the deadline of the untouched entry (last_active 0) would make
        // the next sweep walk every environment.
        fresh_link(node);
      } else if (entry.kind == HANDLE_TXN || entry.kind == HANDLE_CURSOR) {
        group_link(node, HandleGroup::kTimed);
      }
    }
    node = following;
  }
}

void free_node(Node* node) { library_free(node, sizeof(Node)); }

HandleReleaseHook release_hook = nullptr;

void run_release_hook(handle_entry* entry) {
  if (release_hook != nullptr) release_hook(entry);
}

// Unlinks one entry from the list and every index, clears the links that
// other entries hold to it, and frees it.
void release_node(Node* node) {
  handle_entry& entry = node->entry;
  run_release_hook(&entry);
  if (node->indexed) {
    child_unlink(node);
    owned_unlink(node);
    group_unlink(node);
    fresh_unlink(node);
  } else {
    pending_unlink(node);
  }
  // Children that outlive their parent (a direct release) keep no link to it.
  while (node->child_head != nullptr) {
    Node* child = node->child_head;
    child_unlink(child);
    child->entry.parent = nullptr;
  }
  // Entries that outlive their activity owner (the transactions of an
  // environment) no longer refresh it.
  while (node->owned_head != nullptr) {
    Node* owned = node->owned_head;
    owned_unlink(owned);
    owned->entry.activity_owner = nullptr;
  }

  if (entry.next != nullptr) entry.next->prev_link = entry.prev_link;
  *entry.prev_link = entry.next;
  ids().erase(entry.id);
  free_node(node);
}

}  // namespace

void handle_table_set_release_hook(HandleReleaseHook hook) { release_hook = hook; }

handle_entry* handle_list_head() {
  index_pending();
  return handle_list;
}

void handle_table_reset() {
  handle_entry* entry = handle_list;
  while (entry != nullptr) {
    handle_entry* following = entry->next;
    run_release_hook(entry);
    free_node(node_of(entry));
    entry = following;
  }
  handle_list = nullptr;
  ids().clear();
  pending_head = pending_tail = nullptr;
  group_heads[0] = group_heads[1] = nullptr;
  idle_floor = std::numeric_limits<int64_t>::max();
  fresh_head = nullptr;
  last_position = 0;
  caller_owner = 0;
}

handle_entry* handle_new(int* status) {
  index_pending();
  void* block = nullptr;
  int ret = library_alloc(sizeof(Node), &block);
  if (ret != 0) {
    *status = ret;
    return nullptr;
  }
  Node* node = new (block) Node{};

  int64_t now = clock_now();
  if (now == -1) {
    free_node(node);
    *status = -1;
    return nullptr;
  }

  // Ids are drawn from a 64-bit position that never goes back: the clock's
  // second, or one past the last position when the clock stands behind it.
  // The id is the position itself while that fits the positive 31-bit
  // range, and past it wraps to the low end, skipping ids still live; so a
  // freed id comes back only after about 2^31 newer handles, and no handle
  // is refused while fewer than that many are live.
  int64_t position = std::max(now, last_position + 1);
  int32_t id = id_at(position);
  for (int64_t tried = 1; ids().count(id) != 0; ++tried) {
    if (tried == kMaxId) {
      free_node(node);
      *status = ERANGE;  // every id is live
      return nullptr;
    }
    id = id_at(++position);
  }

  handle_entry& entry = node->entry;
  entry.id = id;
  node->position = position;
  entry.idle_timeout = static_cast<uint32_t>(idletimeout);
  entry.owner = caller_owner;
  try {
    ids().emplace(entry.id, node);
  } catch (const std::bad_alloc&) {
    free_node(node);
    *status = ENOMEM;
    return nullptr;
  }

  last_position = position;
  entry.next = handle_list;
  if (handle_list != nullptr) handle_list->prev_link = &entry.next;
  entry.prev_link = &handle_list;
  handle_list = &entry;

  node->pending_prev = pending_tail;
  if (pending_tail != nullptr) {
    pending_tail->pending_next = node;
  } else {
    pending_head = node;
  }
  pending_tail = node;
  return &entry;
}

handle_entry* handle_find(int32_t id) {
  index_pending();
  auto& index = ids();
  auto found = index.find(id);
  if (found == index.end()) return nullptr;
  handle_entry* entry = &found->second->entry;
  return caller_owner == 0 || entry->owner == caller_owner ? entry : nullptr;
}

void handle_set_caller_owner(uint32_t owner) { caller_owner = owner; }
uint32_t handle_caller_owner() { return caller_owner; }

void handle_touch(handle_entry* entry) {
  index_pending();
  if (entry == nullptr) return;
  int64_t now = clock_now();
  if (now == -1) return;
  entry->last_active = now;
  if (entry->kind == HANDLE_ENV) handle_idle_floor_lower(handle_idle_deadline(entry));
  handle_entry* owner = entry->activity_owner;
  if (owner != nullptr) {
    owner->last_active = now;
    // A clock that stepped back moves the deadline earlier; otherwise this
    // changes nothing.
    if (owner->kind == HANDLE_ENV) handle_idle_floor_lower(handle_idle_deadline(owner));
  }
}

void handle_apply_timeout(handle_entry* entry, uint32_t timeout) {
  index_pending();
  if (timeout > static_cast<uint32_t>(maxtimeout)) {
    entry->timeout = static_cast<uint32_t>(maxtimeout);
  } else if (timeout == 0) {
    entry->timeout = static_cast<uint32_t>(def_timeout);
  } else {
    entry->timeout = timeout;
  }
}

void handle_release(handle_entry* entry) {
  index_pending();
  release_node(node_of(entry));
}

void handle_release_children(handle_entry* entry) {
  index_pending();
  // Depth first without recursion, so that transactions nested to any depth
  // cannot exhaust the stack: go down the newest child at each level, release
  // the leaf, and go back up; its parent's newest remaining child is next.
  Node* top = node_of(entry);
  Node* at = top;
  while (true) {
    if (at->child_head != nullptr) {
      at = at->child_head;
      continue;
    }
    if (at == top) break;
    Node* up = at->indexed_parent;
    release_node(at);
    at = up;
  }
}

void handle_delete(handle_entry* entry) {
  handle_release_children(entry);
  handle_release(entry);
}

int env_close_by_id(int32_t id, uint32_t flags) {
  handle_entry* entry = handle_find(id);
  if (entry == nullptr || entry->kind != HANDLE_ENV) return ERR_UNKNOWN_ID;
  int ret = library_env_close(env_object(entry), flags);
  handle_delete(entry);
  return ret;
}

int txn_abort_by_id(int32_t id) {
  handle_entry* entry = handle_find(id);
  if (entry == nullptr || entry->kind != HANDLE_TXN) return ERR_UNKNOWN_ID;
  // Nested transactions end with their parent; their entries go with it.
  int ret = library_txn_abort(txn_object(entry));
  handle_delete(entry);
  return ret;
}

int64_t handle_idle_floor() {
  index_pending();
  while (fresh_head != nullptr) {
    Node* node = fresh_head;
    handle_idle_floor_lower(handle_idle_deadline(&node->entry));
    fresh_unlink(node);
  }
  return idle_floor;
}

void handle_idle_floor_restart() { idle_floor = std::numeric_limits<int64_t>::max(); }

void handle_idle_floor_lower(int64_t deadline) {
  if (deadline < idle_floor) idle_floor = deadline;
}

unsigned long handle_count() {
  index_pending();
  return static_cast<unsigned long>(ids().size());
}

handle_entry* handle_group_first(HandleGroup group) {
  index_pending();
  Node* head = group_head(group);
  return head != nullptr ? &head->entry : nullptr;
}

handle_entry* handle_group_next(handle_entry* entry) {
  index_pending();
  Node* following = node_of(entry)->group_next;
  return following != nullptr ? &following->entry : nullptr;
}

}  // namespace kestrune
