// The service-interface server library: every public header, and the
// library's start and end.
#ifndef HOX_HOX_H
#define HOX_HOX_H

#include <hox/HoxElement.h>
#include <hox/HoxElementRef.h>
#include <hox/HoxElementRefResolver.h>
#include <hox/HoxElementRemoteRef.h>
#include <hox/HoxErrorCode.h>
#include <hox/HoxException.h>
#include <hox/HoxObject.h>
#include <hox/HoxPagingParam.h>
#include <hox/HoxQueryOption.h>
#include <hox/HoxRequest.h>
#include <hox/HoxResponse.h>
#include <hox/HoxServer.h>
#include <hox/WsResource.h>
#include <hox/WsService.h>
#include <hox/WsSubscription.h>
#include <hox/util/StringUtil.h>
#include <hox/util/TimedReadWriteLock.h>

// The server side uses the client library's connect option (DEFAULT_USER).
#include <hoxc/HoxClientConnectOption.h>

/// Sets the trace category and subcategory of the library's lines through
/// qd_log_print (default 0xA00 and 0x300). Call before hox_init.
void hox_log_id(int category, int subcategory);
/// Starts the library: initialises the network layer, ignores SIGPIPE and
/// blocks SIGINT and SIGTERM in the calling thread (and so in every thread
/// made after), so that HoxServer::waitForTerminationRequest receives them.
/// Call first in main, before any thread starts. Returns 0.
int hox_init(int argc, char** argv);
/// Ends the library; `flags` is not used. Returns 0.
int hox_done(int flags);

#endif
