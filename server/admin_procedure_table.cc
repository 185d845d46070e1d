// The administration program's table: rows of the same shape as the
// database program's, served by the same dispatcher. Every one of them asks
// for the administrator's right, the replica set's status too: it is read
// by the same callers as the server's figures.
#include "admin/admin_entries.h"
#include "platform/codec.h"
#include "server/principals_report.h"
#include "server/procedure_table.h"
#include "server/replica_change.h"
#include "server/replica_status.h"

namespace kestrune {
namespace {

// A row's index is its procedure number, so a row put in or taken out before the end would send
// later numbers to the wrong entries. Row 0 has no codecs and no entry because dispatch_from_table
// answers number 0 before it looks up a row. In the other rows the codecs and the types given to
// call_entry must describe the same arguments and reply, since the dispatcher passes both between
// them untyped.
const ProcedureRow kAdminRows[] = {
    ProcedureRow{nullptr, nullptr, nullptr, "null", KPROC_ADMIN, nullptr},
    ProcedureRow{void_codec(), codec_of(xdr_admin_figures_reply),
                 &call_entry<void, admin_figures_reply, admin_figures_entry>, "figures", KPROC_ADMIN, nullptr},
    ProcedureRow{codec_of(xdr_admin_backup_begin_args), codec_of(xdr_admin_backup_begin_reply),
                 &call_entry<admin_backup_begin_args, admin_backup_begin_reply, admin_backup_begin_entry>,
                 "backup_begin", KPROC_ADMIN, nullptr},
    ProcedureRow{codec_of(xdr_admin_backup_chunk_args), codec_of(xdr_admin_backup_chunk_reply),
                 &call_entry<admin_backup_chunk_args, admin_backup_chunk_reply, admin_backup_chunk_entry>,
                 "backup_chunk", KPROC_ADMIN, nullptr},
    ProcedureRow{codec_of(xdr_admin_backup_end_args), codec_of(xdr_int),
                 &call_entry<admin_backup_end_args, int, admin_backup_end_entry>, "backup_end", KPROC_ADMIN, nullptr},
    ProcedureRow{void_codec(), codec_of(xdr_admin_principals_reply),
                 &call_entry<void, admin_principals_reply, admin_principals_entry>, "principals", KPROC_ADMIN, nullptr},
    ProcedureRow{void_codec(), codec_of(xdr_admin_replica_status_reply),
                 &call_entry<void, admin_replica_status_reply, admin_replica_status_entry>, "replica_status",
                 KPROC_READS, nullptr},
    ProcedureRow{codec_of(xdr_admin_replica_change_args), codec_of(xdr_int),
                 &call_entry<admin_replica_change_args, int, admin_replica_change_entry>, "replica_change",
                 KPROC_ADMIN, nullptr},
};
// Pins the numbers the row order relies on, so a renumbered procedure stops the build. Only the
// constants are compared: a row that moves has to be checked by hand.
static_assert(KESTRUNE_ADMIN_FIGURES == 1 && KESTRUNE_ADMIN_BACKUP_BEGIN == 2 && KESTRUNE_ADMIN_BACKUP_CHUNK == 3 &&
                  KESTRUNE_ADMIN_BACKUP_END == 4 && KESTRUNE_ADMIN_PRINCIPALS == 5 &&
                  KESTRUNE_ADMIN_REPLICA_STATUS == 6 && KESTRUNE_ADMIN_REPLICA_CHANGE == 7,
              "the rows are placed by procedure number");

// The second value is the highest number served, 7 here, and has to grow with the rows. With
// works_on_handles false, the dispatcher skips the call count, the charge to a connection, the
// reply ticket and the timeout sweep.
const ProcedureTable kAdminProcedures{kAdminRows, KESTRUNE_ADMIN_REPLICA_CHANGE, false};

}  // namespace

const ProcedureTable& admin_procedures() { return kAdminProcedures; }

}  // namespace kestrune
