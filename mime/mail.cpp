// Mail: the header section of a message, built line by line, with lookup by
// field name, the derived multipart flag and priority, and the extraction of
// mail addresses from header text.
#define PCRE2_CODE_UNIT_WIDTH 8

#include "mail.h"

#include <pcre2.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "../core/utils.h"

namespace {

struct MatchDataDeleter {
    void operator()(pcre2_match_data *data) const { pcre2_match_data_free(data); }
};
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// Byte-wise, like Core::Utils::StrToLower.
void ToLower(std::string &text) {
    for (char &c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

char *MallocCopy(const std::string &text) {
    auto *copy = static_cast<char *>(Core::Utils::SafeMalloc(text.size() + 1));
    memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

MailHeader *Mail::FindHeader(const char *name) const {
    if (name == nullptr) return nullptr;
    for (const auto &header : headers_) {
        if (Core::Utils::EqualsIgnoringCase(header->name_, name)) return header.get();
    }
    return nullptr;
}

MailHeader *Mail::FindLastHeader(const std::string &name) const {
    // Names are stored in lower case and each once, so the index answers.
    const auto found = byName_.find(name);
    return found == byName_.end() ? nullptr : found->second;
}

const char *Mail::GetHeader(const char *name) {
    const MailHeader *header = FindHeader(name);
    return header ? header->GetValue() : nullptr;
}

const char *Mail::GetRawHeader(const char *name) {
    const MailHeader *header = FindHeader(name);
    return header ? header->GetRawValue() : nullptr;
}

int Mail::Parse(char *line) {
    if (line == nullptr) return 0;

    std::string text(line);
    Core::Utils::RTrim(text, " \t\r\n");

    // A field starts with its name and a colon; a blank or tab before the
    // first colon makes the line a continuation of the current field.
    const size_t colon = text.find(':');
    const size_t blank = text.find_first_of(" \t");
    if (colon != std::string::npos && (blank == std::string::npos || colon < blank)) {
        std::string name = text.substr(0, colon);
        ToLower(name);
        // The colon and the blank that normally follows it are skipped.
        const std::string value = colon + 2 <= text.size() ? text.substr(colon + 2) : std::string();

        currentName_ = name;
        haveCurrentName_ = true;
        MailHeader *existing = FindLastHeader(name);
        if (existing == nullptr) {
            headers_.push_back(std::make_unique<MailHeader>(name.c_str(), value.c_str(), decode_));
            byName_.emplace(name, headers_.back().get());
        } else if (existing->value_ != value) {
            existing->Add(value.c_str());  // a repeated field; identical repeats are dropped
        }
        return 0;
    }

    if (!haveCurrentName_) return 0;  // nothing to continue
    if (MailHeader *current = FindLastHeader(currentName_)) current->Add(text.c_str());
    return 0;
}

void Mail::ParseInfo() {
    if (MailHeader *contentType = FindHeader("content-type")) {
        ToLower(contentType->value_);
        contentType->valueIsRaw_ = false;
        multipart_ = contentType->value_.find("multipart/mixed") != std::string::npos;
    } else {
        multipart_ = false;
    }

    long priority = 3;
    if (const char *value = GetHeader("x-priority")) priority = strtol(value, nullptr, 10);
    priority_ = priority == 1 ? "high" : priority == 5 ? "low" : "normal";
}

void Mail::AppendMailAddresses(const char *text, std::vector<std::string> &out) {
    const pcre2_code *pattern = Core::pMailPattern;
    if (text == nullptr || pattern == nullptr) return;

    MatchDataPtr match(pcre2_match_data_create_from_pattern(pattern, nullptr));
    if (!match) return;

    const std::string_view subject(text);
    PCRE2_SIZE offset = 0;
    while (offset <= subject.size()) {
        const int rc = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                   subject.size(), offset, 0, match.get(), nullptr);
        if (rc < 1) break;  // no further match, or an error

        const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(match.get());
        const std::string_view address = subject.substr(ovector[0], ovector[1] - ovector[0]);
        // An address behind a one-digit "N-" prefix is also given without it.
        const bool digitPrefix = address.size() > 2 && address[1] == '-' &&
                                 isdigit(static_cast<unsigned char>(address[0]));
        if (digitPrefix) out.emplace_back(address.substr(2));
        out.emplace_back(address);

        offset = ovector[1];  // the pattern never matches the empty text
    }
}

void Mail::ExtractMailAddresses(const char *text, std::vector<char *> *out) {
    if (out == nullptr) return;
    std::vector<std::string> addresses;
    AppendMailAddresses(text, addresses);
    out->reserve(out->size() + addresses.size());
    for (const std::string &address : addresses) out->push_back(MallocCopy(address));
}

char *Mail::ExtractMailAddress(const char *text) {
    std::vector<std::string> addresses;
    AppendMailAddresses(text, addresses);
    return addresses.empty() ? nullptr : MallocCopy(addresses.front());
}
