#pragma once

#include "certificates.h"

#include <string>

// The development service's state: its CA and its server certificate, kept in
// one folder across runs.
struct ServiceState
{
    std::string ca_file;
    TemporaryPki::ServerFiles server;
    std::string report; // what was created or renewed, one line each; empty if nothing
};

// Creates the folder (mode 0700) when it does not exist; refuses an existing
// one that another user owns or that other users may write to. Makes a CA
// when neither ca.pem nor ca-key.pem is there, and refuses one whose files
// are not both readable regular files, or not a pair, or whose certificate is
// no CA (basic constraints, key usage), may not vouch for servers (extended
// key usage), has a key that TLS clients find too weak, or is not valid now.
// Makes a server certificate whenever the current one is missing, close to
// expiry, not signed by the current CA, or not the pair of the key beside it. Files are
// replaced, never written through: a symbolic link in the folder is never
// followed. Throws with a message fit for the user.
ServiceState prepare_state(const std::string &folder);
