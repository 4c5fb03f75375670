// The log interfaces' managers: pages of the log report for administrators (log/report.h), in
// the current entry forms and those of release 1.1, and the log's cleanup (a protected change).
#pragma once

#include "idl/ls.h"
#include "idl/ls_log.h"
#include "rpc/interface.h"

namespace tally {

// A name list whose filter is on must hold its last index: last + 1 names at most the count
// sent (at most 10); otherwise the fault "invalid array bound", before any record is read.
void ls_Log_Rpt(handle_t h, ls_Log_Rpt_op::args& a);
// The same page without the records of shared grants joined and released (actions 7 and 8).
void ls_Log_Rpt_11(handle_t h, ls_Log_Rpt_11_op::args& a);
void ls_Cleanup_Log(handle_t h, ls_Cleanup_Log_op::args& a);
// The report of release 1.0: always the fault ls_obsolete_operation.
void ls_Log_Rpt10(handle_t h, ls_Log_Rpt10_op::args& a);

}  // namespace tally
