// What replica-status prints for a member of a replica set: the member's
// line, the leader, and one row per member, with the leader and a member
// not catching up marked; the server's texts escaped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "replica_status_command.h"

namespace kestrune::tools {
namespace {

// Captures the output in memory. open_memstream sets text and size only on a flush or close, so
// the stream is closed before they are read. The buffer is malloc'd, hence the copy into a string
// and the free.
std::string printed(const std::string& name, const ReplicaStatusReport& report) {
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  print_replica_status(name, report, out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

// A complete report that the tests use as it is or alter. members_total equals the number of rows,
// so no line about unlisted members is due. Member 3 has applied 0 and its last field set, which
// prints as "-" and "not catching up".
ReplicaStatusReport follower() {
  ReplicaStatusReport r;
  r.replicated = true;
  r.member_id = 2;
  r.role = "follower";
  r.term = 7;
  r.leader_id = 1;
  r.leader_host = "db1.example.net";
  r.applied_index = 1200;
  r.members = {{1, "db1.example.net:7100", "voter", 1234, false},
               {2, "db2.example.net:7100", "voter", 1200, false},
               {3, "db3.example.net:7100", "voter", 0, true}};
  r.members_total = 3;
  return r;
}

TEST(ReplicaStatusPrint, AFollowerShowsItsLeaderAndTheMembers) {
  EXPECT_EQ(printed("db2", follower()),
            "db2: member 2, follower, term 7, applied 1200\n"
            "leader: member 1 at db1.example.net\n"
            "ID     ROLE     APPLIED      ADDRESS\n"
            "1      voter    1234         db1.example.net:7100  (leader)\n"
            "2      voter    1200         db2.example.net:7100\n"
            "3      voter    -            db3.example.net:7100  not catching up\n");
}

TEST(ReplicaStatusPrint, NoLeaderKnownMembersNotListedAndEscapedTexts) {
  ReplicaStatusReport r = follower();
  // The hex escape ends at the bracket, so the role holds one byte 0x1b, which must come out as
  // the four visible characters \x1b.
  r.role = "candidate\x1b[2J";
  // A leader id of 0 means none is known; member 1 keeps its row but loses its "(leader)" mark.
  r.leader_id = 0;
  r.leader_host.clear();
  // One row of a stated total of 5 remains, which gives 5 - 1 = 4 members not listed.
  r.members.resize(1);
  r.members_total = 5;
  EXPECT_EQ(printed("db2", r),
            "db2: member 2, candidate\\x1b[2J, term 7, applied 1200\n"
            "leader: none known\n"
            "ID     ROLE     APPLIED      ADDRESS\n"
            "1      voter    1234         db1.example.net:7100\n"
            "(4 more members not listed)\n");
  // A default-constructed report counts as not replicated and prints one line, without leader or
  // table.
  EXPECT_EQ(printed("localhost", ReplicaStatusReport{}),
            "localhost: not in a replica set (a single server: it serves every call itself)\n");
}

}  // namespace
}  // namespace kestrune::tools
