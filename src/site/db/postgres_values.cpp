/*
 * Converts between the database interface's types and those of the libpq wrapper. Parameters
 * become optional texts paired with a type number before a statement runs, and its result is then
 * copied into Rows. A Failure is turned by its meaning into the exception that callers catch.
 */
#include "site/db/postgres_values.hpp"

#include <memory>
#include <optional>
#include <string>

namespace morvane::site::postgres {

std::vector<Parameter> text_parameters(std::span<const SqlValue> params) {
  std::vector<Parameter> texts;
  texts.reserve(params.size());
  for (const SqlValue& value : params) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      texts.push_back({std::to_string(*number), kInt8});
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      texts.push_back({*text, 0});
    } else {
      texts.push_back({std::nullopt, 0});
    }
  }
  return texts;
}

Rows rows_of(const Result& result) {
  // One list of column names is built for the whole result and shared by its rows, so a thousand
  // rows hold the names once.
  auto columns = std::make_shared<std::vector<std::string>>();
  columns->reserve(static_cast<std::size_t>(result.columns()));
  for (int column = 0; column < result.columns(); ++column) columns->emplace_back(result.column_name(column));
  Rows rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int row = 0; row < result.rows(); ++row) {
    std::vector<std::optional<std::string>> values;
    values.reserve(columns->size());
    for (int column = 0; column < result.columns(); ++column) {
      // NULL has to be tested apart from the text, so that it stays distinct from an empty string.
      if (result.is_null(row, column)) {
        values.emplace_back(std::nullopt);
      } else {
        values.emplace_back(std::string(result.text(row, column)));
      }
    }
    rows.emplace_back(columns, std::move(values));
  }
  return rows;
}

void raise(const Failure& failure) {
  switch (failure.meaning) {
    case StateMeaning::unique_violation:
      throw UniqueViolation(failure.message);
    case StateMeaning::unavailable:
      throw DatabaseUnavailable(failure.message);
    case StateMeaning::retry:
      throw LostRace(failure.message);
    // Leaves the switch for the plain runtime_error below, which also keeps this function from
    // returning.
    case StateMeaning::other:
      break;
  }
  throw std::runtime_error(failure.message);
}

}  // namespace morvane::site::postgres
