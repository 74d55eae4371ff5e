// The service-interface client library: every public header, and the
// library's trace set-up.
#ifndef HOXC_HOXC_H
#define HOXC_HOXC_H

#include <hoxc/AbsWsSubscribeMessageCallback.h>
#include <hoxc/HoxClient.h>
#include <hoxc/HoxClientConnectOption.h>
#include <hoxc/HoxClientException.h>
#include <hoxc/HoxClientFactory.h>
#include <hoxc/HoxClientRequest.h>
#include <hoxc/HoxServerResponse.h>
#include <hoxc/WsClient.h>
#include <hoxc/WsClientMessage.h>
#include <hoxc/WsClientMessageCallback.h>
#include <hoxc/WsEventHandler.h>
#include <hoxc/WsSubscribeClient.h>
#include <hoxc/WsSubscribeClientFactory.h>
#include <hoxc/WsSubscribeCondition.h>

/// Sets the trace category and subcategory under which the client library
/// writes its lines through qd_log_print (default 0x800 and 0). Call once at
/// start, before the first client is made.
void hoxc_log_id(int category, int subcategory);

#endif
