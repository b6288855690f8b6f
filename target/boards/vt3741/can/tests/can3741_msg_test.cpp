#include "can3741_fixture.hpp"
