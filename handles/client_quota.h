// Client quotas: how many handles one client may hold, and how many the
// whole server keeps, so that one client cannot take the memory, the read
// views or the handle room that the others need.
//
// What counts as one client. A client is one connection, named by its
// socket descriptor and its peer's address and port. Every handle is
// charged to the client whose call made it, and stays charged to it until
// the handle ends (closed, ended with an ancestor, or timed out), also after
// the connection has closed: a client cannot shed its count by reconnecting.
// Handles are shared by id, so a handle may be used, and ended, by another
// client than the one it is charged to.
//
// Because a client that reconnects starts a fresh count, the server also
// bounds the handles of all clients together, and keeps the last part of
// that room for light clients (those holding fewer than
// light_client_handles): a client that reconnects to pile up handles fills
// the shared room and is then refused, while a client that holds only a few
// handles can still make its own.
//
// Owners. A connection whose calls come from a known peer belongs to an
// owner (the dispatcher names it: a principal, or an anonymous peer's
// host), and then the reserve judges the owner, not the connection: an
// owner is light while all its connections together hold fewer than
// light_client_handles. So one host's many connections, each holding a
// few handles, are one heavy owner, and the reserve stays for the owners
// that hold few handles whatever the others hold. That also bounds each
// owner's share: no owner holding light_client_handles or more grows past
// all_handles - shared_reserve while anyone else holds the rest. The
// limits by kind stay per connection. Connections without an owner (0:
// the server's own, tests) are judged one by one, as above.
//
// A refused creation answers ENOMEM (the status a creating procedure answers
// when the server cannot allocate a handle), creates nothing and calls no
// library. The first refusal of each limit for each client writes one line
// on standard error naming the peer; server-wide, such lines are bounded to
// kRefusalReportsPerMinute, and the next line that is written says how many
// were held back.
//
// Single-threaded, like the whole server.
#ifndef KESTRUNE_HANDLES_CLIENT_QUOTA_H
#define KESTRUNE_HANDLES_CLIENT_QUOTA_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "handles/handle_table.h"

namespace kestrune {

struct ClientLimits {
  // Per client, by kind of handle.
  uint32_t environments;
  uint32_t transactions;
  uint32_t databases;
  uint32_t cursors;
  // Server-wide: every handle charged to any client.
  uint32_t all_handles;
  // Of all_handles, the last shared_reserve go only to clients that hold
  // fewer than light_client_handles handles.
  uint32_t shared_reserve;
  uint32_t light_client_handles;
};

// The limits the server runs with; docs/limits.md gives the
// measured memory behind them.
constexpr ClientLimits kDefaultClientLimits{
    /*environments=*/256,      /*transactions=*/1024, /*databases=*/4096, /*cursors=*/16384,
    /*all_handles=*/131072,    /*shared_reserve=*/16384, /*light_client_handles=*/256,
};

constexpr unsigned kRefusalReportsPerMinute = 20;

// Which limit refuses a creation.
enum class QuotaRefusal {
  kNone,
  kClientKind,     // the client holds its limit of handles of that kind
  kServerFull,     // all clients together hold all_handles
  kServerReserve,  // only the shared reserve is left, and the client is not light
};

// The rule alone: whether a client that holds `held_of_kind` handles of
// `kind` and `client_total` handles in all may make one more, while the
// server holds `server_total`. Kinds other than the four count only
// server-wide.
QuotaRefusal quota_decide(const ClientLimits& limits, uint32_t kind, uint32_t held_of_kind, uint32_t client_total,
                          uint64_t server_total);

// Replaces the limits (tests); kDefaultClientLimits until then.
void client_limits_set(const ClientLimits& limits);
const ClientLimits& client_limits();

// Names the client of the calls that follow until the next call of either:
// its socket descriptor and the peer address (peer_length bytes; null or 0
// for a client without one). The dispatcher names each call's client
// before running its procedure. Nothing is allocated.
// `owner` (0: none) is the connection's owner.
void client_set_caller(int fd, const void* peer, size_t peer_length, uint32_t owner = 0);
// No client: calls made by the server itself and by tests.
void client_clear_caller();

// Asks whether the current client may make one more handle of kind. Answers
// 0, or ENOMEM when a limit refuses it (counted in the server's figures as
// a quota refusal, and reported as above) or the client's account cannot be
// allocated. Call it after the handles the new one depends on are found and
// before handle_new.
int client_quota_admit(uint32_t kind);

// Charges a filled entry (kind set) to the current client; after a
// successful library call, once per entry. An entry already charged, of no
// handle kind, or that cannot be charged (its client's account could not be
// made) is left as it is; an uncharged one counts nowhere.
void client_quota_charge(handle_entry* entry);

// Takes an ending entry off its client's count. The first charge installs
// it as the handle table's release hook, so the table calls it for every
// entry it releases. Nothing for an uncharged entry.
void client_quota_discharge(handle_entry* entry);

// Counts one more (delta 1) or one fewer (-1) connection of owner (not 0),
// for the figures; the transport tells the server as connections come and
// go. The count never goes below 0.
void client_owner_connection(uint32_t owner, int delta);

// What one owner holds now: its connections and its handles, all kinds
// together.
struct OwnerHoldings {
  uint32_t owner;
  uint32_t connections;
  uint32_t handles;
};
// Every owner with a connection or a handle now, in no particular order.
// Empty when the list cannot be allocated.
std::vector<OwnerHoldings> client_owner_holdings();

// Handles of kind charged to the current client, and all handles charged to
// anyone (tests and benchmarks).
uint32_t client_quota_held(uint32_t kind);
uint64_t client_quota_server_total();

// Forgets every account, the current client and the report budget, and
// restores the default limits (tests). Entries still charged must be
// released first (handle_table_reset does).
void client_quota_reset();

}  // namespace kestrune

#endif
