/* Umbrella header of libyom_httptrans: include this and link -lyom_httptrans. */
#ifndef YOM_HTTPTRANS_H
#define YOM_HTTPTRANS_H

#include "httptrans/http_types.h"
#include "httptrans/http_helpers.h"
#include "httptrans/http_engine.h"
#include "httptrans/http_tls.h"
#include "httptrans/http_exec.h"
#include "httptrans/http_file.h"
#include "httptrans/yom_http_types.h"
#include "httptrans/yom_http_secret.h"
#include "httptrans/yom_http.h"
#include "httptrans/httpapi.h"
#include "httptrans/yom_http_crl.h"
#include "httptrans/yom_http_trans_service.h"
#include "httptrans/yom_websocket.h"

#endif /* YOM_HTTPTRANS_H */
