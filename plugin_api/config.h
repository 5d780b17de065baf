// Korvane::Config - the settings store as plugins see it.
//
// Binary contract with plugins: the virtual slots below (after the two
// destructor slots) are fixed and must never be reordered.
#pragma once

namespace Korvane {

class Config {
public:
    virtual ~Config();

    // Value of the first setting named `key`.  Null for the few optional
    // file keys; throws Core::Exception for any other missing key.
    virtual const char *Get(const char *key) = 0;
};

}  // namespace Korvane
