/*
 * Answers one call of the administration program: the procedure number picks a function that
 * decodes the arguments, does the work and sends the result. A backup's failure travels as a
 * status inside an ordinary reply, while RPC errors stand for undecodable arguments, figures that
 * could not be gathered, unknown procedures and results that could not be sent. Nothing is kept
 * here between calls; a backup's progress lives in its session.
 */
#include "server/admin_dispatch.h"

#include <memory>
#include <new>

#include "admin_records.h"
#include "platform/codec.h"
#include "server/admin_figures.h"
#include "server/backup_sessions.h"

namespace {

// A false return means the reply was not encoded or queued. The error reply is much smaller, so it
// may still go out where a large result was refused, and the client need not wait for its timeout.
void send_or_fail(SVCXPRT* transport, xdrproc_t codec, void* reply) {
  if (!svc_sendreply(transport, codec, static_cast<char*>(reply))) svcerr_systemerr(transport);
}

// On false the error reply has already been sent, so the caller just returns. args must come in
// zeroed, because XDR decoding allocates for a null pointer but writes through one that is set.
template <class Args>
bool take_args(SVCXPRT* transport, bool_t (*codec)(XDR*, Args*), Args* args) {
  if (svc_getargs(transport, kestrune::codec_of(codec), reinterpret_cast<caddr_t>(args))) return true;
  svcerr_decode(transport);
  return false;
}

// Releases what decoding allocated, such as the home's name.
template <class Args>
void free_args(SVCXPRT* transport, bool_t (*codec)(XDR*, Args*), Args* args) {
  (void)svc_freeargs(transport, kestrune::codec_of(codec), reinterpret_cast<caddr_t>(args));
}

void serve_figures(SVCXPRT* transport) {
  if (!svc_getargs(transport, kestrune::void_codec(), nullptr)) {
    svcerr_decode(transport);
    return;
  }
  // The object must outlive the send, since the reply points into its lists. A failed allocation
  // gives null here and ends as SYSTEM_ERR instead of an exception.
  std::unique_ptr<kestrune::AdminFigures> figures(new (std::nothrow) kestrune::AdminFigures);
  if (figures == nullptr || figures->gather() != 0) {
    svcerr_systemerr(transport);
    return;
  }
  send_or_fail(transport, kestrune::codec_of(xdr_admin_figures_reply), figures->reply());
}

void serve_backup_begin(SVCXPRT* transport) {
  admin_backup_begin_args args{};
  if (!take_args(transport, xdr_admin_backup_begin_args, &args)) return;
  admin_backup_begin_reply reply{};
  reply.status = kestrune::backup_begin(args.home, &reply.session, &reply.data_bytes);
  // The reply holds a status and numbers but no pointer into args, so the arguments can go before
  // it is sent.
  free_args(transport, xdr_admin_backup_begin_args, &args);
  send_or_fail(transport, kestrune::codec_of(xdr_admin_backup_begin_reply), &reply);
}

void serve_backup_chunk(SVCXPRT* transport) {
  admin_backup_chunk_args args{};
  if (!take_args(transport, xdr_admin_backup_chunk_args, &args)) return;
  admin_backup_chunk_reply reply{};
  kestrune::backup_chunk(args.session, args.offset, args.max_bytes, &reply);
  // The reply's bytes belong to the session; encoding copies them out.
  send_or_fail(transport, kestrune::codec_of(xdr_admin_backup_chunk_reply), &reply);
}

void serve_backup_end(SVCXPRT* transport) {
  admin_backup_end_args args{};
  if (!take_args(transport, xdr_admin_backup_end_args, &args)) return;
  int status = kestrune::backup_end(args.session);
  send_or_fail(transport, kestrune::codec_of(xdr_int), &status);
}

}  // namespace

extern "C" void admin_dispatch_request(struct svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case KESTRUNE_ADMIN_NULL:
      if (!svc_getargs(transport, kestrune::void_codec(), nullptr)) {
        svcerr_decode(transport);
        return;
      }
      (void)svc_sendreply(transport, kestrune::void_codec(), nullptr);
      return;
    case KESTRUNE_ADMIN_FIGURES: serve_figures(transport); return;
    case KESTRUNE_ADMIN_BACKUP_BEGIN: serve_backup_begin(transport); return;
    case KESTRUNE_ADMIN_BACKUP_CHUNK: serve_backup_chunk(transport); return;
    case KESTRUNE_ADMIN_BACKUP_END: serve_backup_end(transport); return;
    default: svcerr_noproc(transport); return;
  }
}
