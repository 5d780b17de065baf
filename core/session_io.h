// Session I/O: reading and writing the one client of a protocol process on
// standard input and output, in plain text or through the TLS session, with
// the bytes counted in iTrafficIn and iTrafficOut.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

int my_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int my_vprintf(const char *format, va_list args);
size_t my_fwrite(const void *data, size_t size, size_t count, FILE *file);
size_t my_fread(void *buffer, size_t size, size_t count, FILE *file);
// Reads one line (newline kept) of at most length-1 bytes.  Under TLS a
// connection that ends mid-line yields null.
char *my_fgets(char *buffer, int length, FILE *file);
