// The run modes that are no protocols.
//
// The protocols of this build are registered with core (protocol.h); the
// other modes live in the layers above core as well (queue/, control/) and
// are handed to KorvaneMain in a RunModes by the program's entry point.  A
// mode left empty answers "Run mode not available in this build".
#pragma once

#include <functional>

#include "protocol.h"

namespace Core {

struct RunModes {
    std::function<void()> msgqueue;
    std::function<int(int argc, char **argv)> checkpw;
    std::function<int(int argc, char **argv)> control;
};

}  // namespace Core
