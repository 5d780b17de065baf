// Core::LodestoreClient_Result - one query result of a storage node, with
// the row interface of database results: rows of NUL-terminated values
// (a NULL is a null pointer) and their lengths.
#include "core/exception.h"
#include "lodestore_client.h"

namespace Core {

LodestoreClient_Result::~LodestoreClient_Result() = default;

char **LodestoreClient_Result::FetchRow() {
    return position_ < rows_.size() ? rows_[position_++].data() : nullptr;
}

uint64_t LodestoreClient_Result::NumRows() { return rows_.size(); }

unsigned int LodestoreClient_Result::NumFields() { return static_cast<unsigned>(fields_.size()); }

unsigned long *LodestoreClient_Result::FetchLengths() {
    return position_ > 0 ? lengths_[position_ - 1].data() : nullptr;
}

void LodestoreClient_Result::FetchFields() {
    throw Exception("LodestoreClient_Result", "FetchFields() not supported for Lodestore");
}

void LodestoreClient_Result::AddFieldNames(std::vector<Value> &&row) {
    for (Value &v : row) fields_.push_back(std::move(v.bytes));
}

void LodestoreClient_Result::AddRow(std::vector<Value> &&row) {
    std::vector<std::unique_ptr<std::string>> values;
    std::vector<char *> pointers;
    std::vector<unsigned long> lengths;
    for (Value &v : row) {
        if (v.null) {
            values.push_back(nullptr);
            pointers.push_back(nullptr);
            lengths.push_back(0);
            continue;
        }
        values.push_back(std::make_unique<std::string>(std::move(v.bytes)));
        pointers.push_back(values.back()->data());
        lengths.push_back(values.back()->size());
    }
    // A row read past its last column reads as NULL, as database rows end.
    pointers.push_back(nullptr);
    values_.push_back(std::move(values));
    rows_.push_back(std::move(pointers));
    lengths_.push_back(std::move(lengths));
}

}  // namespace Core
