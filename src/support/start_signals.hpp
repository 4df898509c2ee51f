#pragma once
// The signals this process was started with ignored: nohup ignores SIGHUP,
// a shell ignores SIGINT and SIGQUIT for a job it runs in the background.
// Programs started from here are meant to inherit them so.

#include <signal.h>

namespace support {

// Read at the first call, which main makes before it changes any signal's
// action.
const sigset_t& signals_ignored_at_start();

}  // namespace support
