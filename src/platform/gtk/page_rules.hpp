#pragma once
// What every page view of the program shares: the page assets, served from the program
// itself under its own scheme with the content security policy, and the navigation rules
// (only the program's own assets; no new windows).
#include <webkit2/webkit2.h>

namespace morvane::gtk {

// Serves the embedded pages under the asset scheme, which counts as secure.
void register_asset_scheme(WebKitWebContext* context);

// Holds the view to the program's own assets and refuses every new window.
void apply_navigation_rules(WebKitWebView* view);

}  // namespace morvane::gtk
