// The printing forms of the client error texts: the text goes to the report channel, a
// host program has no console to print it on.
#include "Internal.h"

extern "C" {

VTRPC_API void clnt_perror(CLIENT* client, const char* prefix) {
  vtrpc::report(clnt_sperror(client, prefix ? prefix : ""));
}

VTRPC_API void clnt_perrno(enum clnt_stat status) { vtrpc::report(clnt_sperrno(status)); }

VTRPC_API void clnt_pcreateerror(const char* prefix) { vtrpc::report(clnt_spcreateerror(prefix ? prefix : "")); }
}
