#pragma once
// A refusal with the HTTP status, the `error` text the caller receives and any headers it needs.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace morvane::site {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class RelayFailure : public std::runtime_error {
 public:
  RelayFailure(int status, const std::string& message, HeaderList headers = {})
      : std::runtime_error(message), status_(status), headers_(std::move(headers)) {}
  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }

 private:
  int status_;
  HeaderList headers_;
};

}  // namespace morvane::site
