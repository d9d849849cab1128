// The request body beyond what the CGI takes in (body.cpp): how long the CGI waits for it,
// and the rest of a refused body, read and discarded.
#pragma once

// Longest the CGI waits for its body, taking it in or discarding it, from its start. Above
// every shipped server's own bound on a slow body, so that where there is one it acts first.
inline constexpr unsigned body_wait_seconds = 20;
// Most body the CGI discards: more than any shipped server hands a CGI.
inline constexpr long long drain_limit_bytes = 1024 * 1024;

// Starts the wait: when it runs out, SIGALRM ends the process at once, with nothing written,
// as a server ends a CGI whose client has gone away.
void start_body_wait();
// Ends the wait, once the body is in.
void end_body_wait();
// For a request refused before its body was in, its reply written but not yet sent: reads
// and discards what is left of the body, within the wait and drain_limit_bytes, so that a
// server still writing it to the CGI delivers the whole reply. Ends the wait.
void drain_request_body();
