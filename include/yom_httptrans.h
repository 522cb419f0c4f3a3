/* Umbrella header of libyom_httptrans: include this and link -lyom_httptrans. */
#ifndef YOM_HTTPTRANS_H
#define YOM_HTTPTRANS_H

#include "httptrans/http_types.h"
#include "httptrans/http_helpers.h"

#endif /* YOM_HTTPTRANS_H */
