// Pause points for tests that must stop a host process at an exact step of its road (to
// kill it there): with ZPR_PAUSE_AT naming the step, the first pass through it writes
// "pause point <step>" to standard error and waits until a signal is handled (SIGINT and SIGTERM sent after the line are never missed); then the
// road goes on. Without the variable a pause point costs one comparison.
#pragma once

#define VTZPR_PAUSE_ENV "ZPR_PAUSE_AT"

void vtzpr_pause_point(const char* step);
