// The raw HTTP/1.1 client of the key service tests; it lives with the test
// support, since the HTTP engine's own tests use it too.
#pragma once

#include "support/http_client.h"
