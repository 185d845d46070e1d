// Every status a remote call can answer has its own text.
#include <gtest/gtest.h>
#include <kestrune/client.h>

#include <cerrno>
#include <set>
#include <string>

namespace kestrune {
namespace {

// A set holds the texts seen so far, so two codes with one text fail at the second of them. Two
// constants with the same number would fail too, since they would get the same text.
TEST(ClientStrerror, EveryCodeHasADistinctText) {
  // The list is kept by hand: a new code is checked here once it is added. 0 and errno values
  // stand in it because client_strerror takes them as well.
  const int codes[] = {0,
                       KDB_NOTFOUND,
                       KDB_KEYEXIST,
                       KDB_KEYEMPTY,
                       KDB_LOCK_DEADLOCK,
                       KDB_LOCK_NOTGRANTED,
                       KDB_RUNRECOVERY,
                       KDB_OLD_VERSION,
                       KDB_SERVER_UNKNOWN_ID,
                       KDB_SERVER_UNKNOWN_HOME,
                       KDB_SERVER_NOT_LEADER,
                       KDB_SERVER_STALE_HANDLE,
                       KDB_SERVER_OUTCOME_UNKNOWN,
                       KDB_CLIENT_DISCONNECTED,
                       KDB_CLIENT_TIMEDOUT,
                       KDB_CLIENT_NOSERVER,
                       KDB_CLIENT_UNSUPPORTED,
                       KDB_CLIENT_PROTOCOL,
                       KDB_CLIENT_REFUSED,
                       KDB_CLIENT_OUTCOME_UNKNOWN,
                       KDB_CLIENT_NO_LEADER,
                       EINVAL,
                       ENOENT};
  std::set<std::string> seen;
  for (int code : codes) {
    // Copied into a string so that the set compares the characters, not the pointers returned.
    std::string text = client_strerror(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_TRUE(seen.insert(text).second) << code << " shares its text: " << text;
  }
  EXPECT_STREQ(client_strerror(-12345), "Unknown error code");
  EXPECT_STREQ(client_strerror(KDB_SERVER_NOT_LEADER),
               "KDB_SERVER_NOT_LEADER: this member of the replica set does not lead it; the leader is named by "
               "replica_status");
}

// A caller gets one int whichever side failed, so the ranges must not overlap. Both bounds are
// strict: a client code equal to KDB_OLD_VERSION or KDB_SERVER_UNKNOWN_ID fails.
TEST(ClientCodes, StayOutsideTheLibrarysAndTheServersCodes) {
  for (int code : {KDB_CLIENT_DISCONNECTED, KDB_CLIENT_TIMEDOUT, KDB_CLIENT_NOSERVER, KDB_CLIENT_UNSUPPORTED,
                   KDB_CLIENT_PROTOCOL, KDB_CLIENT_REFUSED, KDB_CLIENT_OUTCOME_UNKNOWN, KDB_CLIENT_NO_LEADER}) {
    EXPECT_LT(code, KDB_OLD_VERSION) << code;
    EXPECT_GT(code, KDB_SERVER_UNKNOWN_ID) << code;
  }
}

}  // namespace
}  // namespace kestrune
