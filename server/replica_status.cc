#include "server/replica_status.h"

#include <algorithm>
#include <new>

#include "handles/caller_rights.h"

namespace kestrune {
namespace {

ReplicaStatusView (*g_source)() = nullptr;

// What one reply holds: the view it was built from, with its texts cut to
// their bounds, and the members' records pointing into it.
struct ReplicaStatusReply {
  admin_replica_status_reply reply{};
  ReplicaStatusView view;
  std::vector<admin_replica_member> members;
};

char kNothing[] = "";

void cut(std::string* text, size_t bound) {
  if (text->size() > bound) text->resize(bound);
}

// The reply's pointer to a text of the view, which lives as long as the
// reply does.
char* encodable(std::string& text) { return text.data(); }

// Fills out->reply from out->view; throws std::bad_alloc only.
void build(ReplicaStatusReply* out) {
  ReplicaStatusView& view = out->view;
  admin_replica_status_reply& reply = out->reply;
  reply.role = kNothing;
  reply.leader_host = kNothing;
  if (!view.replicated) return;
  reply.replicated = TRUE;
  reply.member_id = view.member_id;
  cut(&view.role, KESTRUNE_ADMIN_ROLE_MAX);
  reply.role = encodable(view.role);
  reply.term = view.term;
  reply.leader_id = view.leader_id;
  cut(&view.leader_host, KESTRUNE_ADMIN_ADDRESS_MAX);
  reply.leader_host = encodable(view.leader_host);
  reply.applied_index = view.applied_index;
  reply.members_total = view.members.size();
  const size_t listed = std::min<size_t>(view.members.size(), KESTRUNE_ADMIN_MEMBERS_MAX);
  out->members.reserve(listed);
  for (size_t i = 0; i < listed; ++i) {
    ReplicaMemberView& m = view.members[i];
    cut(&m.address, KESTRUNE_ADMIN_ADDRESS_MAX);
    cut(&m.role, KESTRUNE_ADMIN_ROLE_MAX);
    out->members.push_back(
        admin_replica_member{m.id, encodable(m.address), encodable(m.role), m.applied_index, m.lagging ? TRUE : FALSE});
  }
  reply.members.members_len = static_cast<u_int>(out->members.size());
  reply.members.members_val = out->members.data();
}

}  // namespace

void set_replica_status_source(ReplicaStatusView (*source)()) { g_source = source; }

std::string replica_address_host(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close != std::string::npos) return address.substr(1, close - 1);
    return address;
  }
  const size_t colon = address.rfind(':');
  // A bare IPv6 address has several colons and no port.
  if (colon == std::string::npos || address.find(':') != colon) return address;
  return address.substr(0, colon);
}

admin_replica_status_reply* admin_replica_status_entry(void*) {
  static ReplicaStatusReply* last = nullptr;
  delete last;
  last = nullptr;
  // Any client may need to find the leader: reading the set's status needs
  // the read right anywhere, as opening some home does.
  if (int status = caller_require(caller_rights_anywhere()); status != 0) {
    static admin_replica_status_reply refused;
    refused = admin_replica_status_reply{};
    refused.status = status;
    refused.role = kNothing;
    refused.leader_host = kNothing;
    return &refused;
  }
  auto* out = new (std::nothrow) ReplicaStatusReply;
  if (out == nullptr) return nullptr;
  try {
    if (g_source != nullptr) out->view = g_source();
    build(out);
  } catch (const std::bad_alloc&) {
    delete out;
    return nullptr;
  }
  last = out;
  return &out->reply;
}

}  // namespace kestrune
