// Fuzz target: the header parser of Mail and MailHeader.
//
// The input, after a byte that picks the memory piece size and whether
// encoded words are decoded, is a message read through a Core::Stream over
// memory: its lines (up to the first empty one) go to Mail::Parse, then
// ParseInfo derives the multipart flag and priority, every field is looked
// up again by name in another case, and the address extraction runs over
// every value.  Checked: names are lower case, hold no blank and no colon,
// and each appears once; lookups find the stored field; an undecoded value
// is its raw value; addresses come back as texts of the value.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/stream.h"
#include "core/utils.h"
#include "mime/mail.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr size_t kLineLimit = 1000;

std::string Upper(std::string text) {
    for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Core::Utils::CompilePatterns();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + (bytes[0] >> 1) % 64;
    const bool decode = bytes[0] & 1;
    Core::Stream stream(Core::Stream::MemoryInput{std::string(reinterpret_cast<const char *>(bytes) + 1, size - 1), piece});

    Mail mail;
    mail.SetDecode(decode);
    std::string line;
    for (;;) {
        const Core::LineRead read = stream.ReadLine(line, kLineLimit);
        if (read == Core::LineRead::Closed) break;
        if (read == Core::LineRead::TooLong) continue;
        if (line == "\n" || line == "\r\n") break;  // the end of the header section
        mail.Parse(line.data());
    }
    mail.ParseInfo();
    const char *priority = mail.GetPriority();
    FUZZ_CHECK(priority && (!strcmp(priority, "high") || !strcmp(priority, "normal") || !strcmp(priority, "low")));

    std::set<std::string> names;
    for (const auto &header : mail.Headers()) {
        const std::string name = header->GetName();
        FUZZ_CHECK(name.find_first_of(" \t:") == std::string::npos);
        for (char c : name) FUZZ_CHECK(tolower(static_cast<unsigned char>(c)) == static_cast<unsigned char>(c));
        FUZZ_CHECK(names.insert(name).second);
        if (!header->Decodes()) FUZZ_CHECK(!strcmp(header->GetValue(), header->GetRawValue()) || name == "content-type");
        // Lookup ignores case and finds this very field (names are unique).
        FUZZ_CHECK(mail.GetHeader(Upper(name).c_str()) == header->GetValue());
        FUZZ_CHECK(mail.GetRawHeader(name.c_str()) == header->GetRawValue());

        std::vector<char *> addresses;
        mail.ExtractMailAddresses(header->GetValue(), &addresses);
        char *first = Mail::ExtractMailAddress(header->GetValue());
        FUZZ_CHECK((first == nullptr) == addresses.empty());
        if (first) FUZZ_CHECK(!strcmp(first, addresses.front()));
        free(first);
        for (char *address : addresses) {
            FUZZ_CHECK(*address != '\0' && strstr(header->GetValue(), address) != nullptr);
            free(address);
        }
    }
    return 0;
}
