/*
 * Builds the administration program's report of owners and refusals, and counts the transport's
 * refusals that go into it. The entry checks the caller's right, copies what the quota and the
 * owners' table hold into one heap record, and points the XDR reply into that record. The record
 * stays alive in a static pointer after the return, because the reply is encoded later; the next
 * call frees it. Both parts use the server's shared figures without locks, which relies on the
 * server's single thread.
 */
#include "server/principals_report.h"

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "admin/server_figures.h"
#include "handles/caller_rights.h"
#include "handles/client_quota.h"
#include "server/owners.h"

namespace kestrune {
namespace {

// The order here is the order of the transport's reasons in the reply, after the rights and the
// quota.
constexpr PeerRefusal kRefusals[] = {
    PeerRefusal::kPlainRemote,    PeerRefusal::kTlsRequired,      PeerRefusal::kHandshakeFailed,
    PeerRefusal::kBadCertificate, PeerRefusal::kHandshakeTimeout, PeerRefusal::kInjectedBytes,
};
static_assert(std::size(kRefusals) == kPeerRefusalReasons, "every reason of the transport is counted");

// What one reply holds: the owners' names, copied so that the reply does not
// depend on the owners' table until it is encoded, and the two lists.
struct PrincipalsReply {
  // Points into the vectors below, and the owners' figures into the strings of names, so the
  // record must not be copied or changed once these pointers are set.
  admin_principals_reply reply{};
  std::vector<std::string> names;
  std::vector<admin_owner_figures> owners;
  std::vector<admin_refusal_figures> refusals;
};

char* encodable(const char* text) { return const_cast<char*>(text); }

void add_refusal(PrincipalsReply& out, const char* reason, uint64_t count) {
  out.refusals.push_back(admin_refusal_figures{encodable(reason), count});
}

}  // namespace

const char* peer_refusal_name(PeerRefusal why) {
  switch (why) {
    case PeerRefusal::kPlainRemote: return "plain-remote";
    case PeerRefusal::kTlsRequired: return "tls-required";
    case PeerRefusal::kHandshakeFailed: return "handshake-failed";
    case PeerRefusal::kBadCertificate: return "bad-certificate";
    case PeerRefusal::kHandshakeTimeout: return "handshake-timeout";
    case PeerRefusal::kInjectedBytes: return "injected-bytes";
  }
  return "other";
}

void note_peer_refusal(const PeerIdentity&, PeerRefusal why) {
  const auto index = static_cast<unsigned>(why);
  // A value outside the enumeration is dropped rather than counted past the array's end.
  if (index < kPeerRefusalReasons) ++server_figures().peer_refusals[index];
}

admin_principals_reply* admin_principals_entry(void*) {
  // Cleared right after the delete, so that a call which is refused or runs out of memory leaves
  // no pointer to a freed record.
  static PrincipalsReply* last = nullptr;
  delete last;
  last = nullptr;
  if (int status = caller_require(caller_rights_on_server()); status != 0) {
    static admin_principals_reply refused;
    refused = admin_principals_reply{};
    refused.status = status;
    return &refused;
  }
  auto* out = new (std::nothrow) PrincipalsReply;
  if (out == nullptr) return nullptr;
  try {
    std::vector<OwnerHoldings> held = client_owner_holdings();
    // Heaviest first, so that the list's bound cuts the lightest.
    std::sort(held.begin(), held.end(),
              [](const OwnerHoldings& a, const OwnerHoldings& b) { return a.handles > b.handles; });
    out->names.reserve(held.size());
    for (const OwnerHoldings& h : held) {
      const std::string* name = owner_name(h.owner);
      // An owner without a name still takes a place, which keeps names[i] in step with held[i].
      out->names.push_back(name != nullptr ? *name : std::string());
    }
    const size_t listed = std::min<size_t>(held.size(), KESTRUNE_ADMIN_OWNERS_MAX);
    // Pointers to the names are taken only now that names has stopped growing: a reallocation
    // would move short strings, whose characters may lie inside the string object.
    for (size_t i = 0; i < listed; ++i) {
      out->owners.push_back(admin_owner_figures{out->names[i].data(), held[i].connections, held[i].handles});
    }
    // Counts the owners cut from the list too, so that a reader can tell when it is shortened.
    out->reply.owners_total = held.size();
    const HandleFigures& handles = handle_figures();
    add_refusal(*out, "right:read", handles.access_refusals_read);
    add_refusal(*out, "right:write", handles.access_refusals_write);
    add_refusal(*out, "right:admin", handles.access_refusals_admin);
    add_refusal(*out, "quota", handles.quota_refusals);
    for (PeerRefusal why : kRefusals) {
      add_refusal(*out, peer_refusal_name(why), server_figures().peer_refusals[static_cast<unsigned>(why)]);
    }
  } catch (const std::bad_alloc&) {
    delete out;
    return nullptr;
  }
  // The lengths and pointers are set after the last push_back, since growth would move the arrays.
  out->reply.owners.owners_len = static_cast<u_int>(out->owners.size());
  out->reply.owners.owners_val = out->owners.data();
  out->reply.refusals.refusals_len = static_cast<u_int>(out->refusals.size());
  out->reply.refusals.refusals_val = out->refusals.data();
  last = out;
  return &out->reply;
}

}  // namespace kestrune
