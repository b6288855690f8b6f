// The library builds with hidden visibility; what carries MSGADAPTER_API is reachable from
// the libraries that link it (exception types too, so that they can be caught there).
#pragma once

#define MSGADAPTER_API __attribute__((visibility("default")))
