// The library builds with hidden visibility; what carries ERRMOD_API is reachable.
#pragma once

#define ERRMOD_API __attribute__((visibility("default")))
