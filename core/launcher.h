// The built-in launcher, `korvane --listen [SERVICES]`: listens on the
// services of SERVICES (or of the setting `listen`), and serves every accepted
// connection in a child process that runs the session as an inetd-style
// process would.  A child serves up to `listen_max_use` (100) sessions one
// after the other, each in a Core::Session of its own and with its database
// connection reset in between; idle children beyond the spares end after
// `listen_max_idle` (60) seconds.  The start-up (configuration, plugins,
// TLS context, compiled patterns) is done once, before the listeners open;
// a few children per service are forked in advance with their database
// connection open (`listen_prefork`, default 2).
//
// Limits per service: at `listen_max_children` (100) sessions the service
// accepts no more until one ends; a client address with
// `listen_max_per_address` (10, smtp 50; settable per service) connections
// gets the protocol's temporary-failure reply and is closed.  An HTTP
// connection gets its child only once its request head is whole; until
// then (at most `http_timeout` seconds) the launcher holds it.
//
// SIGHUP reloads the configuration (file and database preferences) and the
// TLS files, replaces the idle children, ends the busy ones after their
// session and follows a changed `listen` setting; a reload that fails keeps
// what runs.  SIGTERM or SIGINT close
// the listeners, end the idle children and let running sessions finish,
// then the launcher exits with 0; a second one ends the sessions too.
//
// The launcher itself holds no database connection: children never share
// one.  Its log lines go to the log file, or else to standard error and
// the system log.
#pragma once

namespace Core {

struct RunModes;
struct RunFlags;

// Runs the launcher after StartUp; returns the exit status of the launcher
// (children exit on their own).  Throws Core::Exception for what stops the
// start: no or a bad SERVICES (a service no registered protocol has), a
// port that cannot be bound, TLS files missing for a TLS service.
int RunLauncher(const RunModes &modes, const RunFlags &flags, int argc, char **argv);

// A log line of the launcher (component Core), if `loglevel` has
// `severity`.
void LauncherLog(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace Core
