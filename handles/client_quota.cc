/*
 * Counts the handles charged to each connection and refuses another when the client or the whole
 * server holds too many. client_set_caller stores the identity of the current call as bytes;
 * client_quota_admit finds or makes its account and puts the counts to quota_decide;
 * client_quota_charge then counts the new entry and leaves the account's address in entry->client.
 * client_quota_discharge, run by the handle table's release hook, follows that address back,
 * whoever is calling by then. The account, owner and server totals move together, so an account
 * has to outlive the entries charged to it.
 */
#include "handles/client_quota.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "handles/handle_figures.h"
#include "platform/clock.h"
#include "platform/settings.h"

namespace kestrune {

// One client's count; entries point at it while they are charged to it.
struct ClientAccount {
  sockaddr_storage peer;
  // 0 for a client without a peer address; the report then names it as unnamed.
  socklen_t peer_length;
  uint32_t held[5];  // by kind (index 0 unused)
  // The sum of held. At 0 no entry points here, which is what lets drop_idle_accounts erase the
  // account.
  uint32_t total;
  uint32_t reported;  // one bit per limit already reported (report_refusal)
  uint32_t owner;     // 0: none
};

namespace {

// An account with nothing charged is kept, so that a connection that ends
// its handles and fills its limit again is not reported twice; beyond this
// many such accounts the idle ones are dropped.
constexpr size_t kIdleAccountsKept = 4096;

// What one owner's connections hold together; kept while it has a
// connection or a handle.
struct OwnerAccount {
  uint32_t connections;
  uint32_t handles;
};

ClientLimits g_limits = kDefaultClientLimits;
std::unordered_map<uint32_t, OwnerAccount>* g_owners = nullptr;
// Keyed by the bytes of g_caller_key. Entries and g_caller_account point at the mapped values: a
// rehash leaves those in place, but erasing or clearing does not.
std::unordered_map<std::string, ClientAccount>* g_accounts = nullptr;
// How many accounts have a total of 0; kept in step by making, charging, discharging and dropping
// them.
size_t g_idle_accounts = 0;
uint64_t g_server_total = 0;

// The current caller's identity, as given by the dispatcher.
char g_caller_key[sizeof(int) + sizeof(uint32_t) + sizeof(sockaddr_storage)];
uint32_t g_caller_owner = 0;
size_t g_caller_key_length = 0;
sockaddr_storage g_caller_peer;
socklen_t g_caller_peer_length = 0;
ClientAccount* g_caller_account = nullptr;  // found or made by the last admit

// The report budget: kRefusalReportsPerMinute lines in each minute.
int64_t g_report_minute = -1;
unsigned g_reports_this_minute = 0;
unsigned long g_reports_held_back = 0;

std::unordered_map<std::string, ClientAccount>& accounts() {
  // Never destroyed, so that nothing depends on the order of static
  // destruction at exit.
  if (g_accounts == nullptr) g_accounts = new std::unordered_map<std::string, ClientAccount>();
  return *g_accounts;
}

std::unordered_map<uint32_t, OwnerAccount>& owners() {
  if (g_owners == nullptr) g_owners = new std::unordered_map<uint32_t, OwnerAccount>();
  return *g_owners;
}

// The owner's account, made when missing; null for owner 0 or when it
// cannot be allocated.
OwnerAccount* owner_account(uint32_t owner) {
  if (owner == 0) return nullptr;
  try {
    // An existing account keeps its counts, as try_emplace then ignores the zeros. The pointer
    // holds until the owner is forgotten.
    return &owners().try_emplace(owner, OwnerAccount{0, 0}).first->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Has to run after the caller has lowered its count, and ends any pointer from owner_account to
// this owner when both counts are 0.
void forget_owner_when_idle(uint32_t owner) {
  auto found = owners().find(owner);
  if (found != owners().end() && found->second.connections == 0 && found->second.handles == 0) owners().erase(found);
}

uint32_t kind_limit(const ClientLimits& limits, uint32_t kind) {
  switch (kind) {
    case HANDLE_ENV: return limits.environments;
    case HANDLE_TXN: return limits.transactions;
    case HANDLE_DB: return limits.databases;
    case HANDLE_CURSOR: return limits.cursors;
    // No limit of its own: client_quota_admit passes 0 held for such a kind, so only the
    // server-wide limits can refuse it.
    default: return UINT32_MAX;
  }
}

const char* kind_name(uint32_t kind) {
  switch (kind) {
    case HANDLE_ENV: return "environments";
    case HANDLE_TXN: return "transactions";
    case HANDLE_DB: return "databases";
    case HANDLE_CURSOR: return "cursors";
    default: return "handles";
  }
}

bool valid_kind(uint32_t kind) { return kind >= HANDLE_ENV && kind <= HANDLE_CURSOR; }

void drop_idle_accounts() {
  auto& map = accounts();
  for (auto it = map.begin(); it != map.end();) {
    // The current caller's account stays even when idle, since g_caller_account would otherwise
    // dangle for the rest of the call.
    if (it->second.total == 0 && &it->second != g_caller_account) {
      it = map.erase(it);
    } else {
      ++it;
    }
  }
  g_idle_accounts = g_caller_account != nullptr && g_caller_account->total == 0 ? 1 : 0;
}

// The current caller's account, made when missing; null when it cannot be
// allocated.
ClientAccount* caller_account() {
  if (g_caller_account != nullptr) return g_caller_account;
  try {
    // Built with an explicit length because the key is binary and may contain zero bytes.
    std::string key(g_caller_key, g_caller_key_length);
    auto [it, made] = accounts().try_emplace(std::move(key));
    if (made) {
      ClientAccount& a = it->second;
      std::memset(&a, 0, sizeof a);
      std::memcpy(&a.peer, &g_caller_peer, g_caller_peer_length);
      a.peer_length = g_caller_peer_length;
      a.owner = g_caller_owner;
      // A new account has nothing charged yet, so it starts out idle; its first charge takes it
      // off this count.
      ++g_idle_accounts;
    }
    g_caller_account = &it->second;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return g_caller_account;
}

bool report_allowed() {
  int64_t now = clock_now();
  // A negative clock reading counts as minute 0. A reading of 125 gives minute 2, and the budget
  // starts afresh when the minute differs from the last one, in either direction.
  int64_t minute = now < 0 ? 0 : now / 60;
  if (minute != g_report_minute) {
    g_report_minute = minute;
    g_reports_this_minute = 0;
  }
  if (g_reports_this_minute >= kRefusalReportsPerMinute) {
    ++g_reports_held_back;
    return false;
  }
  ++g_reports_this_minute;
  return true;
}

void report_refusal(ClientAccount* account, uint32_t kind, QuotaRefusal why, uint32_t judged_total) {
  // One bit per limit: each kind's own, then the two server-wide ones.
  unsigned limit = why == QuotaRefusal::kClientKind ? kind : 4 + static_cast<unsigned>(why);
  uint32_t bit = 1u << limit;
  if ((account->reported & bit) != 0) return;
  // Marked before the budget is asked, so a report that the budget holds back is only counted and
  // is not tried again for this account.
  account->reported |= bit;
  if (!report_allowed()) return;
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  // The numeric flags format the address without a name lookup, which could stall the single
  // thread. The names are filled in again below because a failed call may leave the buffers
  // unusable.
  if (account->peer_length == 0 ||
      getnameinfo(reinterpret_cast<const sockaddr*>(&account->peer), account->peer_length, host, sizeof host, port,
                  sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    std::snprintf(host, sizeof host, "an unnamed peer");
    std::snprintf(port, sizeof port, "-");
  }
  char cause[192];
  switch (why) {
    case QuotaRefusal::kClientKind:
      std::snprintf(cause, sizeof cause, "it holds %u %s, the most one client may hold", account->held[kind],
                    kind_name(kind));
      break;
    case QuotaRefusal::kServerFull:
      std::snprintf(cause, sizeof cause, "the server holds %llu handles, the most it keeps for all clients",
                    static_cast<unsigned long long>(g_server_total));
      break;
    default:
      std::snprintf(cause, sizeof cause,
                    "%s %u handles and the server's last %u are kept for clients holding fewer than %u",
                    account->owner != 0 ? "its owner holds" : "it holds", judged_total, g_limits.shared_reserve,
                    g_limits.light_client_handles);
      break;
  }
  char held_back[64] = "";
  if (g_reports_held_back != 0) {
    std::snprintf(held_back, sizeof held_back, " (%lu earlier refusal reports held back)", g_reports_held_back);
    // Cleared once a line has carried the count, so the next line tells only of reports held back
    // since.
    g_reports_held_back = 0;
  }
  std::fprintf(stderr, "%s: refusing new %s to the client at %s port %s: %s%s\n",
               prog_name != nullptr ? prog_name : "kestrune_db_svc", kind_name(kind), host, port, cause, held_back);
  std::fflush(stderr);
}

}  // namespace

// The client's own limit is tested first, so it is the reason given even when the server is full
// too. With the default limits the open room is 131072 - 16384 = 114688: from there on a client
// judged at 256 handles is refused, while one at 255 passes until the server holds 131072.
QuotaRefusal quota_decide(const ClientLimits& limits, uint32_t kind, uint32_t held_of_kind, uint32_t client_total,
                          uint64_t server_total) {
  if (held_of_kind >= kind_limit(limits, kind)) return QuotaRefusal::kClientKind;
  if (server_total >= limits.all_handles) return QuotaRefusal::kServerFull;
  // A reserve as large as the whole room leaves no open room, instead of wrapping the unsigned
  // subtraction to a huge number.
  uint64_t open_room = limits.all_handles > limits.shared_reserve ? limits.all_handles - limits.shared_reserve : 0;
  if (server_total >= open_room && client_total >= limits.light_client_handles) return QuotaRefusal::kServerReserve;
  return QuotaRefusal::kNone;
}

void client_limits_set(const ClientLimits& limits) { g_limits = limits; }
const ClientLimits& client_limits() { return g_limits; }

void client_set_caller(int fd, const void* peer, size_t peer_length, uint32_t owner) {
  // A peer that would not fit the buffers is treated as no peer, which keeps both copies below
  // within bounds.
  if (peer == nullptr || peer_length > sizeof(sockaddr_storage)) peer_length = 0;
  std::memcpy(g_caller_key, &fd, sizeof fd);
  // The owner is part of the key, so the same descriptor and peer under another owner gets a
  // separate account.
  std::memcpy(g_caller_key + sizeof fd, &owner, sizeof owner);
  if (peer_length != 0) std::memcpy(g_caller_key + sizeof fd + sizeof owner, peer, peer_length);
  g_caller_key_length = sizeof fd + sizeof owner + peer_length;
  g_caller_owner = owner;
  // Only its first g_caller_peer_length bytes are ever read.
  if (peer_length != 0) std::memcpy(&g_caller_peer, peer, peer_length);
  g_caller_peer_length = static_cast<socklen_t>(peer_length);
  // The account is looked up only when needed. Without this reset caller_account would go on
  // answering the previous client's.
  g_caller_account = nullptr;
}

// Calls without a client all share the one account keyed by descriptor -1 and owner 0.
void client_clear_caller() { client_set_caller(-1, nullptr, 0); }

int client_quota_admit(uint32_t kind) {
  // Dropped before the account is fetched, so no pointer obtained here can be erased by the sweep.
  // It starts at 4097 idle accounts.
  if (g_idle_accounts > kIdleAccountsKept) drop_idle_accounts();
  ClientAccount* account = caller_account();
  if (account == nullptr) return ENOMEM;
  // The kind is checked first because it indexes held, which has room for the four kinds only.
  uint32_t held = valid_kind(kind) ? account->held[kind] : 0;
  // An owner's connections are light or heavy together.
  uint32_t judged_total = account->total;
  if (account->owner != 0) {
    auto found = owners().find(account->owner);
    // Two connections of one owner with 200 handles each are both judged at 400, so heavy under
    // the default 256. An owner with no account yet is judged at 0.
    judged_total = found != owners().end() ? found->second.handles : 0;
  }
  QuotaRefusal why = quota_decide(g_limits, kind, held, judged_total, g_server_total);
  if (why == QuotaRefusal::kNone) return 0;
  ++handle_figures().quota_refusals;
  report_refusal(account, kind, why, judged_total);
  return ENOMEM;
}

void client_quota_charge(handle_entry* entry) {
  if (entry == nullptr || entry->client != nullptr || !valid_kind(entry->kind)) return;
  ClientAccount* account = caller_account();
  if (account == nullptr) return;
  // Fetched before any count changes, so a failed allocation leaves the entry wholly uncharged.
  // Null is expected for owner 0.
  OwnerAccount* owner = owner_account(account->owner);
  // An owner's handles that cannot be counted would let it pass for light.
  if (account->owner != 0 && owner == nullptr) return;
  if (owner != nullptr) ++owner->handles;
  // The first charge ends the account's idleness, so this has to come before total is raised.
  if (account->total == 0 && g_idle_accounts > 0) --g_idle_accounts;
  ++account->held[entry->kind];
  ++account->total;
  ++g_server_total;
  entry->client = account;
  // Only charged entries need it, so it is installed here, with the first.
  handle_table_set_release_hook(&client_quota_discharge);
}

void client_quota_discharge(handle_entry* entry) {
  ClientAccount* account = entry->client;
  if (account == nullptr) return;
  // Cleared first, which turns a second discharge of the same entry into a no-op. The entry's kind
  // must still be the one it was charged under, or the wrong count drops.
  entry->client = nullptr;
  --account->held[entry->kind];
  --account->total;
  --g_server_total;
  if (account->total == 0) ++g_idle_accounts;
  if (account->owner != 0) {
    auto found = owners().find(account->owner);
    if (found != owners().end() && found->second.handles > 0) --found->second.handles;
    // The last handle may end after the owner's last connection has gone, so the owner is
    // forgotten here as well as in client_owner_connection.
    forget_owner_when_idle(account->owner);
  }
}

void client_owner_connection(uint32_t owner, int delta) {
  if (owner == 0) return;
  if (delta > 0) {
    OwnerAccount* account = owner_account(owner);
    if (account != nullptr) ++account->connections;
    return;
  }
  auto found = owners().find(owner);
  if (found == owners().end()) return;
  // Handles can outlive the connections, so the owner stays listed with 0 connections until its
  // last handle is discharged.
  if (found->second.connections > 0) --found->second.connections;
  forget_owner_when_idle(owner);
}

std::vector<OwnerHoldings> client_owner_holdings() {
  std::vector<OwnerHoldings> list;
  try {
    list.reserve(owners().size());
    for (const auto& [owner, account] : owners()) list.push_back({owner, account.connections, account.handles});
  } catch (const std::bad_alloc&) {
    // An empty list rather than a partial one, so a caller does not take some owners for all of
    // them.
    list.clear();
  }
  return list;
}

uint32_t client_quota_held(uint32_t kind) {
  if (!valid_kind(kind)) return 0;
  // Asking makes an idle account when the client has none yet.
  ClientAccount* account = caller_account();
  return account != nullptr ? account->held[kind] : 0;
}

uint64_t client_quota_server_total() { return g_server_total; }

void client_quota_reset() {
  // Frees the accounts that charged entries point at; one released later would discharge through a
  // dangling pointer.
  if (g_accounts != nullptr) g_accounts->clear();
  if (g_owners != nullptr) g_owners->clear();
  g_idle_accounts = 0;
  g_server_total = 0;
  g_limits = kDefaultClientLimits;
  // Also drops g_caller_account, which pointed into the map just cleared.
  client_clear_caller();
  g_report_minute = -1;
  g_reports_this_minute = 0;
  g_reports_held_back = 0;
}

}  // namespace kestrune
