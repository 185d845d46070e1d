// What every procedure shares: the frame around its body (the static reply
// and the release of what the previous reply holds), finding the handles a
// request names, the empty-text rule, the library records built from a
// request, and the placing of result bytes into a reply.
#ifndef KESTRUNE_PROCS_FRAME_H
#define KESTRUNE_PROCS_FRAME_H

#include <kestrune/store.h>

#include <cstdint>

#include "handles/handle_table.h"
#include "rpc_records.h"

namespace kestrune {

// The static reply of one procedure. A reply that holds no memory keeps
// between calls whatever the last body wrote: a failure writes the status
// alone. A body that leaves memory in the reply marks the frame: with
// free_on_next_call when the memory is the reply's own (result bytes or a
// statistics list, released by the next call of the procedure), with
// empty_on_next_call when it is borrowed (bytes the library keeps, only
// good until the reply is sent). Either way the next call starts from an
// empty reply.
//
// A reply may have to wait for an outcome that is known only later: the
// frame's ticket and home say what for (ReplyTicket), and serve_procedure
// hands them to the dispatcher.
template <typename Reply>
struct ReplyFrame {
  Reply reply;
  int free_on_next_call;
  int empty_on_next_call;
  // The commit group that a commit of the body joined (0: none): the
  // reply's success stands only once the group is stored. Taken from the
  // store by serve_procedure after the body, so that no commit a body
  // makes, on its own or through the library, goes without its ticket.
  uint64_t ticket;
  // The home the body committed to, when it knows it; or, with
  // waits_for_home set, the home whose committed state its reply reports,
  // which then waits for the newest ticket of that home not yet settled.
  // Both cleared before every call.
  Environment* home;
  int waits_for_home;
};

// What the reply of the call just served waits for, as its frame left it.
struct ReplyTicket {
  uint64_t ticket = 0;
  Environment* home = nullptr;
  bool waits_for_home = false;
};

// The commit group joined since the last call (kdb_commit_group_joined);
// each call starts afresh.
uint64_t take_commit_ticket();
// Stores what the reply served last waits for; take_reply_ticket answers
// it once and clears it. Every entry stores it (serve_procedure), so a
// dispatcher that takes it after each entry never sees another call's.
void publish_reply_ticket(const ReplyTicket& ticket);
ReplyTicket take_reply_ticket();

// The frame of every entry: releases what the previous reply owns (with
// the reply's codec) and empties a marked reply, clears the marks, runs the
// body on the decoded request, publishes the reply's ticket, and answers
// the static reply, which lives for the whole process.
template <typename Msg, typename Reply, bool_t (*ReplyCodec)(XDR*, Reply*),
          void (*Body)(const Msg&, ReplyFrame<Reply>&)>
Reply* serve_procedure(Msg* request) {
  static ReplyFrame<Reply> frame;
  if (frame.free_on_next_call != 0) {
    xdr_free(reinterpret_cast<xdrproc_t>(ReplyCodec), reinterpret_cast<char*>(&frame.reply));
  }
  if (frame.free_on_next_call != 0 || frame.empty_on_next_call != 0) frame.reply = Reply{};
  frame.free_on_next_call = 0;
  frame.empty_on_next_call = 0;
  frame.home = nullptr;
  frame.waits_for_home = 0;
  (void)take_commit_ticket();  // forgets commits made outside any call
  Body(*request, frame);
  frame.ticket = take_commit_ticket();
  publish_reply_ticket(ReplyTicket{frame.ticket, frame.home, frame.waits_for_home != 0});
  return &frame.reply;
}

// Fills a new entry once the library call that made its object has
// succeeded, and charges it to the calling client (client_quota_charge). It
// lives in its activity owner's home, and inherits the rights of its parent
// (a transaction without one: its environment's); an environment's and a
// database's rights are recorded when they are opened.
void fill_new_entry(handle_entry* entry, uint32_t kind, void* object, handle_entry* parent,
                    handle_entry* activity_owner);

// Finds the live entry with that id and touches it. Answers it when its kind
// is `kind`; otherwise answers null and stores ERR_UNKNOWN_ID in *status (an
// entry of another kind is touched but never used).
handle_entry* find_and_touch(int32_t id, uint32_t kind, int* status);

// find_and_touch for the handle a call works on: also answers null, with
// EACCES in *status, when the rights recorded on the entry lack the right
// the call's procedure needs (handles/caller_rights.h). The other handles
// a call names (its optional transaction, a parent) need only be the
// caller's.
handle_entry* find_target(int32_t id, uint32_t kind, int* status);

// The empty-text rule: an empty text reaches the body as absent.
inline const char* text_or_absent(const char* text) {
  return text == nullptr || text[0] == '\0' ? nullptr : text;
}

// The flag word of a result record: 2, or 6 when the client asked for a
// partial record (bit 4).
inline uint32_t result_flag_word(uint32_t client_flags) {
  return (client_flags & KDB_DBT_PARTIAL) != 0 ? (KDB_DBT_MALLOC | KDB_DBT_PARTIAL) : KDB_DBT_MALLOC;
}

// The flag word of a result record that the reply only borrows: 0, or 4
// when the client asked for a partial record. The library then leaves the
// bytes in memory of the handle's own, good until the handle's next call.
inline uint32_t borrowed_result_flag_word(uint32_t client_flags) { return client_flags & KDB_DBT_PARTIAL; }

// A library record from a request's byte array and partial window.
inline Datum make_datum(const char* bytes, u_int size, uint32_t dlen, uint32_t doff, uint32_t flags) {
  Datum d{};
  d.data = const_cast<char*>(bytes);
  d.size = size;
  d.dlen = dlen;
  d.doff = doff;
  d.flags = flags;
  return d;
}

// A reply byte array as rpcgen lays it out.
struct ReplyBytes {
  u_int* len;
  char** val;
};

// Puts the bytes of a result record into a reply field: the library's own
// allocation as it is, or a copy (from __os_malloc with env as context) when
// the record still points at the request's bytes. Answers 0, or the
// allocation's error code with the field left empty.
int place_result(Environment* env, const Datum& result, const char* request_bytes, ReplyBytes field);

// Empties a reply byte array (length 0, no bytes).
inline void clear_bytes(ReplyBytes field) {
  *field.len = 0;
  *field.val = nullptr;
}

}  // namespace kestrune

#endif
