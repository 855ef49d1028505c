#include "app/launch_routing.hpp"

#include "app/launch_args.hpp"

namespace morvane {

HandoverAction route_handover(const Handover& handover) {
  auto urls = app_urls(handover.args);
  const bool show = urls.empty() && !has_login_arg(handover.args);
  return {show, std::move(urls)};
}

}  // namespace morvane
