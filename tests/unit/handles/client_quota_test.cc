// Client quotas: the refusal rule as a table, and the accounts kept through
// the handle table: charged to the client that made a handle until the
// handle ends, whichever client is calling by then; one report per client
// and limit.
#include "handles/client_quota.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace kestrune {
namespace {

// With these numbers the reserve begins at 10 - 4 = 6 handles on the server, and a client holding
// 2 or more of any kind is heavy.
constexpr ClientLimits kSmall{/*environments=*/2, /*transactions=*/3, /*databases=*/2, /*cursors=*/4,
                              /*all_handles=*/10, /*shared_reserve=*/4, /*light_client_handles=*/2};

// The rows also fix the order of the checks: the kind's own limit first, then the full server,
// then the reserve. At 6 handles in all, a client with 2 is refused and one with 1 is not; at 5
// both would pass.
TEST(QuotaDecideTest, EachLimitRefusesAtItsBound) {
  struct Case {
    const char* label;
    uint32_t kind;
    uint32_t held_of_kind;
    uint32_t client_total;
    uint64_t server_total;
    QuotaRefusal expected;
  };
  const Case cases[] = {
      {"first handle", HANDLE_TXN, 0, 0, 0, QuotaRefusal::kNone},
      {"one below the kind's limit", HANDLE_TXN, 2, 2, 2, QuotaRefusal::kNone},
      {"at the kind's limit", HANDLE_TXN, 3, 3, 3, QuotaRefusal::kClientKind},
      {"environments", HANDLE_ENV, 2, 2, 2, QuotaRefusal::kClientKind},
      {"databases", HANDLE_DB, 2, 5, 5, QuotaRefusal::kClientKind},
      {"cursors below their limit", HANDLE_CURSOR, 3, 5, 5, QuotaRefusal::kNone},
      {"cursors at their limit", HANDLE_CURSOR, 4, 5, 5, QuotaRefusal::kClientKind},
      {"kind's limit wins over a full server", HANDLE_CURSOR, 4, 4, 10, QuotaRefusal::kClientKind},
      {"server full, light client", HANDLE_CURSOR, 0, 0, 10, QuotaRefusal::kServerFull},
      {"reserve reached, heavy client", HANDLE_CURSOR, 2, 2, 6, QuotaRefusal::kServerReserve},
      {"reserve reached, light client", HANDLE_CURSOR, 1, 1, 6, QuotaRefusal::kNone},
      {"just below the reserve, heavy client", HANDLE_CURSOR, 2, 2, 5, QuotaRefusal::kNone},
      {"last handle, light client", HANDLE_ENV, 0, 1, 9, QuotaRefusal::kNone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quota_decide(kSmall, c.kind, c.held_of_kind, c.client_total, c.server_total), c.expected) << c.label;
  }
}

TEST(QuotaDecideTest, ReserveLargerThanTheCapLeavesOnlyLightClients) {
  ClientLimits limits = kSmall;
  // The cap is 10, so an unsigned 10 - 50 would wrap to a huge threshold and switch the reserve
  // off. It must count as reached even at a server total of 0.
  limits.shared_reserve = 50;
  EXPECT_EQ(quota_decide(limits, HANDLE_DB, 0, 2, 0), QuotaRefusal::kServerReserve);
  EXPECT_EQ(quota_decide(limits, HANDLE_DB, 0, 1, 0), QuotaRefusal::kNone);
}

// The handle table, the accounts, the limits and the clock are shared by the whole process, so
// each test starts from empty ones and leaves no handles or charges behind.
class ClientQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_table_reset();
    client_quota_reset();
    // A fixed time keeps refusal reports within one minute until a test moves the clock itself.
    clock_set_for_test(1'700'000'000);
    client_limits_set(kSmall);
  }
  void TearDown() override {
    handle_table_reset();
    client_quota_reset();
    clock_use_system();
  }

  // Names the caller as the connection on fd from 127.0.0.1:port.
  static void call_from(int fd, uint16_t port) {
    // Descriptor and peer address together make up the client's identity. Later admissions and
    // charges go to this caller until the next call.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    client_set_caller(fd, &peer, sizeof peer);
  }

  // What a creating procedure does: admit, make, fill, charge. Null and the
  // status on refusal.
  static handle_entry* create(uint32_t kind, int* status, handle_entry* parent = nullptr) {
    *status = client_quota_admit(kind);
    // Admission comes before the entry is made, so a refusal has nothing to undo.
    if (*status != 0) return nullptr;
    handle_entry* entry = handle_new(status);
    if (entry == nullptr) return nullptr;
    entry->kind = kind;
    entry->parent = parent;
    // Charged last, because the account is kept per kind and the entry has to carry its kind by
    // then.
    client_quota_charge(entry);
    return entry;
  }
  // Expects every creation to be admitted, so n must stay within the limits; a refusal fails the
  // test and leaves a null in the result.
  static std::vector<handle_entry*> fill(uint32_t kind, int n, handle_entry* parent = nullptr) {
    std::vector<handle_entry*> made;
    for (int i = 0; i < n; ++i) {
      int status = 0;
      handle_entry* e = create(kind, &status, parent);
      EXPECT_EQ(status, 0) << "handle " << i;
      made.push_back(e);
    }
    return made;
  }
};

TEST_F(ClientQuotaTest, ClientLimitRefusesThatClientOnlyAndAnEndedHandleGivesRoom) {
  call_from(7, 40000);
  std::vector<handle_entry*> txns = fill(HANDLE_TXN, 3);
  int status = 0;
  unsigned long before = handle_count();
  EXPECT_EQ(create(HANDLE_TXN, &status), nullptr);
  EXPECT_EQ(status, ENOMEM);
  EXPECT_EQ(handle_count(), before) << "a refused creation leaves no entry";
  // Other kinds of the same client, and the same kind of another client.
  EXPECT_NE(create(HANDLE_CURSOR, &status), nullptr);
  // Only 4 handles exist on the server at this point, below the 6 where the reserve begins, so
  // nothing but the limit per kind can refuse here.
  call_from(8, 40001);
  EXPECT_NE(create(HANDLE_TXN, &status), nullptr);

  call_from(7, 40000);
  handle_release(txns[0]);
  EXPECT_EQ(client_quota_held(HANDLE_TXN), 2u);
  EXPECT_NE(create(HANDLE_TXN, &status), nullptr);
}

TEST_F(ClientQuotaTest, HandlesStayChargedToTheirMakerWhoeverEndsThem) {
  call_from(7, 40000);
  handle_entry* env = fill(HANDLE_ENV, 1)[0];
  // The cursors get env as their parent, which is what lets handle_delete(env) end the remaining
  // three further down.
  std::vector<handle_entry*> cursors = fill(HANDLE_CURSOR, 4, env);
  // A new connection on the same descriptor (another peer port) is another
  // client, and the first one's handles still count against it.
  call_from(7, 40002);
  EXPECT_EQ(client_quota_held(HANDLE_CURSOR), 0u);
  // Released while the client at port 40002 is calling. Its own count is 0, so charging the
  // release to the caller would leave the maker at 4.
  handle_release(cursors[0]);
  call_from(7, 40000);
  EXPECT_EQ(client_quota_held(HANDLE_CURSOR), 3u) << "the release is charged back to the maker";

  // Ending with an ancestor, and an entry that never got filled, too.
  handle_delete(env);
  EXPECT_EQ(client_quota_held(HANDLE_CURSOR), 0u);
  EXPECT_EQ(client_quota_held(HANDLE_ENV), 0u);
  int status = 0;
  handle_entry* unfilled = handle_new(&status);
  // This entry was never charged, so its release must not be credited either; the unsigned total
  // would wrap below 0.
  handle_release(unfilled);
  EXPECT_EQ(client_quota_server_total(), 0u);
}

TEST_F(ClientQuotaTest, ReconnectingClientsFillTheServerButLightClientsKeepTheReserve) {
  // Three connections of one hostile client, each below its own limits.
  call_from(10, 50000);
  fill(HANDLE_CURSOR, 3);
  call_from(11, 50001);
  // The third cursor is admitted at a total of 5 and brings the server to 6, where the reserve
  // begins. The next one is refused although this client holds only 3 of its 4 cursors.
  fill(HANDLE_CURSOR, 3);
  int status = 0;
  EXPECT_EQ(create(HANDLE_CURSOR, &status), nullptr) << "the shared reserve is not for heavy clients";
  EXPECT_EQ(status, ENOMEM);
  call_from(12, 50002);
  // Both pass inside the reserve because the client holds 0 and then 1 handle when it asks. With 2
  // it is heavy, and the cursor that follows is refused at a total of 8.
  fill(HANDLE_DB, 2);
  EXPECT_EQ(create(HANDLE_CURSOR, &status), nullptr);
  EXPECT_EQ(client_quota_server_total(), 8u);

  // A client with a single handle may still take the last room.
  call_from(20, 50003);
  fill(HANDLE_ENV, 1);
  // The client holds 1 handle and the server 9, so this takes the tenth and last place.
  EXPECT_NE(create(HANDLE_TXN, &status), nullptr);
  EXPECT_EQ(client_quota_server_total(), 10u);
  call_from(21, 50004);
  EXPECT_EQ(create(HANDLE_ENV, &status), nullptr) << "the server-wide cap holds for everyone";
}

// The reserve judges owners: one host's many connections, each holding
// fewer than light_client_handles, are one heavy owner, kept out of the
// reserve, while another owner holding a few handles still makes its
// environment, transaction and cursor. Counted per connection, every one
// of the host's connections passed for light and ate the reserve.
TEST_F(ClientQuotaTest, ManyLightConnectionsOfOneOwnerLeaveTheReserveToALightOwner) {
  ClientLimits limits = kSmall;
  limits.all_handles = 40;
  limits.shared_reserve = 10;
  limits.light_client_handles = 3;
  limits.cursors = 100;
  client_limits_set(limits);
  constexpr uint32_t kCrowd = 1;
  constexpr uint32_t kLight = 2;
  sockaddr_in crowd_host{};
  crowd_host.sin_family = AF_INET;
  crowd_host.sin_addr.s_addr = htonl(0x7f000002);
  int status = 0;
  // Connection after connection, two handles each, until refused.
  int connection = 0;
  uint64_t crowd_total = 0;
  for (; connection < 100; ++connection) {
    crowd_host.sin_port = htons(static_cast<uint16_t>(41000 + connection));
    client_set_caller(200 + connection, &crowd_host, sizeof crowd_host, kCrowd);
    if (create(HANDLE_CURSOR, &status) == nullptr) break;
    ++crowd_total;
    if (create(HANDLE_CURSOR, &status) == nullptr) break;
    ++crowd_total;
  }
  EXPECT_EQ(status, ENOMEM);
  EXPECT_EQ(crowd_total, 30u) << "the crowd's share ends where the reserve begins";

  sockaddr_in light_host = crowd_host;
  light_host.sin_addr.s_addr = htonl(0x7f000003);
  light_host.sin_port = htons(42000);
  client_set_caller(500, &light_host, sizeof light_host, kLight);
  handle_entry* env = create(HANDLE_ENV, &status);
  ASSERT_NE(env, nullptr) << "env_create of a light owner";
  EXPECT_NE(create(HANDLE_TXN, &status, env), nullptr) << "txn_begin";
  EXPECT_NE(create(HANDLE_CURSOR, &status, env), nullptr) << "db_cursor";
  EXPECT_EQ(create(HANDLE_CURSOR, &status, env), nullptr) << "three handles make it heavy";

  // A new connection of the crowd's host is its owner's too: refused.
  crowd_host.sin_port = htons(43000);
  client_set_caller(900, &crowd_host, sizeof crowd_host, kCrowd);
  EXPECT_EQ(create(HANDLE_ENV, &status), nullptr);
  EXPECT_EQ(client_quota_held(HANDLE_ENV), 0u);

  // The owners' figures add their connections' handles up.
  client_owner_connection(kCrowd, 1);
  bool crowd_listed = false;
  for (const OwnerHoldings& held : client_owner_holdings()) {
    if (held.owner == kCrowd) {
      crowd_listed = true;
      EXPECT_EQ(held.handles, 30u);
      EXPECT_EQ(held.connections, 1u);
    } else {
      EXPECT_EQ(held.owner, kLight);
      EXPECT_EQ(held.handles, 3u);
    }
  }
  EXPECT_TRUE(crowd_listed);
}

TEST_F(ClientQuotaTest, EachRefusalIsReportedOncePerClientAndLimitNamingThePeer) {
  ClientLimits limits = kSmall;
  // Moves the start of the reserve to 96, so that every refusal in this test comes from a limit
  // per kind.
  limits.all_handles = 100;
  client_limits_set(limits);
  call_from(7, 40000);
  fill(HANDLE_TXN, 3);
  testing::internal::CaptureStderr();
  int status = 0;
  // Five refusals for the same client and kind should print one line between them.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(create(HANDLE_TXN, &status), nullptr);
  fill(HANDLE_DB, 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(create(HANDLE_DB, &status), nullptr);
  call_from(8, 40001);
  fill(HANDLE_TXN, 3);
  EXPECT_EQ(create(HANDLE_TXN, &status), nullptr);
  std::string err = testing::internal::GetCapturedStderr();

  std::vector<std::string> lines;
  // Splits the captured text at newlines; text after the last newline would not be counted.
  for (size_t at = 0, nl; (nl = err.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(err.substr(at, nl - at));
  }
  // One line each for the first client's transactions, its databases and the second client's
  // transactions.
  ASSERT_EQ(lines.size(), 3u) << err;
  EXPECT_NE(lines[0].find("refusing new transactions to the client at 127.0.0.1 port 40000"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("it holds 3 transactions"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("databases to the client at 127.0.0.1 port 40000"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("port 40001"), std::string::npos) << lines[2];
}

TEST_F(ClientQuotaTest, RefusalReportsAreBoundedServerWideAndTheHeldBackAreCounted) {
  ClientLimits limits = kSmall;
  // With no environment allowed, a client's very first request is refused and no handles need to
  // be made.
  limits.environments = 0;
  client_limits_set(limits);
  testing::internal::CaptureStderr();
  int status = 0;
  const unsigned kClients = kRefusalReportsPerMinute + 5;
  for (unsigned i = 0; i < kClients; ++i) {
    // A new descriptor each round makes a new client, so the rule of one report per client never
    // applies and only the limit per minute holds reports back.
    call_from(100 + static_cast<int>(i), 40000);
    EXPECT_EQ(create(HANDLE_ENV, &status), nullptr);
  }
  // A minute later reports are allowed again. The caller is a client not yet reported, so its
  // refusal prints and carries the count of the 5 held back.
  clock_set_for_test(1'700'000'000 + 60);
  call_from(99, 40000);
  EXPECT_EQ(create(HANDLE_ENV, &status), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (char c : err) lines += c == '\n' ? 1 : 0;
  // The held-back count is part of the last report: a line of its own would make the total one
  // higher.
  EXPECT_EQ(lines, kRefusalReportsPerMinute + 1) << err;
  EXPECT_NE(err.find("(5 earlier refusal reports held back)"), std::string::npos) << err;
}

}  // namespace
}  // namespace kestrune
