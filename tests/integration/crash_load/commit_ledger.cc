/*
 * Builds the records that a client's transaction writes and checks a database's contents against
 * what the clients were told. Every key and value is computed from the client number, the tag and
 * the slot alone, so the checker recomputes what should be there and the ledgers need to keep only
 * tags. Writer and checker must therefore go through the same functions. The check takes each
 * client in turn, compares its log records with its ledger, picks the latest tag from them and
 * holds head and slots against that tag. Whatever no client accounts for is reported at the end.
 */
#include "commit_ledger.h"

#include <cstdint>
#include <cstdio>

namespace kestrune::test {
namespace {

// The slash closes the number, so a scan by prefix for client 10, "c10/", does not run into the
// keys of client 100, "c100/".
std::string client_prefix(int client) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "c%02d/", client);
  return buf;
}

// Passing an earlier result as hash carries on from it, so hashing a and then b equals hashing a +
// b. The bytes are taken as unsigned so that values above 127 do not sign-extend, and the product
// wraps modulo 2^64.
uint64_t fnv1a(const std::string& bytes, uint64_t hash = 1469598103934665603ull) {
  for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
  return hash;
}

std::string hex(uint64_t value) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(value));
  return buf;
}

// Bytes that differ with client, tag and position, so that a record moved
// or cut short does not match.
std::string filler(const std::string& seed, size_t length) {
  std::string out;
  uint64_t h = fnv1a(seed);
  // Each round adds 16 hex digits and feeds the hash back into itself. For length 200 that is 13
  // rounds, 208 characters, cut back to 200 below.
  while (out.size() < length) {
    h = fnv1a(hex(h), h);
    out += hex(h);
  }
  out.resize(length);
  return out;
}

// Computed from the values the slots should hold, in slot order, and not from stored ones.
uint64_t slot_checksum(int client, const std::string& tag) {
  uint64_t h = fnv1a(tag);
  for (int j = 0; j < kSlots; ++j) h = fnv1a(slot_value(client, j, tag), h);
  return h;
}

// The tag a slot or head value carries: everything before the first space.
std::string tag_of(const std::string& value) { return value.substr(0, value.find(' ')); }

}  // namespace

// The zero padding makes string order equal numeric order, "0001.0000002" before "0001.0000010".
// The checker relies on this to find the latest transaction; it holds up to cycle 9999 and
// sequence 9999999.
std::string transaction_tag(unsigned cycle, unsigned sequence) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u.%07u", cycle, sequence);
  return buf;
}

std::string log_key(int client, const std::string& tag) { return client_prefix(client) + "log/" + tag; }
std::string slot_key(int client, int slot) { return client_prefix(client) + "slot/" + std::to_string(slot); }
std::string head_key(int client) { return client_prefix(client) + "head"; }

std::string log_value(int client, const std::string& tag) {
  return tag + " " + filler(client_prefix(client) + tag, 200);
}
// The filler grows with the slot, 40, 70, 100 and 130 characters, and is seeded with the slot's
// key, so a value stored under the wrong slot does not match.
std::string slot_value(int client, int slot, const std::string& tag) {
  return tag + " " + filler(slot_key(client, slot) + tag, 40 + 30 * slot);
}
std::string head_value(int client, const std::string& tag) { return tag + " " + hex(slot_checksum(client, tag)); }

std::vector<std::pair<std::string, std::string>> log_and_head_records(int client, const std::string& tag) {
  return {{log_key(client, tag), log_value(client, tag)}, {head_key(client), head_value(client, tag)}};
}

std::vector<std::pair<std::string, std::string>> slot_records(int client, const std::string& tag) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int j = 0; j < kSlots; ++j) out.emplace_back(slot_key(client, j), slot_value(client, j, tag));
  return out;
}

// The index in ledgers is the client number. The order of the problems matters to callers that
// look at the first one: for each client lost or altered commits, then visible transactions, head
// and slots, with unexplained records last.
std::vector<std::string> ledger_violations(const std::map<std::string, std::string>& records,
                                           const std::vector<ClientLedger>& ledgers) {
  std::vector<std::string> problems;
  std::set<std::string> explained;
  for (int c = 0; c < static_cast<int>(ledgers.size()); ++c) {
    const ClientLedger& ledger = ledgers[c];
    const std::string prefix = client_prefix(c);
    for (const std::string& tag : ledger.acknowledged) {
      auto it = records.find(log_key(c, tag));
      if (it == records.end()) {
        problems.push_back("acknowledged commit " + prefix + tag + " is missing");
      } else if (it->second != log_value(c, tag)) {
        problems.push_back("acknowledged commit " + prefix + tag + " reads back altered");
      }
    }
    // The latest transaction present by its log record must be the one that
    // wrote head and every slot.
    std::string latest;
    const std::string log_prefix = prefix + "log/";
    for (auto it = records.lower_bound(log_prefix); it != records.end() && it->first.starts_with(log_prefix); ++it) {
      // Marked before it is judged, so that a faulty log record is not reported a second time as
      // written by nobody.
      explained.insert(it->first);
      const std::string tag = it->first.substr(log_prefix.size());
      if (ledger.absent.count(tag) != 0) {
        problems.push_back("transaction " + prefix + tag + " was never acknowledged but is visible");
      } else if (ledger.acknowledged.count(tag) == 0 && ledger.in_flight.count(tag) == 0) {
        problems.push_back("transaction " + prefix + tag + " was never made but is visible");
      } else if (it->second != log_value(c, tag)) {
        problems.push_back("transaction " + prefix + tag + " reads back altered");
      }
      // A tag just reported as faulty still counts as the latest. One visible log record of an
      // aborted transaction thus also brings a complaint about head and one for each of the four
      // slots.
      latest = tag;  // the map is sorted, and tags sort in the order they were made
    }
    auto head = records.find(head_key(c));
    if (head != records.end()) explained.insert(head->first);
    if (latest.empty()) {
      if (head != records.end()) problems.push_back(prefix + "head " + head->second + " without any transaction");
      // Slots are not looked at here and stay unexplained, so any that exist without a log record
      // are reported by the last loop.
      continue;
    }
    if (head == records.end()) {
      problems.push_back(prefix + "head missing, latest transaction " + latest);
    } else if (head->second != head_value(c, latest)) {
      problems.push_back(prefix + "head " + head->second + " disagrees with latest transaction " + latest);
    }
    for (int j = 0; j < kSlots; ++j) {
      auto slot = records.find(slot_key(c, j));
      if (slot == records.end()) {
        problems.push_back(slot_key(c, j) + " missing, latest transaction " + latest);
        continue;
      }
      explained.insert(slot->first);
      // If the log of 0001.0000003 is present but slot 0 was last written by 0001.0000002, this
      // reports the older tag and shows a transaction seen in part.
      if (slot->second != slot_value(c, j, latest)) {
        problems.push_back(slot_key(c, j) + " holds " + tag_of(slot->second) + ", latest transaction " + latest);
      }
    }
  }
  for (const auto& [key, value] : records) {
    if (explained.count(key) == 0) problems.push_back("record " + key + " written by nobody");
  }
  return problems;
}

}  // namespace kestrune::test
