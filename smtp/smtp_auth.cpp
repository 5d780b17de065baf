// AUTH and STARTTLS.  Neither is part of this build: both are refused with
// a temporary error, so clients fall back to plain, unauthenticated SMTP.
#include "smtp.h"

void SMTP::Auth(char *line) {
    (void)line;
    Error(454, "4.7.0 Temporary authentication failure");
}

void SMTP::StartTLS() {
    Error(454, "4.7.0 TLS not available due to temporary reason");
}
