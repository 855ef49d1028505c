#pragma once
// What the PostgreSQL engine hands libpq and gets back, in the interface's terms: parameters
// as libpq's texts, result rows as Rows, and failures as the exceptions the interface names.
#include <span>
#include <vector>

#include "site/db/database.hpp"
#include "site/db/postgres_connection.hpp"

namespace morvane::site::postgres {

// A transaction that lost a race with another (40001, 40P01): run again, or, once the runs are
// spent, reported as "not now", since nothing was done and a later try may well succeed.
class LostRace : public DatabaseUnavailable {
 public:
  using DatabaseUnavailable::DatabaseUnavailable;
};

// Integers go out typed as int8, so arithmetic on parameters alone is not ambiguous; texts and
// NULL take the type the statement gives them.
std::vector<Parameter> text_parameters(std::span<const SqlValue> params);

Rows rows_of(const Result& result);

// UniqueViolation, DatabaseUnavailable, LostRace or std::runtime_error, by the failure's meaning.
[[noreturn]] void raise(const Failure& failure);

}  // namespace morvane::site::postgres
