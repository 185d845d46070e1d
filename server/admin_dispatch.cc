#include "server/admin_dispatch.h"

#include <memory>
#include <new>

#include "admin_records.h"
#include "platform/codec.h"
#include "server/admin_figures.h"

extern "C" void admin_dispatch_request(struct svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case KESTRUNE_ADMIN_NULL:
    case KESTRUNE_ADMIN_FIGURES:
      break;
    default:
      svcerr_noproc(transport);
      return;
  }
  if (!svc_getargs(transport, kestrune::void_codec(), nullptr)) {
    svcerr_decode(transport);
    return;
  }
  if (request->rq_proc == KESTRUNE_ADMIN_NULL) {
    (void)svc_sendreply(transport, kestrune::void_codec(), nullptr);
    return;
  }
  std::unique_ptr<kestrune::AdminFigures> figures(new (std::nothrow) kestrune::AdminFigures);
  if (figures == nullptr || figures->gather() != 0) {
    svcerr_systemerr(transport);
    return;
  }
  if (!svc_sendreply(transport, kestrune::codec_of(xdr_admin_figures_reply),
                     reinterpret_cast<char*>(figures->reply()))) {
    svcerr_systemerr(transport);
  }
}
