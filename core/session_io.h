// Session I/O: the one client of a protocol process on standard input and
// output, in plain text or through the TLS session, with the bytes counted
// in iTrafficIn and iTrafficOut.
//
// All of it goes through the current session's Core::Stream
// (ServerStream(), see session.h): input is buffered there, so the line readers, my_fgets and my_fread can
// be mixed freely, and output is corked there until a reply is complete
// (see stream.h for when it leaves).  The functions below keep their stdio
// shapes; a FILE other than stdin/stdout passes through to stdio.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

#include "stream.h"

// The client of the current session: standard input and output, in TLS
// once BeginTLS succeeded.
Core::Stream &ServerStream();

int my_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int my_vprintf(const char *format, va_list args);
size_t my_fwrite(const void *data, size_t size, size_t count, FILE *file);
size_t my_fread(void *buffer, size_t size, size_t count, FILE *file);
// Reads one line (newline kept) of at most length-1 bytes.  Under TLS a
// connection that ends mid-line yields null.
char *my_fgets(char *buffer, int length, FILE *file);
// Sends the corked output of the client (file = stdout) now; 0 or EOF as
// fflush.
int my_fflush(FILE *file);

// Line input of the protocol sessions, from the client.  NUL bytes are data
// like any other byte: they never end, cut or join lines.

// The next piece of a line: the bytes up to and including the next LF, at
// most `limit` of them, so that a longer line arrives in several pieces.
// False at the end of input or when the connection broke; a piece that had
// not reached its LF or the limit by then is dropped.
bool ReadLinePiece(std::string &piece, size_t limit);

using LineRead = Core::LineRead;

// One whole line of at most `limit` bytes, its line end included.  A longer
// line is read on to its end and dropped (TooLong, `line` empty): no part
// of it can ever be taken for a line of its own.
LineRead ReadBoundedLine(std::string &line, size_t limit);
