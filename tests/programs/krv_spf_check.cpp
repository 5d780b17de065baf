// Runs one SPF check and prints its result, for the SPF tests, which start
// it in a mount namespace whose /etc/resolv.conf points at their private
// resolver.
//
//   krv_spf_check IP DOMAIN SENDER [HELO [PEER-HOST]]
//
// The receiving host (macro r) is "mx.receiver.test".  Output: the result
// word, and when the check gave an explanation, a second line
// "explanation=" with it.
#include <cstdio>
#include <memory>
#include <string>

#include "core/config.h"
#include "core/globals.h"
#include "smtp/spf.h"

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s IP DOMAIN SENDER [HELO [PEER-HOST]]\n", argv[0]);
        return 2;
    }
    std::unique_ptr<Core::Config> config(Core::MakeEmptyConfig());
    config->Add("vqmta_host", "mx.receiver.test");
    cfg = config.get();

    static const char *const kWords[] = {"None", "Neutral", "Pass", "Fail", "SoftFail", "TempError", "PermError"};
    SPF spf(argc > 4 ? argv[4] : "helo.client.test", argv[1], argc > 5 ? argv[5] : "peer.client.test");
    std::string explanation;
    const int result = spf.CheckHost(argv[1], argv[2], argv[3], explanation, true);
    printf("%s\n", result >= 0 && result <= 6 ? kWords[result] : "Unknown");
    if (!explanation.empty()) printf("explanation=%s\n", explanation.c_str());
    cfg = nullptr;
    return 0;
}
