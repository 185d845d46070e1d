// What the crash test's clients write and what they were told, and the
// check of a restarted server's records against it.
//
// Each transaction of client c, tagged T (cycle and sequence number, so
// that tags sort in the order the client made them), writes
//   c<c>/log/<T>    its own record, payload(c, T)
//   c<c>/slot/<j>   for every j < kSlots: T and a value derived from it
//   c<c>/head       T and a checksum of the slot values
// so that every transaction overwrites the slots and head of the one before:
// a transaction seen in part (its log without its slots, or the slots of two
// transactions) shows as a head, slot and log that disagree.
#ifndef KESTRUNE_TESTS_CRASH_LOAD_COMMIT_LEDGER_H
#define KESTRUNE_TESTS_CRASH_LOAD_COMMIT_LEDGER_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrune::test {

constexpr int kSlots = 4;

std::string transaction_tag(unsigned cycle, unsigned sequence);
std::string log_key(int client, const std::string& tag);
std::string slot_key(int client, int slot);
std::string head_key(int client);
std::string log_value(int client, const std::string& tag);
std::string slot_value(int client, int slot, const std::string& tag);
std::string head_value(int client, const std::string& tag);

// The records one transaction writes besides its slots: its log and head.
std::vector<std::pair<std::string, std::string>> log_and_head_records(int client, const std::string& tag);
std::vector<std::pair<std::string, std::string>> slot_records(int client, const std::string& tag);

// What one client knows of its transactions, over every cycle of a run.
struct ClientLedger {
  std::set<std::string> acknowledged;  // commit answered 0: must be there, whole
  std::set<std::string> in_flight;     // commit sent, no answer before the server died: whole or absent
  std::set<std::string> absent;        // aborted, failed, or ended before its commit was sent
};

// Every disagreement between the records a restarted server holds and what
// the clients were told; empty when the records are sound.
std::vector<std::string> ledger_violations(const std::map<std::string, std::string>& records,
                                           const std::vector<ClientLedger>& ledgers);

}  // namespace kestrune::test

#endif
