// A new, empty Mail for plugins (Core::Utils::CreateMailInstance hands it
// out once the program has registered this factory); the plugin owns it and
// destroys it through the Korvane::Mail interface.
#include "mail.h"

Korvane::Mail *NewMailInstance() { return new ::Mail(); }
