// Korvane::Mail - parsed header section of a message, as plugins see it.
//
// Binary contract with plugins: the virtual slots below (after the two
// destructor slots) are fixed and must never be reordered.
#pragma once

#include <vector>

namespace Korvane {

class Mail {
public:
    virtual ~Mail();

    virtual const char *GetHeader(const char *name) = 0;
    virtual const char *GetRawHeader(const char *name) = 0;
    virtual int Parse(char *line) = 0;
    virtual void ExtractMailAddresses(const char *text, std::vector<char *> *out) = 0;
};

}  // namespace Korvane
