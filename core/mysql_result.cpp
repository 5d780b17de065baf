// Core::MySQL_Result: a stored result set, freed with the object.
#include "mysql_db.h"

namespace Core {

MySQL_Result::~MySQL_Result() {
    if (result_) mysql_free_result(result_);
}

char **MySQL_Result::FetchRow() { return mysql_fetch_row(result_); }
uint64_t MySQL_Result::NumRows() { return mysql_num_rows(result_); }
unsigned long *MySQL_Result::FetchLengths() { return mysql_fetch_lengths(result_); }
MYSQL_FIELD *MySQL_Result::FetchFields() { return mysql_fetch_fields(result_); }
unsigned int MySQL_Result::NumFields() { return mysql_num_fields(result_); }

}  // namespace Core
