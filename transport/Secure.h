#pragma once

// DNS over TLS and over HTTPS as the layers above see them: how a server is reached, the module
// that holds GnuTLS and libcurl, its idle TLS connections, its HTTPS client and its DKIM key
// reader. Each has a header of its own; this one gathers them for their callers.

#include "Channel.h"
#include "DkimKeyBits.h"
#include "HttpsClient.h"
#include "SecureLoader.h"
#include "TlsPool.h"
