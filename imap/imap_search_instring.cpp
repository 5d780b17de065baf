// The "contains" tests of the search keys: a substring search that ignores
// the case of ASCII letters, on a text (InString) or on a stream of chunks
// (IMAPSearch::TextFinder).  Texts are 8-bit bytes and may hold NUL bytes
// (message sources do); other bytes compare as they are.
#include <string.h>

#include <algorithm>
#include <string_view>

#include "imap_helper.h"
#include "imap_search.h"

namespace {

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

void AppendLowered(std::string_view text, std::string &out) {
    const size_t at = out.size();
    out.resize(at + text.size());
    char *to = out.data() + at;
    for (size_t i = 0; i < text.size(); ++i) to[i] = static_cast<char>(Lower(static_cast<unsigned char>(text[i])));
}

}  // namespace

namespace IMAPHelper {

bool InString(std::string_view text, std::string_view pattern) {
    if (pattern.empty()) return true;
    const auto equal = [](char a, char b) {
        return Lower(static_cast<unsigned char>(a)) == Lower(static_cast<unsigned char>(b));
    };
    return std::search(text.begin(), text.end(), pattern.begin(), pattern.end(), equal) != text.end();
}

}  // namespace IMAPHelper

namespace IMAPSearch {

TextFinder::TextFinder(const std::vector<std::string> &patterns) {
    for (const std::string &pattern : patterns) {
        patterns_.emplace_back();
        AppendLowered(pattern, patterns_.back());
        if (!pattern.empty()) keep_ = std::max(keep_, pattern.size() - 1);
    }
}

void TextFinder::Feed(std::string_view chunk) {
    // Keep the last bytes of the window: a match may begin there and end in
    // the new chunk.
    const size_t kept = std::min(keep_, window_.size());
    if (kept < window_.size()) window_.erase(0, window_.size() - kept);
    windowStart_ = end_ - static_cast<int64_t>(kept);
    AppendLowered(chunk, window_);
    end_ += static_cast<int64_t>(chunk.size());
}

int64_t TextFinder::FindFrom(size_t i, int64_t from) const {
    const std::string &pattern = patterns_[i];
    const size_t start = from > windowStart_ ? static_cast<size_t>(from - windowStart_) : 0;
    if (start > window_.size()) return -1;
    if (pattern.empty()) return windowStart_ + static_cast<int64_t>(start);
    const void *hit = memmem(window_.data() + start, window_.size() - start, pattern.data(), pattern.size());
    return hit ? windowStart_ + (static_cast<const char *>(hit) - window_.data()) : -1;
}

int64_t TextFinder::FindLast(size_t i) const {
    if (patterns_[i].empty()) return end_;
    int64_t last = -1;
    for (int64_t at = FindFrom(i, windowStart_); at >= 0; at = FindFrom(i, at + 1)) last = at;
    return last;
}

}  // namespace IMAPSearch
