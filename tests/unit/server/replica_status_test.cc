// The replica-status procedure over a fake source: each role's view reaches
// the reply field for field, what exceeds a bound is cut so that the reply
// still encodes, a server without a source is in no replica set, and the
// caller needs the read right on some home.
#include "server/replica_status.h"

#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "handles/caller_rights.h"
#include "server/dispatch.h"
#include "server/procedure_table.h"
#include "transport/peer_identity.h"

namespace kestrune {
namespace {

// What the source answers next.
ReplicaStatusView g_view;
// Returns a copy of g_view, so a test sets the next answer by assigning g_view before it calls the
// procedure.
ReplicaStatusView fake_source() { return g_view; }

// The third member differs from the other two in role, lag and address form (a bracketed IPv6
// address), so a field that is dropped or taken from the wrong member shows up in the comparison.
std::vector<ReplicaMemberView> three_members() {
  return {{1, "192.0.2.1:7100", "voter", 40, false},
          {2, "192.0.2.2:7100", "voter", 38, false},
          {3, "[2001:db8::3]:7100", "standby", 0, true}};
}

// The reply through its codec and back, as a client receives it.
struct Decoded {
  // Zeroed before decoding, because the XDR decoder allocates strings and arrays only where it
  // finds a null pointer; a stray value would be taken as a buffer to fill.
  admin_replica_status_reply reply{};
  bool ok = false;
  // xdr_free releases what the decoder allocated inside the reply, not the struct itself. Two
  // copies of a Decoded would free the same memory twice, so pass it by pointer, as round_trip
  // does.
  ~Decoded() {
    if (ok) xdr_free(reinterpret_cast<xdrproc_t>(xdr_admin_replica_status_reply), reinterpret_cast<char*>(&reply));
  }
};

// The ASSERT_ macros return from the enclosing function and so need one that returns void, which
// is why the result comes back through `out`.
void round_trip(admin_replica_status_reply* sent, Decoded* out) {
  const auto codec = reinterpret_cast<xdrproc_t>(xdr_admin_replica_status_reply);
  // xdr_sizeof runs the encoder without storing anything and gives 0 when it fails, so a string or
  // list over its bound is already caught here.
  const unsigned long size = xdr_sizeof(codec, sent);
  ASSERT_GT(size, 0u) << "the reply encodes";
  std::vector<char> bytes(size);
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<u_int>(size), XDR_ENCODE);
  ASSERT_TRUE(xdr_admin_replica_status_reply(&x, sent)) << "the reply encodes within its bounds";
  xdr_destroy(&x);
  xdrmem_create(&x, bytes.data(), static_cast<u_int>(size), XDR_DECODE);
  out->ok = xdr_admin_replica_status_reply(&x, &out->reply);
  xdr_destroy(&x);
  ASSERT_TRUE(out->ok);
}

class ReplicaStatusTest : public ::testing::Test {
 protected:
  // The source is set for the whole process, as is g_view, so each test installs the fake and
  // TearDown takes it out again.
  void SetUp() override { set_replica_status_source(&fake_source); }
  void TearDown() override {
    set_replica_status_source(nullptr);
    // Without this, members or a role left by one test would show up in the next one, which sets
    // only the fields it needs.
    g_view = ReplicaStatusView{};
  }
};

TEST_F(ReplicaStatusTest, EachRoleReachesTheReplyFieldForField) {
  struct Case {
    const char* label;
    const char* role;
    uint64_t leader_id;
    const char* leader_host;
  } const cases[] = {
      {"the leader", "leader", 1, "192.0.2.1"},
      {"a follower that knows the leader", "follower", 1, "192.0.2.1"},
      {"a candidate that knows none", "candidate", 0, ""},
  };
  for (const Case& c : cases) {
    g_view = ReplicaStatusView{};
    g_view.replicated = true;
    // Only the leader case makes this server member 1. The follower also has leader_id 1 but
    // another role, so it becomes member 2, as does the candidate.
    g_view.member_id = c.leader_id == 1 && std::string(c.role) == "leader" ? 1 : 2;
    g_view.role = c.role;
    g_view.term = 7;
    g_view.leader_id = c.leader_id;
    g_view.leader_host = c.leader_host;
    g_view.applied_index = 38;
    g_view.members = three_members();
    // Called directly, with no caller identity and no access rules installed; the check of the
    // caller's right is exercised through dispatch_call_as further down.
    admin_replica_status_reply* reply = admin_replica_status_entry(nullptr);
    ASSERT_NE(reply, nullptr) << c.label;
    Decoded got;
    round_trip(reply, &got);
    const admin_replica_status_reply& r = got.reply;
    EXPECT_EQ(r.status, 0) << c.label;
    EXPECT_TRUE(r.replicated) << c.label;
    EXPECT_EQ(r.member_id, g_view.member_id) << c.label;
    EXPECT_STREQ(r.role, c.role) << c.label;
    EXPECT_EQ(r.term, 7u) << c.label;
    EXPECT_EQ(r.leader_id, c.leader_id) << c.label;
    // For the candidate this expects an empty string, not a null pointer, beside a leader_id of 0.
    EXPECT_STREQ(r.leader_host, c.leader_host) << c.label;
    EXPECT_EQ(r.applied_index, 38u) << c.label;
    EXPECT_EQ(r.members_total, 3u) << c.label;
    ASSERT_EQ(r.members.members_len, 3u) << c.label;
    const std::vector<ReplicaMemberView> want = three_members();
    for (u_int i = 0; i < 3; ++i) {
      const admin_replica_member& m = r.members.members_val[i];
      EXPECT_EQ(m.id, want[i].id) << c.label << " member " << i;
      // The member's address is a C string compared with a std::string, so this compares the text
      // and not the pointers.
      EXPECT_EQ(m.address, want[i].address) << c.label << " member " << i;
      EXPECT_EQ(m.role, want[i].role) << c.label << " member " << i;
      EXPECT_EQ(m.applied_index, want[i].applied_index) << c.label << " member " << i;
      EXPECT_EQ(m.lagging != 0, want[i].lagging) << c.label << " member " << i;
    }
  }
}

TEST_F(ReplicaStatusTest, WhatExceedsABoundIsCutAndTheReplyStillEncodes) {
  g_view.replicated = true;
  g_view.member_id = 1;
  // The XDR encoder refuses a string longer than its declared bound, so one uncut field would lose
  // the whole reply, not just its own tail.
  g_view.role = std::string(KESTRUNE_ADMIN_ROLE_MAX + 10, 'r');
  g_view.leader_id = 1;
  // One character over is the smallest excess, which catches a cut that is off by one.
  g_view.leader_host = std::string(KESTRUNE_ADMIN_ADDRESS_MAX + 1, 'h');
  // Ids count up from 1, so the member at index i has id i + 1. If the first ones are kept in
  // order, the last one listed has id KESTRUNE_ADMIN_MEMBERS_MAX, as checked below.
  for (uint64_t id = 1; id <= KESTRUNE_ADMIN_MEMBERS_MAX + 5; ++id) {
    g_view.members.push_back({id, std::string(KESTRUNE_ADMIN_ADDRESS_MAX * 2, 'a'), "voter", id, false});
  }
  admin_replica_status_reply* reply = admin_replica_status_entry(nullptr);
  ASSERT_NE(reply, nullptr);
  Decoded got;
  round_trip(reply, &got);
  EXPECT_EQ(std::string(got.reply.role), std::string(KESTRUNE_ADMIN_ROLE_MAX, 'r'));
  EXPECT_EQ(std::string(got.reply.leader_host).size(), static_cast<size_t>(KESTRUNE_ADMIN_ADDRESS_MAX));
  // The total is the source's own count, taken before the cut, so a client can tell from total and
  // list length that members were left out.
  EXPECT_EQ(got.reply.members_total, KESTRUNE_ADMIN_MEMBERS_MAX + 5u) << "every member counted";
  ASSERT_EQ(got.reply.members.members_len, static_cast<u_int>(KESTRUNE_ADMIN_MEMBERS_MAX)) << "the first listed";
  EXPECT_EQ(got.reply.members.members_val[KESTRUNE_ADMIN_MEMBERS_MAX - 1].id, uint64_t{KESTRUNE_ADMIN_MEMBERS_MAX});
  EXPECT_EQ(std::string(got.reply.members.members_val[0].address).size(),
            static_cast<size_t>(KESTRUNE_ADMIN_ADDRESS_MAX));
}

TEST_F(ReplicaStatusTest, WithoutASourceTheServerIsInNoReplicaSet) {
  set_replica_status_source(nullptr);
  g_view.replicated = true;  // not asked
  g_view.role = "leader";
  admin_replica_status_reply* reply = admin_replica_status_entry(nullptr);
  ASSERT_NE(reply, nullptr);
  Decoded got;
  // An XDR string has no form for a null pointer, so the round trip also shows that the strings
  // nobody set are sent as empty ones.
  round_trip(reply, &got);
  EXPECT_EQ(got.reply.status, 0);
  EXPECT_FALSE(got.reply.replicated);
  EXPECT_STREQ(got.reply.role, "");
  EXPECT_STREQ(got.reply.leader_host, "");
  EXPECT_EQ(got.reply.members.members_len, 0u);

  // A source that says it is in none is answered alike, whatever else it sets.
  set_replica_status_source(&fake_source);
  // The role is still "leader" from above and the members are now filled in, yet neither may reach
  // the reply: the replicated flag alone decides.
  g_view.replicated = false;
  g_view.members = three_members();
  reply = admin_replica_status_entry(nullptr);
  ASSERT_NE(reply, nullptr);
  EXPECT_FALSE(reply->replicated);
  EXPECT_STREQ(reply->role, "");
  EXPECT_EQ(reply->members.members_len, 0u);
}

TEST_F(ReplicaStatusTest, TheCallerNeedsTheReadRightSomewhere) {
  g_view.replicated = true;
  g_view.role = "leader";
  auto rules = std::make_shared<AccessRules>();
  // One database in one home is enough. The procedure names no home, so the read right counts
  // wherever the caller holds it.
  rules->add({"reader", "orders", "ledger.db", rights_closure(kRightRead)});
  // The root rule names only the admin right; the case below passes because rights_closure adds
  // the read right to it.
  rules->add({"root", "*", "", rights_closure(kRightAdmin)});
  access_rules_install(rules);
  struct {
    const char* principal;
    int status;
  } const cases[] = {{"reader", 0}, {"stranger", EACCES}, {"root", 0}};
  for (const auto& c : cases) {
    // The rules are matched on the principal; "stranger" appears in none of them and is the
    // refused case.
    PeerIdentity who;
    who.channel = PeerChannel::kTls;
    who.principal = c.principal;
    who.host = "192.0.2.9";
    ArgumentArea area{};
    auto* reply = static_cast<admin_replica_status_reply*>(
        dispatch_call_as(admin_procedures(), KESTRUNE_ADMIN_REPLICA_STATUS, &area, &who));
    ASSERT_NE(reply, nullptr) << c.principal;
    EXPECT_EQ(reply->status, c.status) << c.principal;
    // A refusal is still a reply, with EACCES in its status and `replicated` left false, so the
    // two fields must agree: true with status 0, false with any other.
    EXPECT_EQ(reply->replicated != 0, c.status == 0) << c.principal << ": a refusal says nothing of the set";
  }
  access_rules_install(nullptr);
}

// Brackets and a port are removed, but an address with several colons and no brackets is kept
// whole. Otherwise "2001:db8::1" would lose its last group as if that were a port.
TEST(ReplicaAddressHost, IsTheHostPartOfAMembersAddress) {
  struct {
    const char* address;
    const char* host;
  } const cases[] = {
      {"192.0.2.1:7100", "192.0.2.1"}, {"db1.example.net:7100", "db1.example.net"},
      {"[2001:db8::1]:7100", "2001:db8::1"}, {"2001:db8::1", "2001:db8::1"},
      {"db1.example.net", "db1.example.net"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replica_address_host(c.address), c.host) << c.address;
}

}  // namespace
}  // namespace kestrune
