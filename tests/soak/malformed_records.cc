#include "malformed_records.h"

#include "tests/integration/transport/raw_rpc.h"

namespace kestrune::test {
namespace {

constexpr uint32_t kRequestLimit = 64u << 20;

std::string random_bytes(std::mt19937& random, size_t length) {
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace

MalformedRecord malformed_record(std::mt19937& random, uint32_t xid, const GeneratedCall& valid) {
  using After = MalformedRecord::After;
  CallFields call;
  call.xid = xid;
  call.procedure = valid.procedure;
  call.arguments = valid.arguments;
  switch (random() % 12) {
    case 0:
      call.rpc_version = random() % 2 == 0 ? 3 : random();
      return {"rpc version", as_record(call_message(call)), After::kReply, "denied RPC_MISMATCH"};
    case 1:
      call.program = random() % 2 == 0 ? 100000 : random();
      return {"program", as_record(call_message(call)), After::kReply, "PROG_UNAVAIL"};
    case 2:
      call.version = random() % 2 == 0 ? 2 : random();
      return {"program version", as_record(call_message(call)), After::kReply, "PROG_MISMATCH"};
    case 3:
      call.procedure = random() % 2 == 0 ? 39 : 39 + random() % 100000;
      return {"procedure", as_record(call_message(call)), After::kReply, "PROC_UNAVAIL"};
    case 4:
      call.credential_flavor = random() % 2 == 0 ? 3 : 6 + random() % 1000;
      call.credential = random_bytes(random, random() % 40);
      return {"credential", as_record(call_message(call)), After::kReply, "denied AUTH_ERROR"};
    case 5:
      // Arguments cut anywhere can never decode; bytes after whole
      // arguments are left unread.
      if (random() % 2 == 0) {
        call.arguments.resize(random() % call.arguments.size());
        return {"arguments cut short", as_record(call_message(call)), After::kReply, "GARBAGE_ARGS"};
      }
      call.arguments += xdr_word(0xfffffff0u - random() % 1000);
      return {"bytes after the arguments", as_record(call_message(call)), After::kAnything};
    case 6:
      call.arguments = random_bytes(random, random() % 200);
      return {"garbage arguments", as_record(call_message(call)), After::kAnything};
    case 7: {
      // A fragment announces more than is sent before the hang-up.
      std::string record = as_record(call_message(call));
      record.resize(4 + random() % (record.size() - 3));
      return {"cut fragment", record, After::kHangUp};
    }
    case 8: {
      // A fragment that announces more than the request limit; now and
      // then a record of many whole fragments that grows past it; else
      // large fragments announced and cut short.
      const uint32_t length = kRequestLimit + 1 + random() % 1000;
      if (random() % 2 == 0) return {"fragment over the limit", xdr_word(0x80000000u | length), After::kClosed};
      std::string fragments;
      if (random() % 40 == 0) {
        const std::string fragment = xdr_word(1u << 20) + std::string(1u << 20, 'x');
        for (uint32_t sent = 0; sent <= kRequestLimit + (1u << 20); sent += 1u << 20) fragments += fragment;
        return {"record over the limit", fragments, After::kClosed};
      }
      for (int i = 0; i < 3; ++i) fragments += xdr_word(kRequestLimit / 2) + std::string(1 << 16, 'x');
      return {"large fragments cut short", fragments, After::kHangUp};
    }
    case 9:
      // A header too short to hold a call, or a reply where a call belongs.
      if (random() % 2 == 0) return {"short header", as_record(random_bytes(random, random() % 24)), After::kAnything};
      return {"reply message", as_record(xdr_word(xid) + xdr_word(1) + xdr_word(0) + xdr_word(0)), After::kAnything};
    case 10: {
      // The call sent in many small fragments, some empty: well-formed.
      std::string message = call_message(call), record;
      size_t at = 0;
      while (at < message.size()) {
        const size_t n = std::min<size_t>(random() % 9, message.size() - at);
        record += xdr_word(static_cast<uint32_t>(n) | (at + n == message.size() ? 0x80000000u : 0));
        record.append(message, at, n);
        at += n;
      }
      return {"tiny fragments", record, After::kReply, "SUCCESS"};
    }
    default:
      return {"garbage stream", random_bytes(random, 1 + random() % 300), After::kAnything};
  }
}

}  // namespace kestrune::test
