// A protocol that core has never heard of, registered as a protocol's
// folder would register it: its run mode and further option are read from
// the command line, its services are listened for and run as its
// inetd-style command line would run them, with its own refusal and
// per-address default; an option or service taken twice is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/exception.h"
#include "core/launcher_limits.h"
#include "core/listen_endpoints.h"
#include "core/protocol.h"
#include "core/startup.h"

using namespace Core;

namespace {

Protocol Echo() {
    Protocol p;
    p.option = "--echo";
    p.modifier = "--loud";
    p.services = {{.name = "echo", .refusal = "BUSY\r\n", .maxPerAddress = 3},
                  {.name = "echos", .modifier = "--loud", .implicitTLS = true}};
    return p;
}

}  // namespace

TEST(ProtocolRegistry, ARegisteredProtocolIsRunAndListenedFor) {
    RegisterProtocol(Echo());

    char *argv[] = {const_cast<char *>("korvane"), const_cast<char *>("--loud"), const_cast<char *>("--echo"),
                    const_cast<char *>("--smtp"), nullptr};
    const RunFlags flags = ParseCommandLine(4, argv);
    EXPECT_EQ(flags.protocolOptions, (std::vector<std::string>{"--loud", "--echo"})) << "--smtp is not registered";
    EXPECT_TRUE(flags.Given("--echo"));
    EXPECT_FALSE(flags.Given("--smtp"));

    const std::vector<ListenEndpoint> endpoints = ParseListenEndpoints("echo=2525,echos=127.0.0.1:2526");
    ASSERT_EQ(endpoints.size(), 2u);
    EXPECT_EQ(endpoints[1].ToString(), "echos=127.0.0.1:2526");
    const RunFlags echos = ListenServiceFlags(endpoints[1].service);
    EXPECT_EQ(echos.protocolOptions, (std::vector<std::string>{"--echo", "--loud"}));
    EXPECT_TRUE(echos.ssl);
    EXPECT_STREQ(ListenServiceRefusal(endpoints[0].service), "BUSY\r\n");
    EXPECT_EQ(DefaultPerAddressLimits()[static_cast<int>(endpoints[0].service)], 3);
    EXPECT_EQ(DefaultPerAddressLimits()[static_cast<int>(endpoints[1].service)],
              SessionLimits::kDefaultMaxPerAddress);

    Protocol again = Echo();
    EXPECT_THROW(RegisterProtocol(again), Exception);
    Protocol sameService;
    sameService.option = "--other";
    sameService.services = {{.name = "echos"}};
    EXPECT_THROW(RegisterProtocol(sameService), Exception);
    EXPECT_EQ(Protocols().size(), 1u);
}
