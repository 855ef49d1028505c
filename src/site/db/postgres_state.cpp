#include "site/db/postgres_state.hpp"

namespace morvane::site::postgres {

StateMeaning meaning_of_state(std::string_view sqlstate) {
  // libpq reports a lost connection or a failure of its own without any code.
  if (sqlstate.empty()) return StateMeaning::unavailable;
  if (sqlstate == "23505") return StateMeaning::unique_violation;
  if (sqlstate == "40001" || sqlstate == "40P01") return StateMeaning::retry;
  // 57014 (statement timeout or cancel) is in class 57 already; 55P03 is a lock not available.
  const std::string_view state_class = sqlstate.substr(0, 2);
  if (state_class == "08" || state_class == "53" || state_class == "57" || state_class == "58" || sqlstate == "55P03") {
    return StateMeaning::unavailable;
  }
  return StateMeaning::other;
}

}  // namespace morvane::site::postgres
